/*
 * Exercises the reader through real files: byte images built by hand, and the file of a live JVM
 * compared with what jcmd prints. FileBuilder assembles an image in either byte order, and its
 * overrides for entry length, count and first offset let a malformed case break one thing at a
 * time. ParseBytes writes an image to a temporary directory and parses it from there. The JVM case
 * starts a java child, polls jcmd until it lists the counters, parses the child's file and only
 * then kills the child.
 */
#include "zuraradi/java/hsperf_reader/hsperf_reader.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "file/base/test_tree_factory.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace hsperf_reader {
namespace {

// Builds a performance-data file: the header in the given byte order, then one entry per Add.
class FileBuilder {
 public:
  explicit FileBuilder(bool little_endian) : little_(little_endian) {
    bytes_ = {'\xCA', '\xFE', '\xC0', '\xC0', static_cast<char>(little_ ? 1 : 0), 2, 0, 1};
    // The offset at 24 and the count at 28 stay zero here; Bytes fills them in.
    bytes_.resize(32, '\0');
    entry_offset_ = 32;
  }

  // An entry whose fixed part is followed by the NUL-terminated name and the value bytes.
  void Add(const std::string& name, char type, const std::string& value, int32_t length = -1) {
    const size_t start = bytes_.size();
    const uint32_t name_offset = 20;
    // For the name "a" the name starts at 20 and its NUL is at 21, so the value starts at 22; with
    // an 8-byte integer the entry is 30 bytes long, and a file with just this entry has 62.
    const uint32_t data_offset = name_offset + name.size() + 1;
    const uint32_t size = data_offset + value.size();
    std::string fixed(20, '\0');
    // Only a negative length means the true size; 0 is written as given, which the zero-length
    // case relies on.
    Put32(&fixed, 0, length < 0 ? size : static_cast<uint32_t>(length));
    Put32(&fixed, 4, name_offset);
    fixed[12] = type;
    Put32(&fixed, 16, data_offset);
    bytes_ += fixed + name + '\0' + value;
    (void)start;
    // Since each Add raises the count, set_count has to come after the last Add to take effect as
    // given.
    ++count_;
  }
  std::string Long(int64_t v) const {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
      // For 0x0102030405060708 the first byte is 08 in little-endian order (shift 0) and 01 in
      // big-endian order (shift 56).
      const int shift = little_ ? 8 * i : 8 * (7 - i);
      out[i] = static_cast<char>(static_cast<uint64_t>(v) >> shift);
    }
    return out;
  }
  std::string Bytes() const {
    // The header is patched in a copy, so the builder can still be changed and asked for its bytes
    // again.
    std::string out = bytes_;
    Put32(&out, 24, entry_offset_);
    Put32(&out, 28, count_);
    return out;
  }
  void set_count(uint32_t count) { count_ = count; }
  void set_entry_offset(uint32_t offset) { entry_offset_ = offset; }

 private:
  void Put32(std::string* out, size_t at, uint32_t v) const {
    for (int i = 0; i < 4; ++i) {
      const int shift = little_ ? 8 * i : 8 * (3 - i);
      (*out)[at + i] = static_cast<char>(v >> shift);
    }
  }

  bool little_;
  std::string bytes_;
  uint32_t entry_offset_;
  uint32_t count_ = 0;
};

core::StatusOr<HsperfEntries> ParseBytes(const std::string& bytes) {
  file_testing::InitLocalFiles();
  testing::TempDir dir;
  dir.Write("hsperf", bytes);
  // Parse finishes before dir is destroyed, and the result owns its strings, so nothing refers to
  // the file afterwards.
  return HsperfReader(dir.path() + "/hsperf").Parse();
}

TEST_CASE("both byte orders: integers, strings up to their NUL, first entry of a name wins") {
  for (const bool little : {true, false}) {
    CAPTURE(little);
    FileBuilder b(little);
    // The explicit length, 12 + 1 + 8, keeps the inner NUL and the text after it; without it the
    // string would end at the NUL and the cut-off would go untested.
    b.Add("sun.gc.policy.name", 'B', std::string("GarbageFirst\0trailing", 21));
    b.Add("sun.gc.generation.0.capacity", 'J', b.Long(0x0102030405060708));
    b.Add("negative", 'J', b.Long(-2));
    // A second entry under a name already used: its 7 must be dropped, which is why six Adds give
    // five counters below.
    b.Add("sun.gc.generation.0.capacity", 'J', b.Long(7));
    b.Add("nineteen", 'B', std::string("nineteen bytes here\0more", 24));
    b.Add("last", 'J', b.Long(42));  // its 8 bytes end the data
    const std::string bytes = b.Bytes();
    EXPECT_EQ(bytes.substr(0, 4), "\xCA\xFE\xC0\xC0");
    auto entries = ParseBytes(bytes);
    REQUIRE(entries.ok());
    EXPECT_EQ(entries->size(), 5u);
    EXPECT_EQ(std::get<std::string>(entries->at("sun.gc.policy.name")), "GarbageFirst");
    EXPECT_EQ(std::get<int64_t>(entries->at("sun.gc.generation.0.capacity")), 0x0102030405060708);
    EXPECT_EQ(std::get<int64_t>(entries->at("negative")), -2);
    EXPECT_EQ(std::get<std::string>(entries->at("nineteen")), "nineteen bytes here");
    EXPECT_EQ(std::get<int64_t>(entries->at("last")), 42);
  }
}

