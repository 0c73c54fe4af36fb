#include "report.h"

#include <cstdio>
#include <string>

#include "base/clock.h"

namespace {

// Report times: "YYYY-MM-DD HH:MM:SS", local time.
std::string reportTime() { return base::FormatLocalTime("%Y-%m-%d %H:%M:%S"); }

// Standard output is unbuffered: one write per line keeps lines whole.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

void logMessage(std::string_view zoneName, std::string_view zoneId, const Error* error) {
  std::string line = error == nullptr ? "Success: " : "Fail: ";
  line.append(reportTime()).append(" ").append(zoneName).append(" ").append(zoneId);
  if (error != nullptr) line.append(" message: ").append(error->message);
  line.push_back('\n');
  writeOut(line);
}

void logConfigFailure(const Error& error) {
  std::string line = "Fail: ";
  line.append(reportTime()).append(", message: ").append(error.message);
  writeOut(line);
}
