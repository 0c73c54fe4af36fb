// Zone file text, atomic writing, the header test, and the file checkers.
#include "generator/generator.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "generator/master_reader.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Record makeRecord(std::string rr, std::string type, std::string value, std::int64_t ttl = 600,
                  std::int64_t priority = 0) {
  Record r;
  r.Rr = std::move(rr);
  r.Type = std::move(type);
  r.Value = std::move(value);
  r.Ttl = ttl;
  r.Priority = priority;
  r.Status = "ENABLE";
  return r;
}

// ---------------------------------------------------------------- text

TEST(GetNewContent, HeadByteForByte) {
  std::string expected =
      ";generate by brambleway-quillcraft-tool\n"
      "example.com.\t20\tIN\tSOA\t"s +
      settings::PrimaryNameServer + " " + settings::HostmasterMailbox +
      " 2024010105 3600 1200 86400 360\n"
      "example.com.\t86400\tIN\tNS\t" +
      settings::FirstNameServer +
      "\n"
      "example.com.\t86400\tIN\tNS\t" +
      settings::SecondNameServer + "\n";
  EXPECT_EQ(generator::GetNewContent("example.com", "2024010105"), expected);
}

// The date serial at UTC offset seconds, computed apart from the local time
// functions.
std::string dateSerialAt(long offset) {
  std::time_t shifted = std::time(nullptr) + offset;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d01", &tm);
  return buf;
}

std::string serialOf(const std::string& head) {
  auto end = head.find(" 3600 1200 86400 360\n");
  return end == std::string::npos || end < 10 ? "" : head.substr(end - 10, 10);
}

// The empty serial is the local date: the zones 26 hours apart never share a
// date, so a serial taken from UTC fails one of them at any time of day.
TEST(GetNewContent, EmptySerialIsTodaysLocalDate) {
  struct Zone {
    const char* tz;
    long offset;
  };
  const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  for (Zone zone : {Zone{"UTC", 0}, Zone{"EAST-14", 14 * 3600}, Zone{"WEST+12", -12 * 3600}}) {
    ::setenv("TZ", zone.tz, 1);
    ::tzset();
    std::string before = dateSerialAt(zone.offset);
    std::string serial = serialOf(generator::GetNewContent("z", ""));
    std::string after = dateSerialAt(zone.offset);
    EXPECT_TRUE(serial == before || serial == after) << zone.tz << ": " << serial << " " << before;
  }
  ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
}

TEST(GetRecordValue, OwnerNames) {
  EXPECT_EQ(generator::getRecordValue("@", "example.com"), "example.com.");
  EXPECT_EQ(generator::getRecordValue("www", "example.com"), "www.example.com.");
  EXPECT_EQ(generator::getRecordValue("*", "example.com"), "*.example.com.");
  EXPECT_EQ(generator::getRecordValue("a.b", "example.com"), "a.b.example.com.");
  EXPECT_EQ(generator::getRecordValue("@@", "example.com"), "@@.example.com.");
}

struct LineCase {
  const char* name;
  Record record;
  std::string line;
};

// 254 ASCII bytes and then multi-byte characters, so that the 255-byte limit
// falls inside a character.
const std::string kAsciiThenUtf8 = std::string(254, 'a') + "\xC3\xA9\xE2\x82\xAC";   // é €
const std::string kAsciiThenFourByte = std::string(253, 'b') + "\xF0\x9F\x98\x80z";  // 😀
const std::string kLimitAfterFourByteLead = std::string(252, 'c') + "\xF0\x9F\x98\x80z";
const std::string k600 = std::string(300, 'x') + std::string(300, 'y');

