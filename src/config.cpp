#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "json/json.h"

namespace {

bool fillZoneItem(const json::Value& value, ZoneItem& item) {
  const json::Field fields[] = {
      {"ZoneName", [&](const json::Value& v) { return json::FillText(v, item.ZoneName); }},
      {"ZoneId", [&](const json::Value& v) { return json::FillText(v, item.ZoneId); }},
      {"FilePath", [&](const json::Value& v) { return json::FillText(v, item.FilePath); }},
  };
  return json::BindObject(value, fields);
}

// A text key that may be absent: a string sets it, null leaves it.
bool fillOptionalText(const json::Value& value, std::optional<std::string>& out) {
  if (value.kind == json::Value::Kind::Null) return true;
  std::string text;
  if (!json::FillText(value, text)) return false;
  out = std::move(text);
  return true;
}

// "1" to "125": the exit statuses that mean neither success nor a shell's
// own verdict (126 and above).
std::optional<int> exitStatusOf(std::string_view text) {
  if (text.empty() || text.size() > 3 || text[0] < '1' || text[0] > '9') return std::nullopt;
  int status = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status > 125) return std::nullopt;
  return status;
}

}  // namespace

std::expected<RunOptions, Error> RunOptionsOf(const ZoneFileConfig& config) {
  RunOptions options;
  options.metricsFile = config.MetricsFile.value_or("");
  if (config.FailExitStatus) {
    auto status = exitStatusOf(*config.FailExitStatus);
    if (!status) return std::unexpected(Error{"FailExitStatus must be a number from 1 to 125"});
    options.failExitStatus = *status;
  }
  if (config.KeepUnchangedFiles) {
    const std::string& keep = *config.KeepUnchangedFiles;
    if (keep != "true" && keep != "false") {
      return std::unexpected(Error{"KeepUnchangedFiles must be \"true\" or \"false\""});
    }
    options.keepUnchangedFiles = keep == "true";
  }
  return options;
}

std::optional<ZoneFileConfig> DecodeConfig(std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed) return std::nullopt;
  ZoneFileConfig config;
  const std::function<bool(const json::Value&, ZoneItem&)> fillItem = fillZoneItem;
  const json::Field fields[] = {
      {"AccessKeyId", [&](const json::Value& v) { return json::FillText(v, config.AccessKeyId); }},
      {"AccessKeySecret",
       [&](const json::Value& v) { return json::FillText(v, config.AccessKeySecret); }},
      {"Zone", [&](const json::Value& v) { return json::FillList(v, config.Zone, fillItem); }},
      {"MetricsFile",
       [&](const json::Value& v) { return fillOptionalText(v, config.MetricsFile); }},
      {"FailExitStatus",
       [&](const json::Value& v) { return fillOptionalText(v, config.FailExitStatus); }},
      {"KeepUnchangedFiles",
       [&](const json::Value& v) { return fillOptionalText(v, config.KeepUnchangedFiles); }},
  };
  if (!json::BindObject(*parsed, fields)) return std::nullopt;
  return config;
}

std::expected<ZoneFileConfig, Error> LoadConfig(const std::string& path) {
  if (!base::Exists(path) || !base::IsFile(path)) {
    return std::unexpected(Error{"config.json not found"});
  }

  // O_NONBLOCK: a FIFO without a writer must not hang an unattended run.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(base::SystemError("open", path, errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::SystemError("stat", path, errno));
  if (st.st_size == 0) return std::unexpected(Error{"config.json is empty"});

  // One read of the reported size into a zero-filled buffer; whatever the
  // read does not fill stays zero and fails the decoding.
  auto size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::calloc(size, 1)),
                                                     &std::free);
  if (!buffer) return std::unexpected(base::SystemError("read", path, ENOMEM));
  ssize_t got = ::read(fd.get(), buffer.get(), size);
  if (got < 0) return std::unexpected(base::SystemError("read", path, errno));
  if (got == 0) return std::unexpected(Error{"EOF"});

  auto config = DecodeConfig(std::string_view(buffer.get(), size));
  if (!config) return std::unexpected(Error{path + " parsed failed"});
  if (config->Zone.size() > kMaxZones) {
    return std::unexpected(Error{"zone.length maximum is " + std::to_string(kMaxZones)});
  }
  if (auto options = RunOptionsOf(*config); !options) {
    return std::unexpected(std::move(options.error()));
  }
  return std::move(*config);
}
