#include "base/clock.h"

#include <array>
#include <ctime>

namespace base {

std::string FormatLocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 64> text;
  std::size_t length = std::strftime(text.data(), text.size(), format, &local);
  return std::string(text.data(), length);
}

}  // namespace base