const LineCase kLineCases[] = {
    {"apex_a", makeRecord("@", "A", "10.0.0.1"), "example.com.\t600\tIN\tA\t10.0.0.1\n"},
    {"aaaa", makeRecord("v6", "AAAA", "fd00::1", 60), "v6.example.com.\t60\tIN\tAAAA\tfd00::1\n"},
    {"wildcard", makeRecord("*", "A", "10.0.0.2"), "*.example.com.\t600\tIN\tA\t10.0.0.2\n"},
    // Host names get a final dot unless they have one; it is never doubled.
    {"cname", makeRecord("app", "CNAME", "web.example.com"),
     "app.example.com.\t600\tIN\tCNAME\tweb.example.com.\n"},
    {"cname_absolute", makeRecord("app", "CNAME", "web.example.com."),
     "app.example.com.\t600\tIN\tCNAME\tweb.example.com.\n"},
    {"mx", makeRecord("@", "MX", "mail.example.com", 300, 10),
     "example.com.\t300\tIN\tMX\t10\tmail.example.com.\n"},
    {"mx_absolute", makeRecord("@", "MX", "mail.example.com.", 300, 10),
     "example.com.\t300\tIN\tMX\t10\tmail.example.com.\n"},
    {"lower_case_mx", makeRecord("@", "mx", "mail.example.com", 300, 10),
     "example.com.\t300\tIN\tmx\tmail.example.com\n"},
    {"srv", makeRecord("_sip._tcp", "SRV", "10 5 5060 sip.example.com", 600, 7),
     "_sip._tcp.example.com.\t600\tIN\tSRV\t10 5 5060 sip.example.com.\n"},
    {"srv_absolute", makeRecord("_sip._tcp", "SRV", "10 5 5060 sip.example.com.", 600, 7),
     "_sip._tcp.example.com.\t600\tIN\tSRV\t10 5 5060 sip.example.com.\n"},
    {"ptr", makeRecord("1.0.0", "PTR", "www.live.example"),
     "1.0.0.example.com.\t600\tIN\tPTR\twww.live.example.\n"},
    {"ptr_absolute", makeRecord("1.0.0", "PTR", "host.example.com."),
     "1.0.0.example.com.\t600\tIN\tPTR\thost.example.com.\n"},
    {"lower_case_ptr", makeRecord("1.0.0", "ptr", "www.live.example"),
     "1.0.0.example.com.\t600\tIN\tptr\twww.live.example\n"},
    {"other_type", makeRecord("x", "ALIAS", "y"), "x.example.com.\t600\tIN\tALIAS\ty\n"},
    {"txt", makeRecord("t", "TXT", "v=spf1 -all"),
     "t.example.com.\t600\tIN\tTXT\t\"v=spf1 -all\"\n"},
    {"txt_empty", makeRecord("t", "TXT", ""), "t.example.com.\t600\tIN\tTXT\t\"\"\n"},
    {"txt_quotes", makeRecord("t", "TXT", "\"quoted\""),
     "t.example.com.\t600\tIN\tTXT\t\"\\\"quoted\\\"\"\n"},
    {"txt_backslash", makeRecord("t", "TXT", "a\\b\\"),
     "t.example.com.\t600\tIN\tTXT\t\"a\\\\b\\\\\"\n"},
    {"txt_control_bytes", makeRecord("t", "TXT", "a\tb\nc\x7F\0d"s),
     "t.example.com.\t600\tIN\tTXT\t\"a\\009b\\010c\\127\\000d\"\n"},
    {"txt_specials_kept", makeRecord("t", "TXT", "a;b (c) $d @e"),
     "t.example.com.\t600\tIN\tTXT\t\"a;b (c) $d @e\"\n"},
    {"txt_600_bytes", makeRecord("t", "TXT", k600),
     "t.example.com.\t600\tIN\tTXT\t\"" + std::string(255, 'x') + "\" \"" + std::string(45, 'x') +
         std::string(210, 'y') + "\" \"" + std::string(90, 'y') + "\"\n"},
    {"txt_exactly_255", makeRecord("t", "TXT", std::string(255, 'q')),
     "t.example.com.\t600\tIN\tTXT\t\"" + std::string(255, 'q') + "\"\n"},
    {"txt_split_before_two_byte_char", makeRecord("t", "TXT", kAsciiThenUtf8),
     "t.example.com.\t600\tIN\tTXT\t\"" + std::string(254, 'a') + "\" \"\xC3\xA9\xE2\x82\xAC\"\n"},
    {"txt_split_before_four_byte_char", makeRecord("t", "TXT", kAsciiThenFourByte),
     "t.example.com.\t600\tIN\tTXT\t\"" + std::string(253, 'b') + "\" \"\xF0\x9F\x98\x80z\"\n"},
    {"txt_split_three_bytes_back", makeRecord("t", "TXT", kLimitAfterFourByteLead),
     "t.example.com.\t600\tIN\tTXT\t\"" + std::string(252, 'c') + "\" \"\xF0\x9F\x98\x80z\"\n"},
    {"txt_escapes_count_as_one_byte", makeRecord("t", "TXT", std::string(255, '"') + "z"),
     "t.example.com.\t600\tIN\tTXT\t\"" +
         [] {
           std::string s;
           for (int i = 0; i < 255; ++i) s += "\\\"";
           return s;
         }() +
         "\" \"z\"\n"},
    {"lower_case_txt", makeRecord("t", "txt", "a\"b"), "t.example.com.\t600\tIN\ttxt\ta\"b\n"},
};

class RecordLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(RecordLineTest, ByteForByte) {
  const LineCase& c = GetParam();
  EXPECT_EQ(generator::GetCommonContent({c.record}, "example.com"), c.line);
}

INSTANTIATE_TEST_SUITE_P(Types, RecordLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GetCommonContent, ListOrderAndAppending) {
  std::vector<Record> records = {makeRecord("b", "A", "10.0.0.2"),
                                 makeRecord("a", "A", "10.0.0.1")};
  EXPECT_EQ(generator::GetCommonContent({}, "z"), "");
  std::string text = "head\n";
  generator::AppendCommonContent(text, records, "z");
  generator::AppendCommonContent(text, {makeRecord("@", "NS", "ns.z.")}, "z");
  EXPECT_EQ(
      text,
      "head\nb.z.\t600\tIN\tA\t10.0.0.2\na.z.\t600\tIN\tA\t10.0.0.1\nz.\t600\tIN\tNS\tns.z.\n");
}

// ---------------------------------------------------------------- files

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bqt-gen-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void writeFile(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string mountPoint_;
};

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

using WriteZoneFile = TempDir;

TEST_F(WriteZoneFile, NewFileGets0644BeforeUmask) {
  {
    UmaskScope mask(022);
    ASSERT_TRUE(generator::WriteZoneFile(path("a.zone"), "one\n"));
  }
  EXPECT_EQ(readFile(path("a.zone")), "one\n");
  EXPECT_EQ(modeOf(path("a.zone")), 0644u);
  {
    UmaskScope mask(077);
    ASSERT_TRUE(generator::WriteZoneFile(path("b.zone"), "two\n"));
  }
  EXPECT_EQ(modeOf(path("b.zone")), 0600u);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a.zone", "b.zone"}));
}

TEST_F(WriteZoneFile, ReplacesContentAndKeepsMode) {
  writeFile(path("a.zone"), "old content that is longer than the new one\n");
  ASSERT_EQ(::chmod(path("a.zone").c_str(), 0640), 0);
  UmaskScope mask(022);
  ASSERT_TRUE(generator::WriteZoneFile(path("a.zone"), "new\n"));
  EXPECT_EQ(readFile(path("a.zone")), "new\n");
  EXPECT_EQ(modeOf(path("a.zone")), 0640u);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a.zone"}));
}

