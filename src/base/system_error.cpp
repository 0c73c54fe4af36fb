#include "base/system_error.h"

#include <cctype>
#include <cstring>

namespace base {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(reason);
  return Error{std::move(text)};
}

}  // namespace base
