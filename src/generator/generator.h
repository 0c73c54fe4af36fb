// Zone file text, safe writing, and continuation of an earlier file's serial.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "error.h"
#include "record.h"

namespace generator {

// First line of every file the tool writes; marks it as generated (40 bytes).
inline constexpr std::string_view kHeaderLine = ";generate by brambleway-quillcraft-tool\n";

// Today's local date as YYYYMMDD followed by "01": the serial of a zone's
// first file.
std::string TodaySerial();

// Header line, SOA line and the two NS lines. An empty serial stands for
// today's local date as YYYYMMDD followed by "01".
std::string GetNewContent(std::string_view zoneName, std::string_view serial);

// One line per record, in list order.
std::string GetCommonContent(const std::vector<Record>& records, std::string_view zoneName);

// Appends the lines of GetCommonContent to out (no intermediate copy).
void AppendCommonContent(std::string& out, const std::vector<Record>& records,
                         std::string_view zoneName);

// Absolute owner name of a record: "@" is the zone itself.
std::string getRecordValue(std::string_view rr, std::string_view zoneName);

// Replaces the file at path with content atomically: either the old file or
// the complete new one is there afterwards, never a mix. Symbolic links are
// written through; an existing file keeps its owner, group and permission
// bits. A character device (/dev/null) is written to, not replaced; a
// directory, pipe, socket or block device fails. When the directory refuses a
// new file but the old one may be written, the old file is rewritten in place
// and restored when that fails.
std::expected<void, Error> WriteZoneFile(const std::string& path, std::string_view content);

// A text given in pieces that follow one another, so that a large text
// never needs to be copied into one buffer.
using Pieces = std::span<const std::string_view>;

// WriteZoneFile of the pieces' text.
std::expected<void, Error> WriteZoneFile(const std::string& path, Pieces content);

// Holds a zone file's lock from the reading of its serial until the new file
// is in place, so that runs at the same time count the serial up one each.
class TargetLock {
 public:
  TargetLock() = default;
  explicit TargetLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// Locks the file that path leads to, or its directory while no such file
// exists, waiting for another run that holds it. A path that cannot be
// locked (a device, a directory that cannot be opened) gives an empty lock,
// and writing goes on unguarded; another holder that keeps it for half a
// minute fails with "lock <path>: resource temporarily unavailable".
std::expected<TargetLock, Error> LockTarget(const std::string& path);

// Whether the file at path is a regular file that can be read and begins
// with kHeaderLine. Never waits: a FIFO, socket or device is no such file.
bool IsGeneratedFile(const std::string& path);

// Reads the generated file at path, a window at a time, and returns the
// serial after its first SOA serial: plus one modulo 2^32, 0 skipped.
std::expected<std::string, Error> IncSerial(const std::string& path);

// A generated file's first SOA serial as its text stands in the file, and
// the serial IncSerial gives after it.
struct SerialStep {
  std::string current;
  std::string next;
};

// IncSerial, keeping the serial it started from.
std::expected<SerialStep, Error> ContinueSerial(const std::string& path);

// Whether the file at path is a regular file that holds exactly text. Reads
// a window at a time and never waits on a pipe or a device.
bool FileHolds(const std::string& path, Pieces text);

}  // namespace generator
