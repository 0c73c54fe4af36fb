// The command-line option parser: one option, -c with the configuration path.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace flags {

inline constexpr std::string_view kDefaultConfigPath = "./config.json";

// What parsing the command line decided.
struct Outcome {
  bool exit = false;        // the process ends with exitStatus right away
  int exitStatus = 0;
  std::string errorOutput;  // text for standard error (error line and usage)
  std::string configPath{kDefaultConfigPath};
};

// Usage text, three lines, naming the program as it was invoked.
std::string UsageText(std::string_view program);

// Parses the arguments after the program name.
Outcome Parse(std::string_view program, std::span<const std::string_view> args);

}  // namespace flags
