#include "placement.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "base/system_error.h"
#include "generator/generator.h"
#include "base/path.h"

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  std::string joined(dir);
  if (!dir.empty()) joined.push_back('/');
  joined.append(name);
  if (dir.empty()) joined.assign(name);
  return CleanPath(joined);
}

std::expected<void, Error> MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return std::unexpected(base::SystemError("mkdir", path, ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::SystemError("mkdir", path, ENOTDIR));
  }
  // Parents first: everything up to the last slash, ignoring trailing ones.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto made = MakeDirectories(path.substr(0, parentEnd), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory is success.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::SystemError("mkdir", path, err));
  }
  return {};
}

namespace {

// Directories get search permission, so the zone file can go into them.
constexpr unsigned kDirectoryMode = 0755;

}  // namespace

std::expected<Placement, Error> PlaceZoneFile(const std::string& filePath,
                                              const std::string& zoneName) {
  Placement placement;
  if (base::Exists(filePath)) {
    if (base::IsDir(filePath)) {
      placement.target = JoinPath(filePath, zoneName);
      return placement;
    }
    placement.target = filePath;
    if (generator::IsGeneratedFile(filePath)) {
      auto serial = generator::IncSerial(filePath);
      if (!serial) return std::unexpected(serial.error());
      placement.serial = std::move(*serial);
    }
    return placement;
  }
  if (filePath.empty()) return std::unexpected(base::SystemError("mkdir", filePath, ENOENT));
  if (filePath.back() == '/') {
    if (auto made = MakeDirectories(filePath, kDirectoryMode); !made) {
      return std::unexpected(made.error());
    }
    placement.target = JoinPath(filePath, zoneName);
    return placement;
  }
  // A bare file name goes into the working directory; otherwise the parent
  // directories are made first.
  if (auto slash = filePath.rfind('/'); slash != std::string::npos) {
    if (auto made = MakeDirectories(filePath.substr(0, slash + 1), kDirectoryMode); !made) {
      return std::unexpected(made.error());
    }
  }
  placement.target = filePath;
  return placement;
}