// A privileged writer also hands the file back to its owner and its group:
// a name server that reads the file through its group must not lose access.
// Only a privileged process may give files away.
TEST_F(WriteZoneFile, KeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner or group";
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  // Another owner and group, and root's own file with another group.
  for (Owner owner : {Owner{4321, 4322}, Owner{0, 4322}}) {
    writeFile(path("a.zone"), "old\n");
    ASSERT_EQ(::chown(path("a.zone").c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chmod(path("a.zone").c_str(), 0640), 0);
    ASSERT_TRUE(generator::WriteZoneFile(path("a.zone"), "new\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path("a.zone").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid) << "owner " << owner.uid;
  }
}

TEST_F(WriteZoneFile, WritesThroughSymbolicLinks) {
  fs::create_directory(dir_ / "real");
  writeFile(path("real/db.zone"), "old\n");
  ASSERT_EQ(::chmod(path("real/db.zone").c_str(), 0600), 0);
  fs::create_symlink("real/db.zone", dir_ / "hop");      // relative to the link's directory
  fs::create_symlink(dir_ / "hop", dir_ / "link.zone");  // absolute, to another link
  ASSERT_TRUE(generator::WriteZoneFile(path("link.zone"), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.zone"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hop"));
  EXPECT_EQ(readFile(path("real/db.zone")), "new\n");
  EXPECT_EQ(modeOf(path("real/db.zone")), 0600u);
  EXPECT_EQ(entries(dir_ / "real"), (std::vector<std::string>{"db.zone"}));

  fs::create_symlink("real/new.zone", dir_ / "dangling");
  ASSERT_TRUE(generator::WriteZoneFile(path("dangling"), "made\n"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  EXPECT_EQ(readFile(path("real/new.zone")), "made\n");
}

TEST_F(WriteZoneFile, ErrorsNameTheConfiguredPath) {
  auto dirTarget = generator::WriteZoneFile(dir_.string(), "x");
  ASSERT_FALSE(dirTarget);
  EXPECT_EQ(dirTarget.error().message, "open " + dir_.string() + ": is a directory");
  auto missingParent = generator::WriteZoneFile(path("none/a.zone"), "x");
  ASSERT_FALSE(missingParent);
  EXPECT_EQ(missingParent.error().message,
            "open " + path("none/a.zone") + ": no such file or directory");
  auto empty = generator::WriteZoneFile("", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "open : no such file or directory");
  fs::create_symlink("loop", dir_ / "loop");
  auto loop = generator::WriteZoneFile(path("loop"), "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "open " + path("loop") + ": too many levels of symbolic links");
}

// A failed write leaves the old file byte for byte and no temporary file.
TEST_F(WriteZoneFile, FailureLeavesOldFile) {
  const std::string old = ";generate by brambleway-quillcraft-tool\nold zone\n";
  std::string target;
  std::string expectedError;
  fs::path where = dir_;
  if (::geteuid() != 0) {
    target = path("a.zone");
    writeFile(target, old);
    // Neither a new file beside it nor the old one may be written.
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    expectedError = "open " + target + ": permission denied";
  } else {
    where = dir_ / "small";
    fs::create_directory(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "root cannot be refused by a read-only directory, and mounting a small "
                      "tmpfs failed: "
                   << std::strerror(errno);
    }
    mountPoint_ = where.string();
    target = (where / "a.zone").string();
    writeFile(target, old);
    expectedError = "write " + target + ": no space left on device";
  }
  auto result = generator::WriteZoneFile(target, std::string(1 << 20, 'x'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, expectedError);
  EXPECT_EQ(readFile(target), old);
  EXPECT_EQ(entries(where), (std::vector<std::string>{"a.zone"}));
}

// Only temporaries that carry the tool's name, and that no live run holds,
// are cleaned up beside the target; a user's own dot files stay.
TEST_F(WriteZoneFile, CleansUpOnlyItsOwnStaleTemporaries) {
  writeFile(path("t.zone"), "old\n");
  const std::vector<std::string> users = {".t.zone.backup01", ".t.zone.20240101",
                                          ".t.zone.abcdefgh", ".t.zone.brambleway-quillcraft-tool",
                                          ".u.zone.brambleway-quillcraft-tool.k3j9x0qa"};
  for (const auto& name : users) writeFile(path(name), "user's\n");
  writeFile(path(".t.zone.brambleway-quillcraft-tool.k3j9x0qa"), "killed run\n");
  writeFile(path(".t.zone.brambleway-quillcraft-tool.7hh2mm01"), "live run\n");
  int live = ::open(path(".t.zone.brambleway-quillcraft-tool.7hh2mm01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(generator::WriteZoneFile(path("t.zone"), "new\n"));
  ::close(live);
  EXPECT_EQ(readFile(path("t.zone")), "new\n");
  std::vector<std::string> expected = users;
  expected.push_back(".t.zone.brambleway-quillcraft-tool.7hh2mm01");
  expected.push_back("t.zone");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir_), expected);
  for (const auto& name : users) EXPECT_EQ(readFile(path(name)), "user's\n") << name;
}

// A target whose name fills the file system's limit still gets a temporary.
TEST_F(WriteZoneFile, LongNamesGetTemporariesWithinTheNameLimit) {
  const std::string name(255, 'n');
  writeFile(path(name), "old\n");
  ASSERT_TRUE(generator::WriteZoneFile(path(name), "new\n"));
  EXPECT_EQ(readFile(path(name)), "new\n");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{name});
}

TEST_F(WriteZoneFile, CharacterDevicesAreWrittenNotReplaced) {
  fs::create_symlink("/dev/null", dir_ / "null.zone");
  ASSERT_TRUE(generator::WriteZoneFile("/dev/null", "zone text\n"));
  ASSERT_TRUE(generator::WriteZoneFile(path("null.zone"), "zone text\n"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "null.zone"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"null.zone"});
}

TEST_F(WriteZoneFile, PathsThatCannotBeWrittenFailAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path, message;
  } cases[] = {
      {path("fifo"), "open " + path("fifo") + ": operation not supported"},
      {path("a") + '\0' + "b.zone", "open " + path("a") + '\0' + "b.zone: invalid argument"},
  };
  for (const auto& c : cases) {
    auto result = generator::WriteZoneFile(c.path, "x\n");
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"fifo"});
}

// Runs job as the unprivileged user nobody in a child process; returns the
// text the job gives back.
std::string asNobody(const std::function<std::string()>& job) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string text = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                           ? job()
                           : "cannot become nobody";
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// A file the user may write, in a directory the user may not write (such as
// /etc/bind), is rewritten in place; a failed rewrite puts the old bytes back.
TEST_F(WriteZoneFile, WritableFileInAClosedDirectoryIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string small = (dir_ / "small").string();
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs failed: " << std::strerror(errno);
  }
  mountPoint_ = small;
  const std::string target = small + "/w.zone";
  const std::string old = ";generate by brambleway-quillcraft-tool\nold zone\n";
  writeFile(target, old);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto write = [&](std::string content) {
    return asNobody([&] {
      auto result = generator::WriteZoneFile(target, content);
      return result ? std::string("ok") : result.error().message;
    });
  };
  EXPECT_EQ(write(std::string(1 << 20, 'x')), "write " + target + ": no space left on device");
  EXPECT_EQ(readFile(target), old);
  EXPECT_EQ(write("new zone\n"), "ok");
  EXPECT_EQ(readFile(target), "new zone\n");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(entries(small), std::vector<std::string>{"w.zone"});

  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);  // now nobody may not write it either
  EXPECT_EQ(write("newer\n"), "open " + target + ": permission denied");
  EXPECT_EQ(readFile(target), "new zone\n");
}

// A text in many pieces (more than one writev takes) is written whole, and
// compared whole whatever its split.
TEST_F(WriteZoneFile, PiecesAreWrittenAndComparedAsOneText) {
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 3000; ++i) {
    const auto size = static_cast<std::size_t>(i % 7 == 0 ? 0 : i % 401);
    parts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    whole += parts.back();
  }
  const std::vector<std::string_view> pieces(parts.begin(), parts.end());
  ASSERT_TRUE(generator::WriteZoneFile(path("a.zone"), pieces));
  EXPECT_EQ(readFile(path("a.zone")), whole);

  EXPECT_TRUE(generator::FileHolds(path("a.zone"), pieces));
  const std::string_view one = whole;
  EXPECT_TRUE(generator::FileHolds(path("a.zone"), generator::Pieces(&one, 1)));
  std::string changed = whole;
  changed[whole.size() / 2] ^= 1;
  const std::string_view other = changed;
  EXPECT_FALSE(generator::FileHolds(path("a.zone"), generator::Pieces(&other, 1)));
  const std::string_view shorter = one.substr(0, one.size() - 1);
  EXPECT_FALSE(generator::FileHolds(path("a.zone"), generator::Pieces(&shorter, 1)));
  const std::vector<std::string_view> longer = {one, "x"};
  EXPECT_FALSE(generator::FileHolds(path("a.zone"), longer));
  EXPECT_FALSE(generator::FileHolds(path("missing.zone"), generator::Pieces(&one, 1)));
}

using IsGeneratedFile = TempDir;

TEST_F(IsGeneratedFile, OnlyTheExactHeaderLine) {
  const std::string header = ";generate by brambleway-quillcraft-tool\n";
  struct Case {
    const char* name;
    std::string content;
    bool generated;
  };
  const Case cases[] = {
      {"header_only", header, true},
      {"header_then_anything", header + "\0garbage"s, true},
      {"empty", "", false},
      {"short", header.substr(0, 39), false},
      {"crlf", header.substr(0, 39) + "\r\n", false},
      {"upper_case", ";GENERATE by brambleway-quillcraft-tool\n", false},
      {"leading_blank", " " + header, false},
      {"byte_order_mark", "\xEF\xBB\xBF" + header, false},
  };
  for (const Case& c : cases) {
    writeFile(path(c.name), c.content);
    EXPECT_EQ(generator::IsGeneratedFile(path(c.name)), c.generated) << c.name;
  }
  EXPECT_FALSE(generator::IsGeneratedFile(path("missing")));
  EXPECT_FALSE(generator::IsGeneratedFile(dir_.string()));
}

// A FIFO without a writer blocks an ordinary open, and a read of it or of a
// device may wait or never end. Should either call wait, the alarm ends the
// test process, which fails the test.
TEST_F(IsGeneratedFile, NeverWaitsOnAFifoOrADevice) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0) << std::strerror(errno);
  ::alarm(10);
  for (const std::string& target : {path("fifo"), "/dev/zero"s, "/dev/null"s}) {
    EXPECT_FALSE(generator::IsGeneratedFile(target)) << target;
    auto serial = generator::IncSerial(target);
    ASSERT_FALSE(serial) << target << ": " << *serial;
    EXPECT_EQ(serial.error().message, "read " + target + ": operation not supported");
  }
  ::alarm(0);
}

