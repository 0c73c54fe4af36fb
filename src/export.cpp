#include "export.h"

#include <chrono>
#include <new>
#include <string_view>

#include "generator/generator.h"
#include "placement.h"

namespace {

constexpr auto kPagePause = std::chrono::microseconds(1);

// Waits one microsecond between two pages of a listing. A sleep this short
// would cost a context switch and the kernel's timer slack, fifty times the
// pause; spinning on the monotonic clock costs the pause alone.
void pauseBetweenPages() {
  const auto until = std::chrono::steady_clock::now() + kPagePause;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Whether serial is written as this tool writes serials: decimal digits
// without a leading zero, within 32 bits.
bool isWrittenSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 10 || (serial.size() > 1 && serial[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : serial) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 0xFFFFFFFFu;
}

// Puts head in place of the first headSize bytes of text.
void replaceHead(std::string& text, std::size_t& headSize, const std::string& head) {
  text.replace(0, headSize, head);
  headSize = head.size();
}

class PrivateZoneService final : public ZoneService {
 public:
  PrivateZoneService(const std::string& accessKeyId, const std::string& accessKeySecret) {
    api_.Init(accessKeyId, accessKeySecret);
  }

  std::expected<pvzone::ZoneResponse, Error> GetZoneDetail(const std::string& zoneId) override {
    return api_.GetZoneDetail(zoneId);
  }

  std::expected<pvzone::RecordPage, Error> GetRecords(const std::string& zoneId,
                                                      std::int64_t page) override {
    return api_.GetRecords(zoneId, page);
  }

 private:
  pvzone::PvzoneApi api_;
};

std::expected<ZoneExport, Error> exportZone(ZoneService& service, const ZoneItem& zone,
                                           const ExportOptions& options) {
  auto detail = service.GetZoneDetail(zone.ZoneId);
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (detail->ZoneName != zone.ZoneName) {
    return std::unexpected(Error{"zone name isn't the same as the old one"});
  }

  // The file text is built in one buffer: the head with a date-based serial,
  // then the record lines page by page.
  ZoneExport done;
  done.serial = generator::TodaySerial();
  std::string text = generator::GetNewContent(zone.ZoneName, done.serial);
  std::size_t headSize = text.size();
  for (std::int64_t page = 1;; ++page) {
    auto records = service.GetRecords(zone.ZoneId, page);
    if (!records) return std::unexpected(std::move(records.error()));
    generator::AppendCommonContent(text, records->records, zone.ZoneName);
    done.records += records->records.size();
    if (options.onPage) options.onPage(page, records->totalPages, done.records);
    if (!records->more) break;
    pauseBetweenPages();
  }

  auto placement = PlaceZoneFile(zone.FilePath, zone.ZoneName);
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (!placement->serial.empty()) {
    // The file is our own. When it holds these very records under its old
    // serial, it may stay as it is, so secondaries have nothing to transfer.
    if (options.keepUnchangedFiles && isWrittenSerial(placement->previousSerial)) {
      replaceHead(text, headSize, generator::GetNewContent(zone.ZoneName, placement->previousSerial));
      if (generator::FileHolds(placement->target, text)) {
        done.serial = std::move(placement->previousSerial);
        done.kept = true;
        return done;
      }
    }
    done.serial = std::move(placement->serial);
    replaceHead(text, headSize, generator::GetNewContent(zone.ZoneName, done.serial));
  }
  if (auto written = generator::WriteZoneFile(placement->target, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return done;
}

}  // namespace

std::unique_ptr<ZoneService> ConnectPrivateZone(const std::string& accessKeyId,
                                                const std::string& accessKeySecret) {
  return std::make_unique<PrivateZoneService>(accessKeyId, accessKeySecret);
}

std::expected<ZoneExport, Error> ExportZone(ZoneService& service, const ZoneItem& zone,
                                           const ExportOptions& options) {
  try {
    return exportZone(service, zone, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"out of memory"});
  }
}
