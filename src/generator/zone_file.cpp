// Atomic replacement of a zone file: a temporary file beside the target is
// written and synced, then renamed over it, so a reader (or a crash) sees the
// old file or the whole new one, never a mix.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/system_error.h"
#include "generator/generator.h"

namespace generator {
namespace {

// Same bound as the kernel's for following links.
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameTries = 100;
constexpr std::size_t kSuffixLength = 8;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

struct Target {
  std::string file;                   // the file to replace, links resolved
  std::optional<struct stat> status;  // of that file, when it exists
};

std::string_view directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Follows symbolic links from path to the file they end at, which need not
// exist yet (as open with O_CREAT would create it).
std::expected<Target, Error> resolveTarget(const std::string& path) {
  if (path.empty()) return std::unexpected(base::SystemError("open", path, ENOENT));
  std::string file = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{std::move(file), std::nullopt};
      return std::unexpected(base::SystemError("open", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) return std::unexpected(base::SystemError("open", path, EISDIR));
      // Renaming over a device or a pipe would replace it, not fill it.
      if (!S_ISREG(st.st_mode)) return std::unexpected(base::SystemError("open", path, ENOTSUP));
      return Target{std::move(file), st};
    }
    if (hops == kMaxLinkHops) return std::unexpected(base::SystemError("open", path, ELOOP));
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(file.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(base::SystemError("open", path, errno));
    if (static_cast<std::size_t>(n) == link.size()) {
      return std::unexpected(base::SystemError("open", path, ENAMETOOLONG));  // changed meanwhile
    }
    link.resize(static_cast<std::size_t>(n));
    file = link.starts_with('/') ? link : std::string(directoryOf(file)) + link;
  }
}

std::string randomSuffix() {
  unsigned char bytes[kSuffixLength];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return suffix;
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable. A directory that cannot be opened for
// reading cannot be synced; that is no reason to fail a finished write.
bool syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Whether entry is a temporary of ours for the file name: ".<name>.<suffix>".
bool isTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 2 + kSuffixLength) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  std::string_view suffix = entry.substr(name.size() + 2);
  return suffix.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Removes the temporaries that runs killed while writing left behind. A live
// writer holds a lock on its temporary until the rename, so a temporary whose
// lock can be taken belongs to no running process.
void removeStaleTemporaries(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!isTemporaryOf(e->d_name, name)) continue;
    std::string stale = dir + e->d_name;
    int fd = ::open(stale.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::lstat(stale.c_str(), &named) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      ::unlink(stale.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
}

// The temporary file while it is written: removed unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Creates a new file named after the target: ".<name>.<random>" in its
  // directory, with mode 0644 before the umask, and locks it for as long as
  // it is open, so that other runs know it is in use.
  bool create(std::string_view dir, std::string_view name) {
    for (int tries = 0; tries < kMaxNameTries; ++tries) {
      std::string candidate = std::string(dir) + "." + std::string(name) + "." + randomSuffix();
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        name_ = std::move(candidate);
        return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

  void committed() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

// Gives the new file the owner and the permission bits of the one it
// replaces. Only a privileged process may give a file away; otherwise the
// new file stays ours, which is what the old one's owner gets anyway.
bool keepAttributes(int fd, const struct stat& old) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

std::expected<void, Error> WriteZoneFile(const std::string& path, std::string_view content) {
  auto target = resolveTarget(path);
  if (!target) return std::unexpected(std::move(target.error()));
  std::string_view dir = directoryOf(target->file);
  std::string_view name = std::string_view(target->file).substr(dir.size());

  removeStaleTemporaries(std::string(dir), name);
  TempFile temp;
  if (!temp.create(dir, name)) return std::unexpected(base::SystemError("open", path, errno));
  if (target->status && !keepAttributes(temp.fd(), *target->status)) {
    return std::unexpected(base::SystemError("chmod", path, errno));
  }
  if (!writeAll(temp.fd(), content)) return std::unexpected(base::SystemError("write", path, errno));
  if (::fsync(temp.fd()) != 0) return std::unexpected(base::SystemError("sync", path, errno));
  // Renamed while still open and locked, so no other run takes it for stale.
  if (::rename(temp.name().c_str(), target->file.c_str()) != 0) {
    return std::unexpected(base::SystemError("rename", path, errno));
  }
  temp.committed();
  if (!temp.close()) return std::unexpected(base::SystemError("close", path, errno));
  if (!syncDirectory(std::string(dir))) return std::unexpected(base::SystemError("sync", path, errno));
  return {};
}

}  // namespace generator
