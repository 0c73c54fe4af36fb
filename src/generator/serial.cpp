// Continuation of the serial of a zone file the tool wrote before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "generator/generator.h"
#include "generator/master_reader.h"

namespace generator {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to size bytes into data; fewer only at the end of the file.
// Returns the count, or -1 with errno set.
ssize_t readFully(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The whole file in one buffer, sized from its status so that a large file
// is read without copies.
std::expected<std::string, Error> readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat st {};
  std::size_t capacity = 4096;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;  // + 1 meets the end at once
  }
  std::string content;
  std::size_t size = 0;
  for (;;) {
    content.resize(capacity);
    ssize_t n = readFully(fd.get(), content.data() + size, capacity - size);
    if (n < 0) return std::unexpected(SystemError("read", path, errno));
    size += static_cast<std::size_t>(n);
    if (size < capacity) break;
    capacity *= 2;  // the file grew since its status was taken
  }
  content.resize(size);
  return content;
}

}  // namespace

bool IsGeneratedFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char head[kHeaderLine.size()];
  ssize_t n = readFully(fd.get(), head, sizeof head);
  return n == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, sizeof head) == kHeaderLine;
}

std::expected<std::string, Error> IncSerial(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return NextSerial(*content);
}

std::expected<std::string, Error> NextSerial(std::string_view text) {
  MasterText master = ReadMasterText(text);
  if (!master.error.empty()) return std::unexpected(Error{std::string(master.error)});
  if (!master.hasSoa) return std::unexpected(Error{"no SOA record"});
  if (master.soaValueCount != 7) return std::unexpected(Error{"wrong SOA params number"});
  // A serial that is no number counts as 0; one beyond the range as its end.
  std::int64_t serial = ParseNumber(master.soaValues[2]).value;
  // The largest serial is followed by the smallest (two's complement).
  serial = static_cast<std::int64_t>(static_cast<std::uint64_t>(serial) + 1);
  return std::to_string(serial);
}

}  // namespace generator
