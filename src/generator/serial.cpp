// Continuation of the serial of a zone file the tool wrote before.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "generator/generator.h"
#include "generator/master_reader.h"

namespace generator {
namespace {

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

// Memory for a whole file, straight from the kernel and asked to be backed
// by huge pages: reading a file of tens of megabytes then costs a few dozen
// page faults instead of thousands, and scanning it far fewer TLB misses,
// which on a virtual machine outweighs the reading itself.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }

  // Makes room for capacity bytes, keeping the bytes read so far.
  bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    void* data = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) return false;
    (void)::madvise(data, capacity, MADV_HUGEPAGE);  // a hint only
#ifdef MADV_POPULATE_WRITE
    // Fault the buffer in with one call rather than one trap per page as the
    // read fills it; a kernel without this advice just skips it.
    (void)::madvise(data, capacity, MADV_POPULATE_WRITE);
#endif
    data_ = static_cast<char*>(data);
    capacity_ = capacity;
    return true;
  }

  char* data() { return data_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view text(std::size_t size) const { return {data_, size}; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Reads the whole file at path into buffer, sized from the file's status;
// returns the number of bytes.
std::expected<std::size_t, Error> readWholeFile(const std::string& path, FileBuffer& buffer) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::SystemError("open", path, errno));
  struct stat st {};
  std::size_t capacity = 4096;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;  // + 1 meets the end at once
  }
  std::size_t size = 0;
  for (;; capacity *= 2) {  // more than once only when the file grows meanwhile
    if (!buffer.reserve(capacity)) return std::unexpected(base::SystemError("read", path, errno));
    ssize_t n = readFully(fd.get(), buffer.data() + size, buffer.capacity() - size);
    if (n < 0) return std::unexpected(base::SystemError("read", path, errno));
    size += static_cast<std::size_t>(n);
    if (size < buffer.capacity()) return size;
  }
}

}  // namespace

bool IsGeneratedFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char head[kHeaderLine.size()];
  ssize_t n = readFully(fd.get(), head, sizeof head);
  return n == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, sizeof head) == kHeaderLine;
}

std::expected<std::string, Error> IncSerial(const std::string& path) {
  FileBuffer buffer;
  auto size = readWholeFile(path, buffer);
  if (!size) return std::unexpected(std::move(size.error()));
  return NextSerial(buffer.text(*size));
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
