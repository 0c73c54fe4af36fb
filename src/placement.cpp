#include "placement.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/system_error.h"
#include "generator/generator.h"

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

// The system cuts a path at its first NUL byte, which would write another
// file than the one named.
std::expected<void, Error> refuseNul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  return std::unexpected(base::SystemError("open", path, EINVAL));
}

// A target inside the directory FilePath, named after the zone.
std::expected<Placement, Error> insideDirectory(const std::string& dir,
                                                const std::string& zoneName) {
  Placement placement;
  placement.target = JoinPath(dir, zoneName);
  if (auto refused = refuseNul(placement.target); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return placement;
}

}  // namespace

std::expected<Placement, Error> PlaceZoneFile(const std::string& filePath,
                                              const std::string& zoneName) {
  if (auto refused = refuseNul(filePath); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (base::Exists(filePath) && base::IsDir(filePath)) return insideDirectory(filePath, zoneName);
  if (filePath.empty()) return std::unexpected(base::SystemError("mkdir", filePath, ENOENT));
  if (!base::Exists(filePath)) {
    if (filePath.back() == '/') {
      if (auto made = MakeDirectories(filePath, kDirectoryMode); !made) {
        return std::unexpected(made.error());
      }
      return insideDirectory(filePath, zoneName);
    }
    // A bare file name goes into the working directory; otherwise the
    // parent directories are made first.
    if (auto slash = filePath.rfind('/'); slash != std::string::npos) {
      if (auto made = MakeDirectories(filePath.substr(0, slash + 1), kDirectoryMode); !made) {
        return std::unexpected(made.error());
      }
    }
  }

  // The file's serial is read and its successor written under one lock;
  // what the path holds is looked at again once the lock is held.
  auto lock = generator::LockTarget(filePath);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (base::IsDir(filePath)) return insideDirectory(filePath, zoneName);
  Placement placement;
  placement.target = filePath;
  placement.lock = std::move(*lock);
  if (base::Exists(filePath) && generator::IsGeneratedFile(filePath)) {
    auto step = generator::ContinueSerial(filePath);
    if (!step) return std::unexpected(step.error());
    placement.serial = std::move(step->next);
    placement.previousSerial = std::move(step->current);
  }
  return placement;
}
