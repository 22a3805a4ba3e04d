// The core writer end to end: images written by the exported entries, read back by the Debian
// tools (readelf, eu-readelf, gdb, zstd) and by an independent reader (testdata/core_reader.py).
#include "base/coredump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

namespace {

using base_internal_testing::TestTempDir;

// Errors go into the returned text along with the normal output, and the exit status is dropped,
// so callers judge a command by what it printed. A failed popen gives an empty string. The command
// passes through a shell, which is why the gdb callers quote their -ex arguments.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs the reader script and turns its key=value lines into a map. A line splits at its first '=',
// so a value may contain more of them; lines without one are skipped and a repeated key keeps its
// last value. With an address, the reader is also given a range of the dumped process's memory and
// the path out, which callers read once the extracted field is 1. A field the reader did not print
// makes the callers' at() throw.
std::map<std::string, std::string> ReadCore(const std::string& core, const void* address = nullptr,
                                            size_t size = 0, const std::string& out = "") {
  std::string command =
      std::string(::testing::Python3()) + " " + BASE_TEST_CORE_READER + " " + core;
  if (address != nullptr) {
    command += " " + std::to_string(reinterpret_cast<uintptr_t>(address)) + " " +
               std::to_string(size) + " " + out;
  }
  std::map<std::string, std::string> fields;
  std::istringstream lines(Run(command));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

using testing::ReadFile;

std::string ProgramPath() {
  char buf[4096];
  // readlink does not terminate the buffer, so the string is built from the returned length. gdb
  // needs this path to name the functions found in the core.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Counts the threads the kernel knows of, including any a runtime started on its own, so the
// checks on the notes do not assume exactly three. The number begins after the 8 characters of
// "Threads:".
int ThreadCount() {
  int n = 0;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) n = atoi(line.c_str() + 8);
  }
  return n;
}

// Shared by the two waiting threads and DumpedProcess, whose constructor resets both this flag and
// the counter. Two DumpedProcess objects alive at once would therefore disturb each other.
std::atomic<bool> release_threads{false};
std::atomic<int> threads_parked{0};

// C linkage keeps the symbol unmangled and noinline keeps the function a frame of its own, so that
// gdb can show exactly this name in the thread's backtrace.
extern "C" __attribute__((noinline)) void VornelTestParkedInKnownFunction() {
  threads_parked.fetch_add(1);
  while (!release_threads.load()) usleep(1000);
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void WaitElsewhere() {
  // Counted before the loop starts: the DumpedProcess constructor returns once both threads have
  // got this far, so a dump finds each inside its function.
  threads_parked.fetch_add(1);
  while (!release_threads.load()) usleep(500);
  __asm__ volatile("" ::: "memory");
}

// The process under test: the test thread, one thread parked in a known function, one elsewhere,
// and a 1 MiB pattern.
class DumpedProcess {
 public:
  DumpedProcess() : pattern_(1 << 20) {
    // A xorshift generator with a fixed seed gives the same bytes on each run. The seed must not
    // be zero, as the three shifts would then yield zeros for ever. Varied bytes make a misplaced
    // or zeroed page show up in the comparison.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : pattern_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    // An earlier DumpedProcess leaves this true in its destructor. It has to be cleared before the
    // threads start, or they would run straight through and be missing from the image.
    release_threads.store(false);
    threads_parked.store(0);
    parked_ = std::thread(VornelTestParkedInKnownFunction);
    other_ = std::thread(WaitElsewhere);
    while (threads_parked.load() < 2) usleep(1000);
  }
  ~DumpedProcess() {
    // Must come before the joins, which would otherwise wait for ever on the two loops.
    release_threads.store(true);
    parked_.join();
    other_.join();
  }
  const std::vector<uint8_t>& pattern() const { return pattern_; }

  // Checks an image with the independent reader and the Debian tools.
  void ExpectReadable(const std::string& core, const std::string& scratch,
                      const char* caller = "DumpFromKnownCaller") const {
    // Taken after the dump, so it equals the number of threads in the image only while the object
    // is alive and no thread has started or ended since. The same holds for the pattern, which is
    // compared with its present contents.
    const int threads = ThreadCount();
    const auto fields = ReadCore(core, pattern_.data(), pattern_.size(), scratch);
    EXPECT_EQ(fields.at("header_ok"), "1");
    EXPECT_EQ(fields.at("note_offset_ok"), "1");
    EXPECT_EQ(fields.at("notes_exact"), "1");
    EXPECT_EQ(fields.at("loads_aligned"), "1");
    EXPECT_EQ(fields.at("loads_in_file"), "1");
    EXPECT_EQ(fields.at("loads_ascending"), "1");
    EXPECT_EQ(fields.at("loads_apart"), "1");
    EXPECT_EQ(fields.at("first_load_offset_ok"), "1");
    EXPECT_EQ(fields.at("version"), "Vornel user-space core v2.0.0");
    EXPECT_EQ(fields.at("prpsinfo_pid"), std::to_string(getpid()));
    // The thread that asked first (the test thread), then the others.
    const std::string pids = fields.at("prstatus_pids");
    // The text before the first comma is the first thread's id. With a single thread there is no
    // comma, find gives npos and the whole string is compared.
    EXPECT_EQ(pids.substr(0, pids.find(',')), std::to_string(syscall(SYS_gettid)));
    // The full note list in file order, as owner:type. Process-wide notes come first, then a pair
    // of types 1 and 2 for each thread, then the file mappings and the writer's own note. Three
    // threads give CORE:3,CORE:4,CORE:6, three times CORE:1,CORE:2, and then
    // CORE:1179208773,VRNL:8193.
    std::string expected = "CORE:3,CORE:4,CORE:6";
    for (int i = 0; i < threads; ++i) expected += ",CORE:1,CORE:2";
    expected += ",CORE:1179208773,VRNL:8193";
    EXPECT_EQ(fields.at("notes"), expected);
    // Stops here if the range was not extracted, since the scratch file would then have nothing to
    // compare.
    REQUIRE_EQ(fields.at("extracted"), "1");
    EXPECT(ReadFile(scratch) ==
           std::string(reinterpret_cast<const char*>(pattern_.data()), pattern_.size()));

    const std::string readelf = Run("readelf -n " + core);
    EXPECT_EQ(testing::CountOccurrences(readelf, "NT_PRPSINFO"), 1u);
    EXPECT_EQ(testing::CountOccurrences(readelf, "NT_AUXV"), 1u);
    EXPECT_EQ(testing::CountOccurrences(readelf, "NT_PRSTATUS"), static_cast<size_t>(threads));
    EXPECT_EQ(testing::CountOccurrences(readelf, "NT_FPREGSET"), static_cast<size_t>(threads));
    EXPECT_EQ(testing::CountOccurrences(readelf, "NT_FILE"), 1u);
    EXPECT_EQ(testing::CountOccurrences(readelf, "VRNL"), 1u);
    // The type of the VRNL note as readelf prints it: 0x2001 is the 8193 of the list above.
    EXPECT_EQ(testing::CountOccurrences(readelf, "0x00002001"), 1u);
    const std::string eu = Run("eu-readelf --notes " + core);
    EXPECT_EQ(testing::CountOccurrences(eu, "PRSTATUS"), static_cast<size_t>(threads));
    EXPECT_EQ(testing::CountOccurrences(eu, "FPREGSET"), static_cast<size_t>(threads));
    EXPECT_EQ(testing::CountOccurrences(eu, "PRPSINFO"), 1u);
    EXPECT_EQ(testing::CountOccurrences(eu, "AUXV"), 1u);
    EXPECT_EQ(testing::CountOccurrences(eu, "VRNL"), 1u);
    EXPECT_EQ(testing::CountOccurrences(eu, "FILE"), 1u);
    EXPECT_EQ(testing::CountOccurrences(eu, "Unknown"), 0u);

    // The -nx option keeps the user's gdb start-up files from changing the output, and -batch
    // makes gdb exit after the two commands.
    const std::string gdb = Run("gdb -batch -nx -ex 'info threads' -ex 'thread apply all bt' " +
                                ProgramPath() + " " + core);
    CAPTURE(gdb);
    // Counts the headings of the backtraces, which start a line. The rows of info threads begin
    // with a blank or an asterisk and so do not match.
    EXPECT_EQ(testing::CountOccurrences(gdb, "\nThread "), static_cast<size_t>(threads));
    // At least one rather than exactly one, because a function may appear both in the thread table
    // and in a backtrace.
    EXPECT_GE(testing::CountOccurrences(gdb, "VornelTestParkedInKnownFunction"), 1u);
    EXPECT_GE(testing::CountOccurrences(gdb, caller), 1u);
    EXPECT_GE(testing::CountOccurrences(gdb, "WaitElsewhere"), 1u);
    // The mapping note names files only: gdb, which opens each, warned of [vdso], [stack] and
    // the like ("Can't open file [vvar] which was expanded to [vvar] during ..."). A deleted
    // file's mapping (the thread sanitizer's own) is listed as the kernel lists it, and warned of.
    EXPECT_EQ(testing::CountOccurrences(gdb, "] during file-backed mapping note processing"), 0u);
  }

 private:
  std::vector<uint8_t> pattern_;
  std::thread parked_;
  std::thread other_;
};

// The empty asm after the call stops the compiler from turning it into a tail call, which would
// drop this frame from the stack. ExpectReadable looks for the function by name in gdb's
// backtrace.
__attribute__((noinline)) int DumpFromKnownCaller(const CoreDumpParameters* params,
                                                  const std::string& path) {
  const int result = WriteCoreDumpWith(params, path.c_str());
  __asm__ volatile("" ::: "memory");
  return result;
}

TEST_CASE("WriteCoreDumpWith writes an image that readelf, eu-readelf and gdb read") {
  TestTempDir dir;
  DumpedProcess process;
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  const std::string core = dir.path() + "/core";
  errno = 0;
  REQUIRE_EQ(DumpFromKnownCaller(&params, core), 0);
  struct stat st;
  REQUIRE_EQ(stat(core.c_str(), &st), 0);
  // params.mode was left at its default, so this pins the default mode: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  process.ExpectReadable(core, dir.path() + "/pattern");
}

// Processes whose parent is this one, running or ended but not reaped.
int Children() {
  int children = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name in parentheses may itself hold blanks and parentheses, so parsing starts
    // after the last one. For "12 (a) b) S 7" that gives state S and parent 7. An entry with no
    // parenthesis, such as a process that has gone since readdir, is skipped.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      ++children;
    }
  }
  closedir(proc);
  return children;
}

