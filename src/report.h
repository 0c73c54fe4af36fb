// The report lines on standard output.
#pragma once

#include <string_view>

#include "error.h"

// Prints a zone's report line with the current local time: "Success: ..."
// without an error, else "Fail: ... message: <error>".
void logMessage(std::string_view zoneName, std::string_view zoneId, const Error* error);

// Prints the configuration failure line (no line feed follows).
void logConfigFailure(const Error& error);
