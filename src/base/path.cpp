#include "base/path.h"

#include <sys/stat.h>

#include <cerrno>

namespace base {

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST || errno == ENOTEMPTY;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) { return !IsDir(path); }

}  // namespace base
