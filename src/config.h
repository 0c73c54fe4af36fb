// The configuration file: what a run exports, and how it is loaded.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// One configured zone: its name as the service reports it, its id, and
// where its file goes.
struct ZoneItem {
  std::string ZoneName;
  std::string ZoneId;
  std::string FilePath;
};

struct ZoneFileConfig {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::vector<ZoneItem> Zone;
};

// Largest number of zones a configuration may list.
inline constexpr std::size_t kMaxZones = 10;

// Reads and decodes the configuration file at path. Fails with
// "config.json not found", "config.json is empty", the open or read error,
// "<path> parsed failed" or "zone.length maximum is 10".
std::expected<ZoneFileConfig, Error> LoadConfig(const std::string& path);

// Decodes a configuration document; nothing on a grammar error or a value of
// the wrong kind.
std::optional<ZoneFileConfig> DecodeConfig(std::string_view document);