using IncSerial = TempDir;

TEST_F(IncSerial, ReadFailuresUseTheSystemsWords) {
  auto missing = generator::IncSerial(path("gone.zone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + path("gone.zone") + ": no such file or directory");
  auto directory = generator::IncSerial(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir_.string() + ": is a directory");
}

// Every record type the service serves, with the TXT values that need care.
std::vector<Record> everyType() {
  return {
      makeRecord("@", "A", "10.0.0.1"),
      makeRecord("www", "A", "10.0.0.2"),
      makeRecord("*", "A", "10.0.0.3"),
      makeRecord("mail", "A", "10.0.0.4"),
      makeRecord("sip", "A", "10.0.0.5"),
      makeRecord("v6", "AAAA", "fd00::1"),
      makeRecord("app", "CNAME", "www.example.com"),
      makeRecord("@", "MX", "mail.example.com", 600, 10),
      makeRecord("4.0.0", "PTR", "mail.example.com."),
      makeRecord("_sip._udp", "SRV", "10 5 5060 sip.example.com"),
      makeRecord("t1", "TXT", "say \"hello\" \\ goodbye; (not a comment)"),
      makeRecord("t2", "TXT", k600),
      makeRecord("t3", "TXT", "Grüße, 你好, " + kAsciiThenUtf8 + kAsciiThenFourByte),
      makeRecord("t4", "TXT", "tab\tnewline\nnul\0end\\"s),
      makeRecord("t5", "TXT", ""),
  };
}

std::string writeEveryTypeZone(const std::string& file, const std::string& serial) {
  std::string text = generator::GetNewContent("example.com", serial);
  text += generator::GetCommonContent(everyType(), "example.com");
  EXPECT_TRUE(generator::WriteZoneFile(file, text));
  return text;
}

TEST_F(IncSerial, RoundTripOfAWrittenFile) {
  std::string text = writeEveryTypeZone(path("db.zone"), "2024031507");
  ASSERT_TRUE(generator::IsGeneratedFile(path("db.zone")));
  auto serial = generator::IncSerial(path("db.zone"));
  ASSERT_TRUE(serial) << serial.error().message;
  EXPECT_EQ(*serial, "2024031508");
}

// A file of several read windows is read to its end: a fault in its last
// line still fails it.
TEST_F(IncSerial, ReadsTheWholeFileWindowAfterWindow) {
  std::string text = generator::GetNewContent("example.com", "4294967295");
  for (int i = 0; text.size() <= 3 * generator::kReadWindow; ++i) {
    generator::AppendCommonContent(
        text, {makeRecord("host" + std::to_string(i), "TXT", std::string(i % 300, 'x'))},
        "example.com");
  }
  writeFile(path("big.zone"), text);
  auto serial = generator::IncSerial(path("big.zone"));
  ASSERT_TRUE(serial) << serial.error().message;
  EXPECT_EQ(*serial, "1");
  writeFile(path("big.zone"), text + "last IN ALIAS x.\n");
  serial = generator::IncSerial(path("big.zone"));
  ASSERT_FALSE(serial) << *serial;
  EXPECT_EQ(serial.error().message, "invalid type/class/ttl");
}

// Runs a checker and returns its exit status and output.
std::pair<int, std::string> runChecker(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool onPath(const std::string& program) {
  return runChecker("command -v " + program + " >/dev/null").first == 0 ||
         fs::exists("/usr/sbin/" + program);
}

using ZoneCheckers = TempDir;

TEST_F(ZoneCheckers, NamedCheckzoneLoadsTheFile) {
  if (!onPath("named-checkzone"))
    GTEST_SKIP() << "named-checkzone is not installed (Debian package bind9-utils)";
  writeEveryTypeZone(path("db.zone"), "");
  auto [status, output] = runChecker("named-checkzone -D -o - example.com " + path("db.zone"));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("loaded serial"), std::string::npos) << output;
  // BIND's own rendering of what it read: the bytes of the values came through.
  EXPECT_NE(output.find("\"say \\\"hello\\\" \\\\ goodbye; (not a comment)\""), std::string::npos)
      << output;
  EXPECT_NE(output.find("\"tab\\009newline\\010nul\\000end\\\\\""), std::string::npos) << output;
  EXPECT_NE(output.find("\" \"" + std::string(45, 'x') + std::string(210, 'y') + "\" \""),
            std::string::npos);
}

TEST_F(ZoneCheckers, NsdCheckzoneLoadsTheFile) {
  std::string checker =
      fs::exists("/usr/sbin/nsd-checkzone") ? "/usr/sbin/nsd-checkzone" : "nsd-checkzone";
  if (!onPath("nsd-checkzone"))
    GTEST_SKIP() << "nsd-checkzone is not installed (Debian package nsd)";
  writeEveryTypeZone(path("db.zone"), "");
  auto [status, output] = runChecker(checker + " example.com " + path("db.zone"));
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("is ok"), std::string::npos) << output;
}

}  // namespace
