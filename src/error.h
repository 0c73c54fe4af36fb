// The one error value of the tool: the text that reaches the report line.
#pragma once

#include <string>
#include <string_view>

struct Error {
  // Printed verbatim in the report line, line breaks included.
  std::string message;
};

// Error of a failed file-system operation, worded like
// "open ./config.json: permission denied": the operation, a blank, the path,
// a colon, a blank and the system's description of errnum in lower case.
Error SystemError(std::string_view op, std::string_view path, int errnum);
