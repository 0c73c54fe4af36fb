// Where a zone's file goes, and whether an earlier file's serial goes on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.h"
#include "generator/generator.h"

// Joins two slash paths and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);

// Cleans a slash path: repeated slashes, "." and ".." elements, a trailing
// slash.
std::string CleanPath(std::string_view path);

// Creates every missing directory along path with mode, parents first.
std::expected<void, Error> MakeDirectories(const std::string& path, unsigned mode);

struct Placement {
  std::string target;          // the file to write
  std::string serial;          // continued serial, or empty for a date-based one
  std::string previousSerial;  // the serial it continues, as the old file has it
  // Held until the file is written when FilePath names a file: no other run
  // reads its serial meanwhile.
  generator::TargetLock lock;
};

// Settles the target of a zone from its FilePath, creating missing
// directories, and continues the serial of a file the tool wrote before. A
// path holding a NUL byte fails as the system's open would, with "invalid
// argument", before anything is made.
std::expected<Placement, Error> PlaceZoneFile(const std::string& filePath,
                                              const std::string& zoneName);
