// brambleway-quillcraft-tool: exports PrivateZone zones into zone files.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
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
    generator::AppendCommonContent(text, records->records, zone.ZoneName);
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
