// brambleway-quillcraft-tool: exports PrivateZone zones into zone files.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include "error.h"
#include "flags.h"
#include "generator/generator.h"
#include "placement.h"
#include "pvzone/pvzone_api.h"
#include "utils.h"

namespace {

// Pause between two pages of a listing.
constexpr long kPagePauseNanos = 1000;

void pausePages() {
  timespec pause{0, kPagePauseNanos};
  nanosleep(&pause, nullptr);
}

// Largest room made ahead for a zone's text; the answer's record count is
// only a hint.
constexpr std::size_t kMaxReserve = std::size_t{512} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Makes room for the whole zone text once the first page shows the size of
// a line and the answer the number of records, so the buffer is not copied
// and faulted in again each time it grows. Large buffers are asked to be
// backed by huge pages: on virtual machines a page fault is expensive.
void reserveZoneText(std::string& text, std::size_t pageBytes, std::size_t pageRecords,
                     std::int64_t totalItems) {
  if (pageRecords == 0 || totalItems <= static_cast<std::int64_t>(pageRecords)) return;
  double perRecord = static_cast<double>(pageBytes) / static_cast<double>(pageRecords);
  double wanted = static_cast<double>(text.size()) + perRecord * static_cast<double>(totalItems) * 1.1;
  std::size_t capacity = wanted > static_cast<double>(kMaxReserve) ? kMaxReserve
                                                                    : static_cast<std::size_t>(wanted);
  if (capacity <= text.capacity()) return;
  text.reserve(capacity);
  auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Exports one zone: name check, listing, placement, writing.
std::expected<void, Error> runZone(pvzone::PvzoneApi& api, const ZoneItem& zone) {
  auto detail = api.GetZoneDetail(zone.ZoneId);
  if (!detail) return std::unexpected(detail.error());
  if (detail->ZoneName != zone.ZoneName) {
    return std::unexpected(Error{"zone name isn't the same as the old one"});
  }

  // The file text is built in one buffer: the head with a date-based serial,
  // then the record lines page by page.
  std::string text = generator::GetNewContent(zone.ZoneName, "");
  const std::size_t headSize = text.size();
  for (std::int64_t page = 1;; ++page) {
    auto records = api.GetRecords(zone.ZoneId, page);
    if (!records) return std::unexpected(records.error());
    std::size_t before = text.size();
    generator::AppendCommonContent(text, records->records, zone.ZoneName);
    if (page == 1) {
      reserveZoneText(text, text.size() - before, records->records.size(), records->totalItems);
    }
    if (!records->more) break;
    pausePages();
  }

  auto placement = PlaceZoneFile(zone.FilePath, zone.ZoneName);
  if (!placement) return std::unexpected(placement.error());
  if (!placement->serial.empty()) {
    text.replace(0, headSize, generator::GetNewContent(zone.ZoneName, placement->serial));
  }
  return generator::WriteZoneFile(placement->target, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  std::string_view program = argc > 0 ? argv[0] : "brambleway-quillcraft-tool";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::Outcome options = flags::Parse(program, args);
  if (options.exit) {
    std::fputs(options.errorOutput.c_str(), stderr);
    return options.exitStatus;
  }
  if (args.empty() && !Exists(std::string(flags::kDefaultConfigPath))) {
    std::fputs(flags::UsageText(program).c_str(), stderr);
    return 1;
  }

  auto config = LoadConfig(options.configPath);
  if (!config) {
    logConfigFailure(config.error());
    return 2;
  }

  // The pause between pages is one microsecond; the default timer slack of
  // the kernel (50 microseconds) would stretch every pause fifty-fold.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Each page's answer is decoded into memory that is freed again; keeping
  // it instead of handing it back to the kernel spares faulting it in anew
  // for every page.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    pvzone::PvzoneApi api;
    api.Init(config->AccessKeyId, config->AccessKeySecret);
    for (const ZoneItem& zone : config->Zone) {
      auto done = runZone(api, zone);
      logMessage(zone.ZoneName, zone.ZoneId, done ? nullptr : &done.error());
    }
  }
  curl_global_cleanup();
  return 0;
}
