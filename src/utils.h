// Report lines, the configuration loader and the path tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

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

// Reads and decodes the configuration file at path.
std::expected<ZoneFileConfig, Error> LoadConfig(const std::string& path);

// Decodes a configuration document; false on a grammar error or a value of
// the wrong kind.
std::optional<ZoneFileConfig> DecodeConfig(std::string_view document);

// Whether the status of path can be read (links followed).
bool Exists(const std::string& path);
// Whether path designates a directory (links followed).
bool IsDir(const std::string& path);
// The negation of IsDir; no presence test.
bool IsFile(const std::string& path);

// Current local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText();

// Prints a zone's report line: "Success: ..." without an error, else
// "Fail: ... message: <error>".
void logMessage(std::string_view zoneName, std::string_view zoneId, const Error* error);

// Prints the configuration failure line (no line feed follows).
void logConfigFailure(const Error& error);
