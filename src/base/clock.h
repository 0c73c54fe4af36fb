// The wall clock in local time.
#pragma once

#include <string>

namespace base {

// The current local time written by strftime's format.
std::string FormatLocalTime(const char* format);

}  // namespace base
