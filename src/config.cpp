#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
  };
  if (!json::BindObject(*parsed, fields)) return std::nullopt;
  return config;
}

std::expected<ZoneFileConfig, Error> LoadConfig(const std::string& path) {
  if (!base::Exists(path) || !base::IsFile(path)) return std::unexpected(Error{"config.json not found"});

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
  return std::move(*config);
}