TEST_CASE("malformed files fail whole with their texts") {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // the whole status message
  };
  std::vector<Case> cases;
  for (const bool little : {true, false}) {
    FileBuilder good(little);
    good.Add("a", 'J', good.Long(1));
    const std::string ok = good.Bytes();

    std::string swapped_magic = ok;
    // The magic is read big-endian whatever the order byte says, so both byte orders report the
    // same c0c0feca.
    swapped_magic.replace(0, 4, "\xC0\xC0\xFE\xCA");
    cases.push_back({"magic", swapped_magic,
                     "Invalid HsPerf file - invalid magic int: c0c0feca; Error while "
                     "initializing decoder"});
    std::string minor = ok;
    minor[6] = 1;
    cases.push_back({"version", minor,
                     "Invalid HsPerf file - invalid version numbers. Major version: 2, Minor "
                     "version: 1; Error while initializing decoder"});
    std::string order = ok;
    order[4] = 7;
    cases.push_back({"byte order", order,
                     "Error: invalid endianness byte: 7; Error while initializing decoder"});
    // Five bytes still hold the magic and the order byte, so the failure comes from the major
    // version at offset 5.
    cases.push_back({"short header", ok.substr(0, 5),
                     "Attempted to read past hsperf boundaries; Error while initializing decoder"});
    // The first-entry offset at 24 to 27 is still whole, but only two of the count's four bytes
    // are left. Parse returns this load's status as it is, hence no added text.
    cases.push_back({"count beyond the data", ok.substr(0, 30),
                     "Attempted to read past hsperf boundaries"});

    FileBuilder far(little);
    far.set_entry_offset(1000);
    cases.push_back({"first entry beyond the data", far.Bytes(),
                     "Attempted to read past hsperf boundaries; Error while advancing to first "
                     "entry"});

    FileBuilder type(little);
    type.Add("i", 'I', type.Long(1));
    // 49 is hexadecimal for the letter I.
    cases.push_back({"type I", type.Bytes(), "Error: invalid type code for perf entry: 49"});

    FileBuilder unterminated(little);
    unterminated.Add("a", 'J', unterminated.Long(1));
    std::string cut = unterminated.Bytes();
    // The 53 bytes left hold the whole fixed part and the letter of the name, so the fields load
    // and the search for the NUL is what fails.
    cut.resize(32 + 20 + 1);  // the name's NUL is gone
    cases.push_back({"name without NUL", cut, "Attempted to read past hsperf boundaries"});

    FileBuilder beyond(little);
    // Name and value are intact and load normally; the failure comes from moving on, as 1000
    // exceeds the 30 bytes left from offset 32.
    beyond.Add("a", 'J', beyond.Long(1), 1000);
    cases.push_back({"last entry's length beyond the data", beyond.Bytes(),
                     "Attempted to read past hsperf boundaries; Error while iterating through "
                     "buffer"});

    // A zero length would read the same entry again for every remaining count.
    FileBuilder zero(little);
    zero.Add("a", 'J', zero.Long(1), 0);
    zero.set_count(3);
    cases.push_back({"entry length 0", zero.Bytes(),
                     "Attempted to read past hsperf boundaries; Error while iterating through "
                     "buffer"});

    FileBuilder too_many(little);
    too_many.Add("a", 'J', too_many.Long(1));
    // The first entry is good and its length leads exactly to the end of the data. The second
    // entry's length is then the load that fails, so the message lacks the iteration text.
    too_many.set_count(2);
    cases.push_back({"more entries than data", too_many.Bytes(),
                     "Attempted to read past hsperf boundaries"});
  }
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto entries = ParseBytes(c.bytes);
    REQUIRE(!entries.ok());
    EXPECT_EQ(entries.status().code(), core::StatusCode::kInvalidArgument);
    EXPECT_EQ(entries.status().message(), c.message);
  }
}

