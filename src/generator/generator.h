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
// the complete new one is there afterwards, never a mix.
std::expected<void, Error> WriteZoneFile(const std::string& path, std::string_view content);

// Whether the file at path can be read and begins with kHeaderLine.
bool IsGeneratedFile(const std::string& path);

// Reads the generated file at path and returns its first SOA serial plus one.
std::expected<std::string, Error> IncSerial(const std::string& path);

// The first SOA serial of master-file text plus one, with the reader's and
// the SOA checks' fault texts; IncSerial applied to a file's content.
std::expected<std::string, Error> NextSerial(std::string_view text);

}  // namespace generator
