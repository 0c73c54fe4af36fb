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
  // Keys for unattended runs, each off while absent or null; RunOptionsOf
  // reads them.
  std::optional<std::string> MetricsFile;
  std::optional<std::string> FailExitStatus;
  std::optional<std::string> KeepUnchangedFiles;
};

// What the opt-in keys ask of a run.
struct RunOptions {
  std::string metricsFile;          // written after the run; empty for none
  int failExitStatus = 0;           // exit status when a zone failed; 0 keeps 0
  bool keepUnchangedFiles = false;  // leave a file whose records are the same
};

// The run options of a configuration. Fails with
// "FailExitStatus must be a number from 1 to 125" or
// "KeepUnchangedFiles must be \"true\" or \"false\"".
std::expected<RunOptions, Error> RunOptionsOf(const ZoneFileConfig& config);

// Largest number of zones a configuration may list.
inline constexpr std::size_t kMaxZones = 10;

// Reads and decodes the configuration file at path. Fails with
// "config.json not found", "config.json is empty", the open or read error,
// "<path> parsed failed", "zone.length maximum is 10", or the error of
// RunOptionsOf.
std::expected<ZoneFileConfig, Error> LoadConfig(const std::string& path);

// Decodes a configuration document; nothing on a grammar error or a value of
// the wrong kind.
std::optional<ZoneFileConfig> DecodeConfig(std::string_view document);