TEST_CASE("empty, missing and entry-less files") {
  file_testing::InitLocalFiles();
  testing::TempDir dir;
  dir.Write("empty", "");
  auto empty = HsperfReader(dir.path() + "/empty").Parse();
  EXPECT_EQ(empty.status().code(), core::StatusCode::kInvalidArgument);
  EXPECT_EQ(empty.status().message(), "Error: zero-length hsperf file: " + dir.path() + "/empty");

  auto missing = HsperfReader(dir.path() + "/missing").Parse();
  EXPECT(!missing.ok());
  // Only a part of the message is compared, because the file layer's own text is in it as well.
  EXPECT_NE(missing.status().message().find("Could not get contents of file: " + dir.path() +
                                            "/missing"),
            std::string::npos);

  // No entries, the entry offset at the very end of the data.
  FileBuilder none(true);
  // The file is just the 32-byte header, and its entry offset of 32 equals the size, which Advance
  // accepts.
  auto entries = ParseBytes(none.Bytes());
  REQUIRE(entries.ok());
  EXPECT(entries->empty());
}

// The text of a command's standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The value that `jcmd <pid> PerfCounter.print` prints for `name`.
std::string PrintedCounter(const std::string& listing, const std::string& name) {
  // The newline before and the equals sign after make the whole name match, not a part of a longer
  // one. The first line is found only if the listing starts with a newline, which the caller adds.
  const size_t at = listing.find("\n" + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  // If no newline follows, the count becomes very large and substr stops at the end of the
  // listing.
  return listing.substr(start, listing.find('\n', start) - start);
}

TEST_CASE("the file of a JDK 17 java child: its collector and generation capacities") {
  file_testing::InitLocalFiles();
  testing::TempDir dir;
  std::ofstream(dir.path() + "/Sleep.java")
      << "public class Sleep { public static void main(String[] a) throws Exception {"
         " Thread.sleep(120000); } }";
  const std::string jdk = VORNEL_JDK_HOME;
  const std::string java = jdk + "/bin/java";
  const std::string source = dir.path() + "/Sleep.java";
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    // A fixed heap, so that the capacities cannot change between the two reads below.
    execl(java.c_str(), "java", "-XX:+UseG1GC", "-XX:+UsePerfData", "-Xms64m", "-Xmx64m",
          source.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the forked copy without running the test program's
    // exit handlers or flushing its inherited buffers.
    _exit(127);
  }
  std::string listing;
  // jcmd answers once the JVM has started its attach listener; retry while the child lives.
  for (int i = 0; i < 100 && PrintedCounter(listing, "sun.gc.policy.name").empty(); ++i) {
    // With WNOHANG, 0 means the child is still running; any other result means there is nothing
    // left to wait for.
    if (waitpid(child, nullptr, WNOHANG) != 0) break;
    listing = "\n" + Output(jdk + "/bin/jcmd " + std::to_string(child) +
                            " PerfCounter.print 2>/dev/null");
    // With 200 ms between tries, 100 tries wait about 20 seconds plus jcmd's own time, well within
    // the child's 120-second sleep.
    if (PrintedCounter(listing, "sun.gc.policy.name").empty()) usleep(200000);
  }
  core::StatusOr<HsperfEntries> entries = core::NotFoundError("no performance data");
  const passwd* user = getpwuid(geteuid());
  REQUIRE(user != nullptr);
  // HotSpot on Linux names the file after the process id, in a directory named after the user.
  const std::string path =
      std::string("/tmp/hsperfdata_") + user->pw_name + "/" + std::to_string(child);
  if (access(path.c_str(), R_OK) != 0) MESSAGE("no performance data at " << path);
  entries = HsperfReader(path).Parse();
  // The parse result is checked only after the child is killed and reaped, so a failed parse does
  // not leave the JVM sleeping on.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  REQUIRE(entries.ok());
  EXPECT_EQ(std::get<std::string>(entries->at("sun.gc.policy.name")), "GarbageFirst");
  // jcmd prints string counters in quotes, while the reader returns the bare text.
  EXPECT_EQ(PrintedCounter(listing, "sun.gc.policy.name"), "\"GarbageFirst\"");
  for (const std::string name : {"sun.gc.generation.0.capacity", "sun.gc.generation.1.capacity"}) {
    CAPTURE(name);
    EXPECT_EQ(std::to_string(std::get<int64_t>(entries->at(name))), PrintedCounter(listing, name));
  }
}

}  // namespace
}  // namespace hsperf_reader
