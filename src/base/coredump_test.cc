// The core writer end to end: images written by the exported entries, read back by the Debian
// tools (readelf, eu-readelf, gdb, zstd) and by an independent reader (testdata/core_reader.py).
#include "base/coredump.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "testing/test.h"

namespace {

using base_internal_testing::TestTempDir;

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

std::map<std::string, std::string> ReadCore(const std::string& core, const void* address = nullptr,
                                            size_t size = 0, const std::string& out = "") {
  std::string command = std::string("python3 ") + BASE_TEST_CORE_READER + " " + core;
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::string ProgramPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int ThreadCount() {
  int n = 0;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) n = atoi(line.c_str() + 8);
  }
  return n;
}

std::atomic<bool> release_threads{false};
std::atomic<int> threads_parked{0};

extern "C" __attribute__((noinline)) void VornelTestParkedInKnownFunction() {
  threads_parked.fetch_add(1);
  while (!release_threads.load()) usleep(1000);
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void WaitElsewhere() {
  threads_parked.fetch_add(1);
  while (!release_threads.load()) usleep(500);
  __asm__ volatile("" ::: "memory");
}

// The process under test: the test thread, one thread parked in a known function, one elsewhere,
// and a 1 MiB pattern.
class DumpedProcess {
 public:
  DumpedProcess() : pattern_(1 << 20) {
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : pattern_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    release_threads.store(false);
    threads_parked.store(0);
    parked_ = std::thread(VornelTestParkedInKnownFunction);
    other_ = std::thread(WaitElsewhere);
    while (threads_parked.load() < 2) usleep(1000);
  }
  ~DumpedProcess() {
    release_threads.store(true);
    parked_.join();
    other_.join();
  }
  const std::vector<uint8_t>& pattern() const { return pattern_; }

  // Checks an image with the independent reader and the Debian tools.
  void ExpectReadable(const std::string& core, const std::string& scratch,
                      const char* caller = "DumpFromKnownCaller") const {
    const int threads = ThreadCount();
    const auto fields = ReadCore(core, pattern_.data(), pattern_.size(), scratch);
    EXPECT_EQ(fields.at("header_ok"), "1");
    EXPECT_EQ(fields.at("note_offset_ok"), "1");
    EXPECT_EQ(fields.at("notes_exact"), "1");
    EXPECT_EQ(fields.at("loads_aligned"), "1");
    EXPECT_EQ(fields.at("loads_in_file"), "1");
    EXPECT_EQ(fields.at("first_load_offset_ok"), "1");
    EXPECT_EQ(fields.at("version"), "Vornel user-space core v2.0.0");
    EXPECT_EQ(fields.at("prpsinfo_pid"), std::to_string(getpid()));
    // The thread that asked first (the test thread), then the others.
    const std::string pids = fields.at("prstatus_pids");
    EXPECT_EQ(pids.substr(0, pids.find(',')), std::to_string(syscall(SYS_gettid)));
    std::string expected = "CORE:3,CORE:4,CORE:6";
    for (int i = 0; i < threads; ++i) expected += ",CORE:1,CORE:2";
    expected += ",CORE:1179208773,VRNL:8193";
    EXPECT_EQ(fields.at("notes"), expected);
    REQUIRE_EQ(fields.at("extracted"), "1");
    EXPECT(ReadFile(scratch) ==
           std::string(reinterpret_cast<const char*>(pattern_.data()), pattern_.size()));

    const std::string readelf = Run("readelf -n " + core);
    EXPECT_EQ(Count(readelf, "NT_PRPSINFO"), 1u);
    EXPECT_EQ(Count(readelf, "NT_AUXV"), 1u);
    EXPECT_EQ(Count(readelf, "NT_PRSTATUS"), static_cast<size_t>(threads));
    EXPECT_EQ(Count(readelf, "NT_FPREGSET"), static_cast<size_t>(threads));
    EXPECT_EQ(Count(readelf, "NT_FILE"), 1u);
    EXPECT_EQ(Count(readelf, "VRNL"), 1u);
    EXPECT_EQ(Count(readelf, "0x00002001"), 1u);
    const std::string eu = Run("eu-readelf --notes " + core);
    EXPECT_EQ(Count(eu, "PRSTATUS"), static_cast<size_t>(threads));
    EXPECT_EQ(Count(eu, "FPREGSET"), static_cast<size_t>(threads));
    EXPECT_EQ(Count(eu, "PRPSINFO"), 1u);
    EXPECT_EQ(Count(eu, "AUXV"), 1u);
    EXPECT_EQ(Count(eu, "VRNL"), 1u);
    EXPECT_EQ(Count(eu, "FILE"), 1u);
    EXPECT_EQ(Count(eu, "Unknown"), 0u);

    const std::string gdb = Run("gdb -batch -nx -ex 'info threads' -ex 'thread apply all bt' " +
                                ProgramPath() + " " + core);
    CAPTURE(gdb);
    EXPECT_EQ(Count(gdb, "\nThread "), static_cast<size_t>(threads));
    EXPECT_GE(Count(gdb, "VornelTestParkedInKnownFunction"), 1u);
    EXPECT_GE(Count(gdb, caller), 1u);
    EXPECT_GE(Count(gdb, "WaitElsewhere"), 1u);
  }

 private:
  std::vector<uint8_t> pattern_;
  std::thread parked_;
  std::thread other_;
};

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

bool CopyDescriptorToFile(int fd, const std::string& path) {
  FILE* out = fopen(path.c_str(), "wb");
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) fwrite(buf, 1, static_cast<size_t>(n), out);
  fclose(out);
  return n == 0;
}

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
  EXPECT(CopyDescriptorToFile(fd, core));
  close(fd);
  process.ExpectReadable(core, dir.path() + "/pattern", "DescriptorFromKnownCaller");
}

TEST_CASE("A compressor in the list writes <name>.zst, which zstd -d turns back into the image") {
  TestTempDir dir;
  DumpedProcess process;
  static const char* const kZstdArgs[] = {"zstd", "-q", "-c", nullptr};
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
  const int children = Children();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  REQUIRE_EQ(result, 0);
  EXPECT_EQ(children, 0);
  EXPECT_EQ(selected, &compressors[1]);
  EXPECT_NE(access(core.c_str(), F_OK), 0);
  REQUIRE_EQ(access((core + ".zst").c_str(), F_OK), 0);
  Run("zstd -q -d " + core + ".zst -o " + core);
  process.ExpectReadable(core, dir.path() + "/pattern");

  // The descriptor form through the same compressor.
  selected = nullptr;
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

}  // namespace
