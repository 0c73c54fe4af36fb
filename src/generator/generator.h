// Zone file text, safe writing, and continuation of an earlier file's serial.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "record.h"

namespace generator {

// First line of every file the tool writes; marks it as generated (40 bytes).
inline constexpr std::string_view kHeaderLine = ";generate by brambleway-quillcraft-tool\n";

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
// the complete new one is there afterwards, never a mix.
std::expected<void, Error> WriteZoneFile(const std::string& path, std::string_view content);

// Whether the file at path is a regular file that can be read and begins
// with kHeaderLine. Never waits: a FIFO, socket or device is no such file.
bool IsGeneratedFile(const std::string& path);

// Reads the generated file at path, a window at a time, and returns the
// serial after its first SOA serial: plus one modulo 2^32, 0 skipped.
std::expected<std::string, Error> IncSerial(const std::string& path);

}  // namespace generator
