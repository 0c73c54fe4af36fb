// The one error value of the tool: the text that reaches the report line.
#pragma once

#include <string>

struct Error {
  // Printed verbatim in the report line, line breaks included.
  std::string message;
};