// Copies until the end of the stream and reports whether the reading ended there (0) and not with
// an error (-1). The descriptor stays open, and closing it is left to the caller.
bool CopyDescriptorToFile(int fd, const std::string& path) {
  FILE* out = fopen(path.c_str(), "wb");
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) fwrite(buf, 1, static_cast<size_t>(n), out);
  fclose(out);
  return n == 0;
}

// Plays the part of DumpFromKnownCaller for the descriptor form: the asm keeps this frame on the
// stack for gdb to find.
__attribute__((noinline)) int DescriptorFromKnownCaller() {
  const int fd = GetCoreDump();
  __asm__ volatile("" ::: "memory");
  return fd;
}

TEST_CASE("GetCoreDump hands back a descriptor of an image while the process runs on") {
  TestTempDir dir;
  DumpedProcess process;
  const int fd = DescriptorFromKnownCaller();
  REQUIRE_GE(fd, 0);
  const std::string core = dir.path() + "/core";
  // The image is saved to a file first, since the tools that check it take a path and move about
  // in the file.
  EXPECT(CopyDescriptorToFile(fd, core));
  close(fd);
  process.ExpectReadable(core, dir.path() + "/pattern", "DescriptorFromKnownCaller");
}

TEST_CASE("A compressor in the list writes <name>.zst, which zstd -d turns back into the image") {
  TestTempDir dir;
  DumpedProcess process;
  // An argument vector in the style of exec, program name first and nullptr last. With -c zstd
  // writes to its standard output.
  static const char* const kZstdArgs[] = {"zstd", "-q", "-c", nullptr};
  // The first entry names a program that does not exist, so the test also covers passing over an
  // unusable compressor. The entry of null pointers ends the list.
  const CoreDumpCompressor compressors[] = {
      {"vornel-no-such-compressor", kZstdArgs, ".none"},
      {"zstd", kZstdArgs, ".zst"},
      {nullptr, nullptr, nullptr},
  };
  const CoreDumpCompressor* selected = nullptr;
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  params.compressors = compressors;
  params.selected_compressor = &selected;
  const std::string core = dir.path() + "/core";
  // As the subreaper, this process inherits the compressor should the lister leave it unreaped.
  REQUIRE_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int result = DumpFromKnownCaller(&params, core);
  // Counted while this process is still the subreaper, because an orphaned compressor is handed to
  // it only in that state. Ended but unreaped children still appear in /proc and are counted too.
  const int children = Children();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  REQUIRE_EQ(result, 0);
  EXPECT_EQ(children, 0);
  // The writer reports its choice as a pointer into the caller's array, so the entry is identified
  // by address.
  EXPECT_EQ(selected, &compressors[1]);
  // The image exists only under the name with the suffix. The next command unpacks it to this free
  // name.
  EXPECT_NE(access(core.c_str(), F_OK), 0);
  REQUIRE_EQ(access((core + ".zst").c_str(), F_OK), 0);
  Run("zstd -q -d " + core + ".zst -o " + core);
  process.ExpectReadable(core, dir.path() + "/pattern");

  // The descriptor form through the same compressor.
  selected = nullptr;
  // selected was cleared just before, so the check below cannot pass on the value left by the
  // first dump.
  const int fd = GetCompressedCoreDump(compressors, &selected);
  REQUIRE_GE(fd, 0);
  EXPECT_EQ(selected, &compressors[1]);
  const std::string piped = dir.path() + "/piped";
  EXPECT(CopyDescriptorToFile(fd, piped + ".zst"));
  close(fd);
  Run("zstd -q -d " + piped + ".zst -o " + piped);
  const auto fields = ReadCore(piped);
  EXPECT_EQ(fields.at("header_ok"), "1");
  EXPECT_EQ(fields.at("notes_exact"), "1");
  EXPECT_EQ(fields.at("version"), "Vornel user-space core v2.0.0");
}

