// Texts of failed system calls.
#pragma once

#include <string_view>

#include "error.h"

namespace base {

// Error of a failed file-system operation, worded like
// "open ./config.json: permission denied": the operation, a blank, the path,
// a colon, a blank and the system's description of errnum in lower case.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
