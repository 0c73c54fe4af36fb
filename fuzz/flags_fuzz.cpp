// Feeds arbitrary argument vectors (NUL-separated) to the option parser.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  flags::Outcome o = flags::Parse("prog", args);
  // An exit always says why on standard error; otherwise a path is chosen.
  if (o.exit && o.errorOutput.empty()) __builtin_trap();
  return 0;
}
