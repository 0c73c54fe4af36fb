// Continuation of the serial of a zone file the tool wrote before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "generator/generator.h"
#include "generator/master_reader.h"

namespace generator {
namespace {

// Opens the file at path for reading, never waiting: an ordinary open of a
// FIFO waits for a writer, and reading a FIFO, socket or device may wait or
// never end, so only a regular file is let through. A directory fails as
// reading it would ("is a directory"); any other kind that is not a regular
// file fails with "operation not supported".
std::expected<base::UniqueFd, Error> openRegularFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::SystemError("read", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::SystemError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP));
  }
  return fd;
}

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

// An open file as the reader's source; keeps the error number of a failed
// read. A file that grows or shrinks meanwhile is read as far as read(2)
// gives it.
class FileSource : public TextSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}

  std::ptrdiff_t Read(char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return n;
      if (errno != EINTR) {
        error_ = errno;
        return -1;
      }
    }
  }

  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// The first SOA serial of a reading and its successor, or the fault.
std::expected<SerialStep, Error> serialStep(const MasterText& master) {
  if (!master.error.empty()) return std::unexpected(Error{std::string(master.error)});
  if (!master.hasSoa) return std::unexpected(Error{"no SOA record"});
  if (master.soaValueCount != 7) return std::unexpected(Error{"wrong SOA params number"});
  // A serial that is no number counts as 0; one beyond the 64-bit range as
  // its end. Reduced modulo 2^32 and counted up by one, 0 skipped: the
  // RFC 1982 increment that BIND uses, so every serial written loads in
  // BIND and NSD and the largest is followed by 1.
  std::int64_t old = ParseNumber(master.soaValues[2]).value;
  auto serial = static_cast<std::uint32_t>(static_cast<std::uint64_t>(old)) + 1u;
  if (serial == 0) serial = 1;
  return SerialStep{master.soaValues[2], std::to_string(serial)};
}

}  // namespace

bool IsGeneratedFile(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return false;
  char head[kHeaderLine.size()];
  ssize_t n = readFully(fd->get(), head, sizeof head);
  return n == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, sizeof head) == kHeaderLine;
}

std::expected<SerialStep, Error> ContinueSerial(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  FileSource source(fd->get());
  MasterText master = ReadMasterText(source);
  if (master.sourceFailed) return std::unexpected(base::SystemError("read", path, source.error()));
  return serialStep(master);
}

std::expected<std::string, Error> IncSerial(const std::string& path) {
  auto step = ContinueSerial(path);
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(step->next);
}

bool FileHolds(const std::string& path, Pieces text) {
  auto fd = openRegularFile(path);
  if (!fd) return false;
  std::size_t size = 0;
  for (std::string_view piece : text) size += piece.size();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
  std::string window(std::min<std::size_t>(size + 1, std::size_t{256} << 10), '\0');
  std::size_t piece = 0;
  std::size_t at = 0;  // within text[piece]
  for (;;) {
    ssize_t n = readFully(fd->get(), window.data(), window.size());
    if (n < 0) return false;
    std::string_view got(window.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      if (piece == text.size()) return false;  // the file grew
      std::string_view expected = text[piece].substr(at);
      std::size_t length = std::min(expected.size(), got.size());
      if (got.substr(0, length) != expected.substr(0, length)) return false;
      got.remove_prefix(length);
      at += length;
      if (at == text[piece].size()) {
        ++piece;
        at = 0;
      }
    }
    if (static_cast<std::size_t>(n) < window.size()) break;  // the end of the file
  }
  while (piece < text.size() && text[piece].size() == at) {
    ++piece;
    at = 0;
  }
  return piece == text.size();
}

}  // namespace generator