// A shared mapping of kCutMappedBytes of a file whose file is then cut to kCutKeptBytes: reading
// the mapping's pages past the file's new end faults.
constexpr size_t kCutMappedBytes = 4 * 4096;
// One whole page and 10 bytes of the second. Of the four mapped pages the first two can still be
// read, the second showing 4086 zeros after its 10 bytes, while the third and fourth fault.
constexpr size_t kCutKeptBytes = 4096 + 10;

TEST_CASE("A file mapping cut short under the writer leaves zeros for the pages lost and a core "
          "as long as its headers say, to a file, a compressor or a descriptor (child)") {
  enum class Destination { kFile, kCompressor, kDescriptor };
  struct Case {
    const char* name;
    Destination destination;
  };
  const Case cases[] = {
      {"file", Destination::kFile},
      {"compressor", Destination::kCompressor},
      {"descriptor", Destination::kDescriptor},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    TestTempDir dir;
    const std::string core = dir.path() + "/core";
    const std::string cut = dir.path() + "/cut";
    std::string contents(kCutMappedBytes, '\0');
    // The letters a to w repeat every 23 bytes, which does not divide 4096, so pages differ from
    // one another. Byte 4096 is 'c', since 4096 % 23 is 2.
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 23);
    // The child cuts its own mapping and dumps itself, so a fault it failed to survive would show
    // as an abnormal end and not take the test down. Exit status 2 or 3 means the set-up failed, 1
    // that the dump did.
    const testing::ChildResult r = testing::RunInChild([&] {
      const int fd = open(cut.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || write(fd, contents.data(), contents.size()) !=
                        static_cast<ssize_t>(contents.size())) {
        _exit(2);
      }
      void* mapped = mmap(nullptr, kCutMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      // The file is cut after it is mapped, so the mapping keeps its four pages while the file
      // behind it has only two.
      if (mapped == MAP_FAILED || ftruncate(fd, kCutKeptBytes) != 0) _exit(3);
      // The mapping exists in the child alone. The parent reads its address back from this line to
      // know which range to ask of the core.
      fprintf(stderr, "mapped at %p\n", mapped);
      static const char* const kZstdArgs[] = {"zstd", "-q", "-c", nullptr};
      const CoreDumpCompressor compressors[] = {
          {"zstd", kZstdArgs, ".zst"},
          {nullptr, nullptr, nullptr},
      };
      CoreDumpParameters params;
      GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
      int result = -1;
      switch (c.destination) {
        case Destination::kFile:
          result = WriteCoreDumpWith(&params, core.c_str());
          break;
        case Destination::kCompressor:
          params.compressors = compressors;
          result = WriteCoreDumpWith(&params, core.c_str());
          break;
        case Destination::kDescriptor: {
          const int image = GetCoreDump();
          // Reading to the end of the stream is part of success here: a descriptor that ends in a
          // read error counts as a failed dump.
          result = image >= 0 && CopyDescriptorToFile(image, core) ? 0 : -1;
          break;
        }
      }
      if (result != 0) fprintf(stderr, "dump failed: %s\n", strerror(errno));
      _exit(result == 0 ? 0 : 1);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    REQUIRE_EQ(r.exit_status, 0);
    // After this all three destinations have a plain image at the same path, and the checks below
    // need no cases.
    if (c.destination == Destination::kCompressor) Run("zstd -q -d " + core + ".zst -o " + core);
    void* mapped = nullptr;
    const size_t at = r.output.find("mapped at ");
    REQUIRE_NE(at, std::string::npos);
    REQUIRE_EQ(sscanf(r.output.c_str() + at, "mapped at %p", &mapped), 1);

    const std::string image = dir.path() + "/mapping";
    const auto fields = ReadCore(core, mapped, kCutMappedBytes, image);
    EXPECT_EQ(fields.at("header_ok"), "1");
    EXPECT_EQ(fields.at("notes_exact"), "1");
    // The file ends exactly where the last segment's data should end, so the lost pages were
    // filled in and not left out.
    EXPECT_EQ(fields.at("size"), fields.at("loads_end"));
    REQUIRE_EQ(fields.at("extracted"), "1");
    // The kept bytes, the zeros the kernel shows past the file's end in its last page, and
    // zeros for the pages that could not be read.
    std::string expected = contents.substr(0, kCutKeptBytes);
    // 4106 kept bytes are followed by 12278 zeros, 16384 in all. The zeros inside the second page
    // and those of the two lost pages need no separate treatment.
    expected.resize(kCutMappedBytes, '\0');
    EXPECT(ReadFile(image) == expected);
    // gdb takes the whole file and reads the mapping's last kept bytes from it.
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<char*>(mapped) + 4096);
    const std::string gdb =
        Run("gdb -batch -nx -ex 'x/s " + std::string(address) + "' " + ProgramPath() + " " + core);
    CAPTURE(gdb);
    EXPECT_EQ(gdb.find("past end of file"), std::string::npos);
    // The ten letters at byte 4096 are cdefghijkl. x/s prints up to the first zero byte, so the
    // closing quote right after them also shows that the kept bytes end there.
    EXPECT_NE(gdb.find(":\t\"" + contents.substr(4096, 10) + "\""), std::string::npos);
  }
}

// Adds two numbers per call, the thread count and the sum of the three record sizes, so the
// vector's length also tells how often it was called.
int CountPrepare(const CoreDumpThreadState* state, void* argument) {
  auto* seen = static_cast<std::vector<int>*>(argument);
  seen->push_back(state->num_threads);
  seen->push_back(static_cast<int>(state->regs_size + state->fpregs_size + state->user_area_size));
  return 0;
}

TEST_CASE("Parameter records that write nothing or ask for limits on a descriptor") {
  TestTempDir dir;
  std::vector<int> prepared;
  // Room is set aside beforehand so that push_back in the callback does not allocate. Other
  // threads are stopped at that point, and one of them could hold the allocator's lock.
  prepared.reserve(16);
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  params.prepare_callback = CountPrepare;
  params.prepare_argument = &prepared;

  // Limits on a descriptor are refused before any thread is stopped.
  params.flags = kCoreDumpLimitedByPriority;
  errno = 0;
  EXPECT_EQ(GetCoreDumpWith(&params), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT(prepared.empty());

  // max_length 0: no file, success; the prepare callback sees every thread.
  params.flags = 0;
  params.max_length = 0;
  const std::string core = dir.path() + "/core";
  EXPECT_EQ(WriteCoreDumpWith(&params, core.c_str()), 0);
  EXPECT_NE(access(core.c_str(), F_OK), 0);
  // Two elements mean the callback ran exactly once. The sizes are compared as one sum, 216 + 512
  // + 928 = 1656.
  EXPECT_EQ(prepared, (std::vector<int>{ThreadCount(), 216 + 512 + 928}));

  // A limit below what the notes need fails.
  params.max_length = 100;
  EXPECT_EQ(WriteCoreDumpWith(&params, core.c_str()), -1);

  CoreDumpParameters limited;
  GetDefaultCoreDumpParametersInternal(&limited, sizeof(limited));
  EXPECT_EQ(SetCoreDumpLimitedByPriority(&limited, 1 << 20), 0);
  EXPECT_EQ(limited.flags, kCoreDumpLimited | kCoreDumpLimitedByPriority);
  EXPECT_EQ(limited.max_length, size_t{1} << 20);
  errno = 0;
  // The record already carries a limit from the first call, and a second one is refused instead of
  // replacing it.
  EXPECT_EQ(SetCoreDumpLimitedByPriority(&limited, 1 << 20), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_CASE("A core trimmed to its limit is marked, cut at the limit and still succeeds") {
  TestTempDir dir;
  DumpedProcess process;
  constexpr size_t kLimit = 512 * 1024;  // less than the pattern alone
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  REQUIRE_EQ(SetCoreDumpLimitedByPriority(&params, kLimit), 0);
  const std::string core = dir.path() + "/core";
  REQUIRE_EQ(DumpFromKnownCaller(&params, core), 0);
  struct stat st;
  REQUIRE_EQ(stat(core.c_str(), &st), 0);
  EXPECT_LE(static_cast<size_t>(st.st_size), kLimit);
  const auto fields = ReadCore(core);
  EXPECT_EQ(fields.at("header_ok"), "1");
  EXPECT_EQ(fields.at("notes_exact"), "1");
  const std::string notes = fields.at("notes");
  // The last note is the writer's own. Its type is 8194 here, where an untrimmed core has 8193,
  // and that is how a reader tells that data was dropped.
  EXPECT_EQ(notes.substr(notes.rfind(',') + 1), "VRNL:8194");
}

TEST_CASE("Sanitized regions are zeros in the image; extra notes follow NT_FILE") {
  TestTempDir dir;
  DumpedProcess process;
  const auto* p = process.pattern().data();
  // Ends are exclusive: the first region covers bytes 1000 to 4999, the third just byte 300000.
  // The second is empty and starts where the first ends, so this also checks that touching and
  // empty regions are accepted.
  const SanitizedRegion regions[] = {
      {reinterpret_cast<uintptr_t>(p + 1000), reinterpret_cast<uintptr_t>(p + 5000)},
      {reinterpret_cast<uintptr_t>(p + 5000), reinterpret_cast<uintptr_t>(p + 5000)},
      {reinterpret_cast<uintptr_t>(p + 300000), reinterpret_cast<uintptr_t>(p + 300001)},
  };
  const char description[] = "extra";
  // The first description is 6 bytes long with its terminating NUL; the second note has none, with
  // size 0 and a null pointer. The owner names take 5 and 11 bytes with their NULs, so both need
  // padding to a multiple of 4, which the notes_exact check covers.
  const CoreDumpNote notes[] = {{"TEST", 0x77, sizeof(description), description},
                                {"LONGERNAME", 0x78, 0, nullptr}};
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  params.sanitized_regions = regions;
  params.sanitized_regions_count = 3;
  params.notes = notes;
  params.note_count = 2;
  const std::string core = dir.path() + "/core";
  REQUIRE_EQ(DumpFromKnownCaller(&params, core), 0);
  const std::string out = dir.path() + "/pattern";
  const auto fields = ReadCore(core, p, process.pattern().size(), out);
  EXPECT_EQ(fields.at("notes_exact"), "1");
  const std::string note_list = fields.at("notes");
  // The types appear in decimal: 0x77 is 119 and 0x78 is 120. The caller's notes keep their order
  // and stand between the file mappings and the writer's own note.
  EXPECT_NE(note_list.find("CORE:1179208773,TEST:119,LONGERNAME:120,VRNL:8193"), std::string::npos);
  REQUIRE_EQ(fields.at("extracted"), "1");
  std::string expected(reinterpret_cast<const char*>(p), process.pattern().size());
  std::fill(expected.begin() + 1000, expected.begin() + 5000, '\0');
  expected[300000] = '\0';
  EXPECT(ReadFile(out) == expected);
}

TEST_CASE("Unsorted, overlapping or reversed sanitized regions are refused with EINVAL") {
  TestTempDir dir;
  static char block[4096];
  const uintptr_t b = reinterpret_cast<uintptr_t>(block);
  struct Case {
    const char* name;
    SanitizedRegion regions[2];
  };
  // Each case breaks one rule. In the first, the second region starts at 100, before the first's
  // 200; in the next it starts at 200, before the first ends at 300; in the last, the first region
  // ends at 100 although it starts at 300.
  const Case cases[] = {
      {"unsorted", {{b + 200, b + 300}, {b + 100, b + 150}}},
      {"overlapping", {{b + 100, b + 300}, {b + 200, b + 400}}},
      {"reversed", {{b + 300, b + 100}, {b + 400, b + 500}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CoreDumpParameters params;
    GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
    params.sanitized_regions = c.regions;
    params.sanitized_regions_count = 2;
    const std::string core = dir.path() + "/core." + c.name;
    errno = 0;
    EXPECT_EQ(WriteCoreDumpWith(&params, core.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refusal comes without leaving a file behind.
    EXPECT_NE(access(core.c_str(), F_OK), 0);
    errno = 0;
    EXPECT_EQ(GetCoreDumpWith(&params), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_CASE("Core files are never written through a link or into another user's file") {
  TestTempDir dir;
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "keep";
  const std::string link = dir.path() + "/link";
  REQUIRE_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(WriteCoreDumpWith(&params, link.c_str()), -1);
  EXPECT_EQ(ReadFile(target), "keep");

  // An existing file of this user is replaced and gets the mode asked for.
  chmod(target.c_str(), 0644);
  // Differs from the 0644 just set, so the check below shows that the mode is applied to a file
  // that already existed as well.
  params.mode = 0640;
  EXPECT_EQ(WriteCoreDumpWith(&params, target.c_str()), 0);
  struct stat st;
  REQUIRE_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the head: the image is the whole process's (under ThreadSanitizer, reading it all into a
  // string took most of this case's CPU).
  std::string head(4, '\0');
  std::ifstream(target, std::ios::binary).read(head.data(), head.size());
  // Two literals, because E is a hexadecimal digit and "\x7fE" would be read as one escape.
  EXPECT_EQ(head,
            "\x7f"
            "ELF");

  if (geteuid() == 0) {  // only root can give a file away
    const std::string foreign = dir.path() + "/foreign";
    std::ofstream(foreign) << "theirs";
    REQUIRE_EQ(chown(foreign.c_str(), 4321, 4321), 0);
    EXPECT_EQ(WriteCoreDumpWith(&params, foreign.c_str()), -1);
    EXPECT_EQ(ReadFile(foreign), "theirs");
  }
}

TEST_CASE("A core that cannot be written whole is removed, to a file or through a compressor "
          "(child)") {
  struct Case {
    const char* name;
    bool compressed;
  };
  const Case cases[] = {{"file", false}, {"compressor", true}};
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    TestTempDir dir;
    const std::string core = dir.path() + "/core";
    const std::string written = core + (c.compressed ? ".zst" : "");
    // The signal setting and the size limit stay in the child, so the test process can go on
    // writing files of any size.
    const testing::ChildResult r = testing::RunInChild([&] {
      // A write past the file-size limit (SIGXFSZ ignored, as the JVM ignores it) fails part way
      // through the image, as one on a full disk does.
      signal(SIGXFSZ, SIG_IGN);
      // The soft limit is 65536 bytes, far less than an image of this process needs.
      const struct rlimit limit = {64 << 10, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      static const char* const kZstdArgs[] = {"zstd", "-q", "-1", "-c", nullptr};
      const CoreDumpCompressor compressors[] = {
          {"zstd", kZstdArgs, ".zst"},
          {nullptr, nullptr, nullptr},
      };
      CoreDumpParameters params;
      GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
      if (c.compressed) params.compressors = compressors;
      const int result = WriteCoreDumpWith(&params, core.c_str());
      // The child exits with 0 whatever the result. The verdict travels in this line, where the
      // parent looks for -1 together with the text of EFBIG.
      fprintf(stderr, "result %d: %s\n", result, strerror(errno));
      _exit(0);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_NE(r.output.find("result -1: File too large"), std::string::npos);
    EXPECT_NE(access(written.c_str(), F_OK), 0);  // no image cut short is left for gdb
  }
}

// True when /proc/locks lists a request waiting for a flock of the file `ino`.
bool FlockWaiterOn(ino_t ino) {
  std::istringstream locks(ReadFile("/proc/locks"));
  // A lock's file is listed as major:minor:inode followed by a blank. The colon and the blank keep
  // inode 12 from matching 112 or 123.
  const std::string inode = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_CASE("A core of a name another writer holds waits for it and is then written whole (child)") {
  struct Case {
    const char* name;
    bool holder_removes;  // as a holder whose core failed does
  };
  const Case cases[] = {{"released", false}, {"removed", true}};
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    TestTempDir dir;
    const std::string core = dir.path() + "/core";
    std::ofstream(core) << "the holder's core";
    // This open file stands for the other writer: its flock is held until the descriptor is closed
    // below.
    const int held = open(core.c_str(), O_RDWR | O_CLOEXEC);
    REQUIRE_GE(held, 0);
    REQUIRE_EQ(flock(held, LOCK_EX), 0);
    struct stat st;
    REQUIRE_EQ(fstat(held, &st), 0);
    const pid_t writer = fork();
    REQUIRE_GE(writer, 0);
    if (writer == 0) {
      close(held);  // the lock belongs to the open file, which this copy would keep open
      CoreDumpParameters params;
      GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
      _exit(WriteCoreDumpWith(&params, core.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ended_first = false;
    // Waits until the kernel shows the writer blocked on the lock, which needs no guess at a
    // delay. The waitpid inside ends the loop if the writer finishes without ever waiting.
    while (!FlockWaiterOn(st.st_ino)) {
      if (waitpid(writer, &status, WNOHANG) == writer) {
        ended_first = true;
        break;
      }
      usleep(1000);
    }
    EXPECT_FALSE(ended_first);  // it wrote over the file while the other writer held it
    if (!ended_first) {
      EXPECT_EQ(ReadFile(core), "the holder's core");
      // The name goes before the lock does, so the writer wakes holding a lock on a file that no
      // longer has a name. The reads below succeed only if its image is nevertheless found under
      // the original one.
      if (c.holder_removes) REQUIRE_EQ(unlink(core.c_str()), 0);
      // Releases the lock, as the child has closed its copy of the descriptor.
      close(held);
      REQUIRE_EQ(waitpid(writer, &status, 0), writer);
    } else {
      close(held);
    }
    EXPECT(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto fields = ReadCore(core);
    // Checked before at(), which would throw if the reader printed nothing usable.
    REQUIRE(fields.count("header_ok") == 1);
    EXPECT_EQ(fields.at("header_ok"), "1");
    EXPECT_EQ(fields.at("notes_exact"), "1");
  }
}

TEST_CASE("A name beginning @ streams the image to a core-collecting socket (child process)") {
  TestTempDir dir;
  // 108 characters with the @. Without it, the 107 that remain fit the 108 bytes of sun_path with
  // their terminator, so the second call must fail for another reason than length.
  const std::string too_long = "@" + std::string(107, 'x');
  errno = 0;
  EXPECT_EQ(ConnectToCoredumpSocket(too_long.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(ConnectToCoredumpSocket(too_long.substr(1).c_str()), -1);
  EXPECT_NE(errno, ENAMETOOLONG);

  const std::string name = "@vornel-core-test-" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero in place of the @, which on Linux puts the name in the
  // abstract namespace, with no file behind it.
  memcpy(address.sun_path + 1, name.c_str() + 1, name.size() - 1);
  // In an abstract name every byte within the given length counts, so the length stops at the
  // name's end. Passing the whole structure would bind a different name, padded with zeros.
  REQUIRE_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
             0);
  // Listening starts before the fork, so the writer can connect even if the collector has not yet
  // reached accept.
  REQUIRE_EQ(listen(listener, 1), 0);
  const std::string received = dir.path() + "/received";
  const pid_t collector = fork();
  REQUIRE_GE(collector, 0);
  if (collector == 0) {
    const int c = accept(listener, nullptr, nullptr);
    _exit(c >= 0 && CopyDescriptorToFile(c, received) ? 0 : 1);
  }
  // The collector keeps its own copy. With this one closed, a collector that died would leave the
  // connection refused and not waiting for ever.
  close(listener);
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  EXPECT_EQ(WriteCoreDumpWith(&params, name.c_str()), 0);
  int status = 0;
  // The collector exits after reading to the end of the stream, so the received file is complete
  // when it is read below.
  REQUIRE_EQ(waitpid(collector, &status, 0), collector);
  EXPECT_EQ(status, 0);
  EXPECT_NE(access((dir.path() + "/" + name).c_str(), F_OK), 0);
  const auto fields = ReadCore(received);
  EXPECT_EQ(fields.at("header_ok"), "1");
  EXPECT_EQ(fields.at("notes_exact"), "1");
  EXPECT_EQ(fields.at("version"), "Vornel user-space core v2.0.0");
}

}  // namespace
