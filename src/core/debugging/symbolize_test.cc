#include "core/debugging/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/attributes.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/internal/vdso_support.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

// Symbols with chosen raw names. Each body differs, so that identical-code folding cannot give
// two of them one address.
#define S10 "aaaaaaaaaa"
#define S100 S10 S10 S10 S10 S10 S10 S10 S10 S10 S10
#define S1000 S100 S100 S100 S100 S100 S100 S100 S100 S100 S100

// A valid mangled name whose demangled form (1102 characters) does not fit the demangler's
// output buffer.
extern "C" CORE_ATTRIBUTE_NOINLINE int LongDemangledFunction() __asm__("_Z1100" S1000 S100 "v");
extern "C" int LongDemangledFunction() {
  asm volatile("");
  return 11;
}

// A raw name longer than the symbol buffer.
extern "C" CORE_ATTRIBUTE_NOINLINE int VeryLongNameFunction() __asm__(S1000 S1000 S1000 S100);
extern "C" int VeryLongNameFunction() {
  asm volatile("");
  return 31;
}

// Local symbols with chosen sizes and table order (a file's local symbols keep their order):
//   outer_span  [0, 32)   inner_span [8, 16), later in the table
//   sized_span  [32, 48)  zero_mark at 36 with size 0, later in the table
//   lonely_mark at 52 with size 0, covered by nothing else
asm(R"(
  .text
  .p2align 4
  .type outer_span, @function
outer_span:
  .fill 8, 1, 0x90
  .type inner_span, @function
inner_span:
  .fill 8, 1, 0x90
  .size inner_span, 8
  .fill 16, 1, 0x90
  .size outer_span, 32
  .type sized_span, @function
sized_span:
  .fill 4, 1, 0x90
  .type zero_mark, @function
zero_mark:
  .fill 12, 1, 0x90
  .size sized_span, 16
  .fill 4, 1, 0x90
  .type lonely_mark, @function
lonely_mark:
  .fill 12, 1, 0x90
)");
extern "C" char outer_span[];
extern "C" char inner_span[];
extern "C" char sized_span[];
extern "C" char zero_mark[];
extern "C" char lonely_mark[];

namespace core {
namespace {

CORE_ATTRIBUTE_NOINLINE int SymbolizeTestFunction() {
  asm volatile("");
  return 7;
}

// Looked up only once, so that its look-up reads the address map.
CORE_ATTRIBUTE_NOINLINE int MapReadingFunction() {
  asm volatile("");
  return 9;
}

const char kTestFunctionName[] = "core::(anonymous namespace)::SymbolizeTestFunction()";

std::string SymbolizeOrFail(const void* pc, int size = 4096) {
  std::vector<char> out(static_cast<size_t>(size) + 1, '#');
  if (!Symbolize(pc, out.data(), size)) return "<fail>";
  return out.data();
}

const void* Address(int (*fn)()) { return reinterpret_cast<const void*>(fn); }

TEST_CASE("Symbolize gives the demangled name of the function containing an address") {
  InitializeSymbolizer(nullptr);
  const char* const pc = static_cast<const char*>(Address(&SymbolizeTestFunction));
  EXPECT_EQ(SymbolizeOrFail(pc), kTestFunctionName);
  EXPECT_EQ(SymbolizeOrFail(pc + 1), kTestFunctionName);  // inside, not only at the start
  // Answered from the cache the second time; the same answer.
  EXPECT_EQ(SymbolizeOrFail(pc), kTestFunctionName);
  // A library function of ours, with parameters.
  EXPECT_EQ(SymbolizeOrFail(reinterpret_cast<const void*>(&InitializeSymbolizer)),
            "core::InitializeSymbolizer()");
}

TEST_CASE("Symbolize shortens names to out_size with dots") {
  InitializeSymbolizer(nullptr);
  const void* pc = Address(&SymbolizeTestFunction);
  const std::string full = kTestFunctionName;
  struct Case {
    int out_size;
    std::string expected;
  };
  const Case cases[] = {
      {0, "<fail>"},
      {1, ""},
      {2, "."},
      {4, "..."},
      {5, "c..."},
      {static_cast<int>(full.size()), full.substr(0, full.size() - 4) + "..."},
      {static_cast<int>(full.size()) + 1, full},
  };
  for (const Case& c : cases) {
    CAPTURE(c.out_size);
    EXPECT_EQ(SymbolizeOrFail(pc, c.out_size), c.expected);
  }
  // Size 0 writes nothing at all.
  char untouched = '#';
  EXPECT_FALSE(Symbolize(pc, &untouched, 0));
  EXPECT_EQ(untouched, '#');
}

TEST_CASE("Symbolize of a null or unmapped address fails and keeps errno") {
  InitializeSymbolizer(nullptr);
  errno = EDOM;
  EXPECT_EQ(SymbolizeOrFail(nullptr), "<fail>");
  EXPECT_EQ(SymbolizeOrFail(reinterpret_cast<const void*>(uintptr_t{16})), "<fail>");
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(SymbolizeOrFail(Address(&SymbolizeTestFunction)), kTestFunctionName);
  EXPECT_EQ(errno, EDOM);
}

TEST_CASE("Symbolize returns names it cannot demangle or hold as they are, cut to fit") {
  InitializeSymbolizer(nullptr);
  const std::string long_mangled = "_Z1100" + std::string(1100, 'a') + "v";
  EXPECT_EQ(SymbolizeOrFail(Address(&LongDemangledFunction)), long_mangled);
  // 3071 bytes and the terminator fill the symbol buffer.
  EXPECT_EQ(SymbolizeOrFail(Address(&VeryLongNameFunction)), std::string(3071, 'a'));
}

char g_handler_name[256];
bool g_handler_found = false;

void SymbolizeInHandler(int) {
  g_handler_found = Symbolize(reinterpret_cast<const void*>(&SymbolizeTestFunction),
                              g_handler_name, sizeof(g_handler_name));
}

TEST_CASE("Symbolize works inside a signal handler (SIGUSR1)") {
  InitializeSymbolizer(nullptr);
  struct sigaction action = {};
  struct sigaction old_action = {};
  action.sa_handler = SymbolizeInHandler;
  sigemptyset(&action.sa_mask);
  REQUIRE_EQ(sigaction(SIGUSR1, &action, &old_action), 0);
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old_action, nullptr);
  EXPECT(g_handler_found);
  EXPECT_EQ(std::string(g_handler_name), kTestFunctionName);
}

TEST_CASE("Broken caller contracts abort the process (child process)") {
  const void* const pc = Address(&SymbolizeTestFunction);
  const char* const p = static_cast<const char*>(pc);
  EXPECT(testing::RunInChild([pc] {
           char out[8];
           Symbolize(pc, out, -1);
         }).Aborted());
  EXPECT(testing::RunInChild([p] {
           debugging_internal::RegisterFileMappingHint(p + 1, p, 0, "x");
         }).Aborted());
  EXPECT(testing::RunInChild([p] {
           debugging_internal::RegisterFileMappingHint(p, p + 1, 0, nullptr);
         }).Aborted());
}

TEST_CASE("Symbolize picks the later covering symbol, but never a zero-size one over a sized one") {
  InitializeSymbolizer(nullptr);
  struct Case {
    const char* pc;
    const char* name;
  };
  const Case cases[] = {
      {outer_span + 1, "outer_span"},    // only the outer symbol covers it
      {inner_span + 1, "inner_span"},    // both do; the later one wins
      {outer_span + 20, "outer_span"},
      {zero_mark, "sized_span"},         // the later zero-size symbol does not replace it
      {sized_span + 8, "sized_span"},
      {lonely_mark, "lonely_mark"},      // a zero-size symbol exactly at pc
      {lonely_mark + 1, "<fail>"},       // covers nothing else
  };
  for (const Case& c : cases) {
    const std::string expected = c.name;
    CAPTURE(expected);
    EXPECT_EQ(SymbolizeOrFail(c.pc), expected);
  }
}

TEST_CASE("Symbolize finds vDSO functions") {
  InitializeSymbolizer(nullptr);
  debugging_internal::VDSOSupport vdso;
  if (!vdso.IsPresent()) {
    MESSAGE("this process has no vDSO");
    return;
  }
  debugging_internal::VDSOSupport::SymbolInfo info;
  REQUIRE(vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info));
  const char* const pc = static_cast<const char*>(info.address);
  EXPECT_EQ(SymbolizeOrFail(pc + 1), "__vdso_getcpu");
}

TEST_CASE("Symbolize finds a stripped library loaded after the first look-up") {
  InitializeSymbolizer(nullptr);
  // Reads the address map before the library exists.
  REQUIRE_EQ(SymbolizeOrFail(Address(&MapReadingFunction)),
             "core::(anonymous namespace)::MapReadingFunction()");
  // The system's zlib carries no .symtab; its exported functions are in .dynsym.
  void* const handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  REQUIRE(handle != nullptr);
  void* const fn = dlsym(handle, "zlibVersion");
  REQUIRE(fn != nullptr);
  EXPECT_EQ(SymbolizeOrFail(fn), "zlibVersion");
  dlclose(handle);
}

// Data, in no executable file: every look-up of it misses.
constexpr int kMisses = 100;
const char kMissedData[64] = {};

// The read calls that kMisses look-ups of kMissedData make; clears `all_missed` when one of them
// found a name.
long ReadsOfMisses(bool* all_missed) {
  const long before = testing::ReadSystemCalls();
  for (int i = 0; i < kMisses; ++i) {
    *all_missed &= SymbolizeOrFail(kMissedData + i % 64) == "<fail>";
  }
  return testing::ReadSystemCalls() - before;
}

// Drops the idle instance a child inherits: its cache may hold names from a library another case
// loaded, and unloaded, at the addresses this case's library gets.
void ForgetInheritedSymbolizer() {
  void* const inherited = debugging_internal::TakeIdleSymbolizerForTesting();
  static_cast<void>(inherited);  // the child ends without it
}

#if !defined(__SANITIZE_THREAD__)
TEST_CASE("Within a single-reread scope only the first miss reads the mappings again "
          "(child process)") {
  InitializeSymbolizer(nullptr);
  REQUIRE_EQ(SymbolizeOrFail(Address(&SymbolizeTestFunction)), kTestFunctionName);
  // In a child: the library it loads stays out of the other cases' symbolizer.
  auto r = testing::RunInChild([] {
    ForgetInheritedSymbolizer();
    bool all_missed = true;
    const auto reads_of_misses = [&] { return ReadsOfMisses(&all_missed); };
    if (reads_of_misses() < kMisses) _exit(2);  // a read of the maps file each
    void* handle = nullptr;
    const char* fn = nullptr;
    {
      const debugging_internal::ScopedSingleMapReread single;
      if (reads_of_misses() >= kMisses / 4) _exit(3);
      // The one read is spent: a library loaded now stays unnamed until the scope ends.
      handle = dlopen(CORE_TEST_MMAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) _exit(4);
      fn = static_cast<const char*>(dlsym(handle, "TestModuleMapPages"));
      if (fn == nullptr) _exit(5);
      {
        const debugging_internal::ScopedSingleMapReread nested;
        if (SymbolizeOrFail(fn + 1) != "<fail>") _exit(6);
      }
      if (SymbolizeOrFail(fn + 1) != "<fail>") _exit(7);
    }
    if (SymbolizeOrFail(fn + 1) != "TestModuleMapPages") _exit(8);
    _exit(all_missed ? 0 : 9);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}
#endif

TEST_CASE("Within a single-reread scope an instance whose mappings predate the scope reads them "
          "again once (child process)") {
  InitializeSymbolizer(nullptr);
  auto r = testing::RunInChild([] {
    using debugging_internal::ReturnIdleSymbolizerForTesting;
    using debugging_internal::TakeIdleSymbolizerForTesting;
    ForgetInheritedSymbolizer();
    // Instance A reads the mappings on another thread and goes back to the pool.
    bool named = false;
    std::thread([&] {
      named = SymbolizeOrFail(Address(&SymbolizeTestFunction)) == kTestFunctionName;
    }).join();
    if (!named) _exit(2);
    void* const a = TakeIdleSymbolizerForTesting();
    if (a == nullptr) _exit(3);
    // Loaded after A read the mappings, before the scope begins.
    void* const handle = dlopen(CORE_TEST_MMAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(4);
    const char* const fn = static_cast<const char*>(dlsym(handle, "TestModuleMapPages"));
    if (fn == nullptr) _exit(5);
    bool all_missed = true;
    const auto reads_of_misses = [&] { return ReadsOfMisses(&all_missed); };
    {
      const debugging_internal::ScopedSingleMapReread single;
      // While A is out (another thread holds it), this thread's first miss reads the mappings
      // through a new instance B.
      if (SymbolizeOrFail(kMissedData) != "<fail>") _exit(6);
      void* const b = TakeIdleSymbolizerForTesting();
      if (b == nullptr || b == a) _exit(7);
      // A comes back and is handed to this thread: its mappings are older than the scope.
      ReturnIdleSymbolizerForTesting(a);
      if (SymbolizeOrFail(fn + 1) != "TestModuleMapPages") _exit(8);
      // Each instance has read the mappings once within the scope; its misses read them no more.
      if (reads_of_misses() >= kMisses / 4) _exit(9);  // through A
      if (TakeIdleSymbolizerForTesting() != a) _exit(10);
      ReturnIdleSymbolizerForTesting(b);
      if (reads_of_misses() >= kMisses / 4) _exit(11);  // through B
      ReturnIdleSymbolizerForTesting(a);
    }
    _exit(all_missed ? 0 : 12);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Symbolize from several threads at once") {
  InitializeSymbolizer(nullptr);
  constexpr int kThreads = 4;
  constexpr int kLookups = 300;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const char* const pc = static_cast<const char*>(Address(&SymbolizeTestFunction));
      for (int i = 0; i < kLookups; ++i) {
        if (SymbolizeOrFail(pc + i % 4) != kTestFunctionName) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
}

// The main program's first executable segment.
struct TextSegment {
  const char* loaded;  // in memory
  uint64_t vaddr;
  uint64_t offset;
  uint64_t memsz;
};

TextSegment MainTextSegment() {
  TextSegment segment = {};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<TextSegment*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0) {
            out->loaded = reinterpret_cast<const char*>(info->dlpi_addr + phdr.p_vaddr);
            out->vaddr = phdr.p_vaddr;
            out->offset = phdr.p_offset;
            out->memsz = phdr.p_memsz;
            return 1;
          }
        }
        return 1;  // the first object is the main program
      },
      &segment);
  return segment;
}

TEST_CASE("A file-mapping hint names the file behind an anonymous copy of code") {
  InitializeSymbolizer(nullptr);
  const TextSegment text = MainTextSegment();
  REQUIRE(text.loaded != nullptr);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t skew = text.vaddr % page;
  REQUIRE_EQ(text.offset % page, skew);
  const size_t length = (skew + text.memsz + page - 1) / page * page;

  // An anonymous copy of the program's code: its line in the maps file has no name. It stays
  // mapped, since hints are never removed.
  void* const copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
  REQUIRE(copy != MAP_FAILED);
  std::memcpy(copy, text.loaded - skew, skew + text.memsz);
  REQUIRE_EQ(mprotect(copy, length, PROT_READ | PROT_EXEC), 0);
  const char* const fn = static_cast<const char*>(Address(&SymbolizeTestFunction));
  const char* const fn_in_copy = static_cast<char*>(copy) + skew + (fn - text.loaded);

  EXPECT_EQ(SymbolizeOrFail(fn_in_copy), "<fail>");
  REQUIRE(debugging_internal::RegisterFileMappingHint(
      copy, static_cast<char*>(copy) + length, text.offset - skew, "/proc/self/exe"));
  EXPECT_EQ(SymbolizeOrFail(fn_in_copy + 1), kTestFunctionName);

  // The hint answers for any range inside it, with its own values.
  const void* start = static_cast<char*>(copy) + page;
  const void* end = static_cast<char*>(copy) + 2 * page;
  uint64_t offset = 0;
  const char* filename = nullptr;
  REQUIRE(CoreInternalGetFileMappingHint(&start, &end, &offset, &filename));
  EXPECT_EQ(start, copy);
  EXPECT_EQ(end, static_cast<char*>(copy) + length);
  EXPECT_EQ(offset, text.offset - skew);
  EXPECT_EQ(std::string(filename), "/proc/self/exe");

  // Eight hints in all; the ninth is refused.
  const char* dummy = reinterpret_cast<const char*>(uintptr_t{0x100});
  for (int i = 1; i < 8; ++i) {
    CAPTURE(i);
    EXPECT(debugging_internal::RegisterFileMappingHint(dummy + i, dummy + i + 1, 0, "dummy"));
  }
  EXPECT_FALSE(debugging_internal::RegisterFileMappingHint(dummy, dummy + 1, 0, "dummy"));
}

// Looked up only by the long-line test, so that its look-up reads the address map anew.
CORE_ATTRIBUTE_NOINLINE int AfterLongLineFunction() {
  asm volatile("");
  return 13;
}

// A page of a file whose path is longer than 1 KiB, mapped readable and executable below every
// other file mapping, so that its line in the maps file comes before theirs.
class LongNamedMapping {
 public:
  LongNamedMapping() {
    char dir_template[] = "/tmp/symbolize_test_XXXXXX";
    REQUIRE(mkdtemp(dir_template) != nullptr);
    root_ = dir_template;
    std::string dir = root_;
    for (int i = 0; i < kDirDepth; ++i) {
      dir += "/" + std::string(kComponentBytes, static_cast<char>('a' + i));
      REQUIRE_EQ(mkdir(dir.c_str(), 0700), 0);
      dirs_.push_back(dir);
    }
    path_ = dir + "/code";
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    REQUIRE(fd >= 0);
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    REQUIRE_EQ(ftruncate(fd, static_cast<off_t>(page_)), 0);
    for (uintptr_t address = kLowAddress; address < 16 * kLowAddress; address += kLowAddress) {
      void* const want = reinterpret_cast<void*>(address);
      mapped_ = mmap(want, page_, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
      if (mapped_ == want) break;
      if (mapped_ != MAP_FAILED) munmap(mapped_, page_);
      mapped_ = MAP_FAILED;
    }
    close(fd);
    REQUIRE(mapped_ != MAP_FAILED);
  }
  ~LongNamedMapping() {
    munmap(mapped_, page_);
    unlink(path_.c_str());
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) rmdir(dir->c_str());
    rmdir(root_.c_str());
  }

  const std::string& path() const { return path_; }
  const void* start() const { return mapped_; }

 private:
  static constexpr int kDirDepth = 6;
  static constexpr size_t kComponentBytes = 200;
  static constexpr uintptr_t kLowAddress = uintptr_t{1} << 28;

  std::string root_;
  std::vector<std::string> dirs_;
  std::string path_;
  size_t page_ = 0;
  void* mapped_ = MAP_FAILED;
};

struct SeenMappings {
  const void* long_start;
  const void* code;
  bool saw_long = false;
  bool saw_code = false;
};

bool NoteMapping(const char*, const void* start, const void* end, uint64_t, void* arg) {
  auto* seen = static_cast<SeenMappings*>(arg);
  if (start == seen->long_start) seen->saw_long = true;
  if (start <= seen->code && seen->code < end) seen->saw_code = true;
  return true;
}

TEST_CASE("A maps line longer than the buffer hides none of the mappings after it") {
  InitializeSymbolizer(nullptr);
  LongNamedMapping long_named;
  REQUIRE_GT(long_named.path().size(), 1200u);
  const void* const code = Address(&AfterLongLineFunction);

  // A buffer too small for the long line: the line is skipped, the rest read, success reported.
  // One that holds it: the long-named file is reported as well.
  for (size_t buf_size : {size_t{256}, size_t{4096 + 256}}) {
    CAPTURE(buf_size);
    std::vector<char> buf(buf_size);
    SeenMappings seen = {long_named.start(), code};
    EXPECT(debugging_internal::ReadAddrMap(NoteMapping, &seen, buf.data(), buf.size()));
    EXPECT(seen.saw_code);
    EXPECT_EQ(seen.saw_long, buf_size > long_named.path().size() + 100);
  }

  // A miss makes the symbolizer read the map again, now with the long line in it.
  EXPECT_EQ(SymbolizeOrFail(reinterpret_cast<const void*>(uintptr_t{16})), "<fail>");
  EXPECT_EQ(SymbolizeOrFail(code), "core::(anonymous namespace)::AfterLongLineFunction()");
  // The long-named file is no ELF file: no name, and no harm.
  EXPECT_EQ(SymbolizeOrFail(long_named.start()), "<fail>");
}

// The descriptors open on `path`, as their numbers.
std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096 + 1];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n > 0 && path == std::string(target, static_cast<size_t>(n))) fds.push_back(fd);
  }
  return fds;
}

// Looked up only by the test of misses.
CORE_ATTRIBUTE_NOINLINE int KeptOpenFunction() {
  asm volatile("");
  return 23;
}

// Looked up only by the descriptor test.
CORE_ATTRIBUTE_NOINLINE int DescriptorTestFunction() {
  asm volatile("");
  return 17;
}

// Looked up only by the copy that the test of a program whose file is gone runs.
CORE_ATTRIBUTE_NOINLINE int FileGoneFunction() {
  asm volatile("");
  return 29;
}

// In a copy of this binary: how its file goes ("remove" or "replace"), a colon and its path.
constexpr char kFileGoneVariable[] = "SYMBOLIZE_TEST_FILE_GONE";

constexpr char kFileGoneCase[] =
    "A program whose file was removed or replaced while it runs still names its functions";

TEST_CASE(kFileGoneCase) {
  if (const char* gone = getenv(kFileGoneVariable)) {
    // The copy: its file goes before the symbolizer has opened it.
    const std::string how(gone, std::strchr(gone, ':'));
    const std::string path = std::strchr(gone, ':') + 1;
    if (how == "remove") {
      REQUIRE_EQ(unlink(path.c_str()), 0);
    } else {
      // As a new version is installed: another file renamed over the name.
      const std::string next = path + ".next";
      FILE* const f = std::fopen(next.c_str(), "w");
      REQUIRE(f != nullptr);
      std::fputs("another version\n", f);
      std::fclose(f);
      REQUIRE_EQ(rename(next.c_str(), path.c_str()), 0);
    }
    InitializeSymbolizer(nullptr);
    EXPECT_EQ(SymbolizeOrFail(Address(&FileGoneFunction)),
              "core::(anonymous namespace)::FileGoneFunction()");
    return;
  }
  testing::TempDir dir;
  for (const char* how : {"remove", "replace"}) {
    CAPTURE(how);
    const std::string copy = dir.path() + "/copy";
    std::filesystem::copy_file("/proc/self/exe", copy,
                               std::filesystem::copy_options::overwrite_existing);
    REQUIRE_EQ(chmod(copy.c_str(), 0700), 0);
    // Made before the fork: the child only executes.
    const std::string filter = std::string("--test-case=") + kFileGoneCase;
    const std::string gone = std::string(kFileGoneVariable) + "=" + how + ":" + copy;
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    environment.push_back(const_cast<char*>(gone.c_str()));
    environment.push_back(nullptr);
    const char* argv[] = {copy.c_str(), filter.c_str(), "--no-version", nullptr};
    const testing::ChildResult r = testing::RunInChild([&] {
      if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) _exit(126);  // the report goes to stderr
      execve(copy.c_str(), const_cast<char* const*>(argv), environment.data());
      _exit(127);
    });
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
  }
}

// The /proc/self/map_files path of the mapping that holds `address`; empty when none does.
std::string MapFilesPathOf(const void* address) {
  FILE* const maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "";
  std::string path;
  unsigned long start = 0, end = 0;
  char line[4096 + 256];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    if (std::sscanf(line, "%lx-%lx", &start, &end) != 2) continue;
    const auto a = reinterpret_cast<uintptr_t>(address);
    if (a < start || a >= end) continue;
    char range[64];
    std::snprintf(range, sizeof(range), "%lx-%lx", start, end);
    path = std::string("/proc/self/map_files/") + range;
    break;
  }
  std::fclose(maps);
  return path;
}

TEST_CASE("A library removed or renamed over after it was loaded is named from the loaded file") {
  InitializeSymbolizer(nullptr);
  testing::TempDir dir;
  for (const char* how : {"remove", "replace"}) {
    CAPTURE(how);
    // As a JNI library that its Java code extracts, loads and deletes.
    const std::string copy = dir.path() + "/libmodule_" + how + ".so";
    std::filesystem::copy_file(CORE_TEST_MMAP_MODULE_PATH, copy);
    void* const handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    REQUIRE(handle != nullptr);
    const char* const fn = static_cast<const char*>(dlsym(handle, "TestModuleMapPages"));
    REQUIRE(fn != nullptr);
    if (std::string(how) == "remove") {
      REQUIRE_EQ(unlink(copy.c_str()), 0);
    } else {
      const std::string next = copy + ".next";
      FILE* const f = std::fopen(next.c_str(), "w");
      REQUIRE(f != nullptr);
      std::fputs("another version\n", f);
      std::fclose(f);
      REQUIRE_EQ(rename(next.c_str(), copy.c_str()), 0);
    }
    // The loaded file is reached through its mapping where the process may open mappings (as
    // root); without that privilege it has no name, never one read from what the path holds now.
    const std::string mapping = MapFilesPathOf(fn);
    REQUIRE_FALSE(mapping.empty());
    const int fd = open(mapping.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      EXPECT_EQ(SymbolizeOrFail(fn + 1), "TestModuleMapPages");
    } else {
      MESSAGE("the mappings cannot be opened here: the name is not looked for");
      EXPECT_EQ(SymbolizeOrFail(fn + 1), "<fail>");
    }
    REQUIRE_EQ(dlclose(handle), 0);
  }
}

TEST_CASE("Files the symbolizer keeps open are closed on exec") {
  InitializeSymbolizer(nullptr);
  char exe[4096 + 1];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  REQUIRE_GT(n, 0);
  // A name not yet cached: the program's file is open by now, whatever ran before.
  EXPECT_EQ(SymbolizeOrFail(Address(&DescriptorTestFunction)),
            "core::(anonymous namespace)::DescriptorTestFunction()");
  const std::vector<int> fds = DescriptorsOn(std::string(exe, static_cast<size_t>(n)));
  REQUIRE_FALSE(fds.empty());  // the cached instance keeps the program's file open
  for (int fd : fds) {
    CAPTURE(fd);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_CASE("Without room to map a file the symbolizer reads it, with the same answers "
          "(child process)") {
#if defined(__SANITIZE_ADDRESS__)
  MESSAGE("skipped: the address sanitizer reserves more address space than any limit allows");
#else
  InitializeSymbolizer(nullptr);
  // Warm: the cached instance exists and its cache has room without new arena pages.
  EXPECT_EQ(SymbolizeOrFail(Address(&SymbolizeTestFunction)), kTestFunctionName);
  auto r = testing::RunInChild([] {
    // A library the symbolizer has not seen: its first look-up opens it, now under an
    // address-space limit that no mapping of it fits.
    ForgetInheritedSymbolizer();
    void* const handle = dlopen(CORE_TEST_MMAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(2);
    const char* const fn = static_cast<const char*>(dlsym(handle, "TestModuleMapPages"));
    if (fn == nullptr) _exit(3);
    // The child's own instance, warm before the limit as the parent's was.
    if (SymbolizeOrFail(Address(&SymbolizeTestFunction)) != kTestFunctionName) _exit(7);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(4);
    std::fclose(statm);
    constexpr size_t kHeadroomBytes = 1 << 20;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         kHeadroomBytes;
    const struct rlimit as_limit = {limit, limit};
    if (setrlimit(RLIMIT_AS, &as_limit) != 0) _exit(5);
    if (mmap(nullptr, 4 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      _exit(6);
    }
    _exit(SymbolizeOrFail(fn + 1) == "TestModuleMapPages" ? 0 : 1);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
#endif
}

TEST_CASE("A look-up that misses keeps the files the map still has open") {
  InitializeSymbolizer(nullptr);
  char exe[4096 + 1];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  REQUIRE_GT(n, 0);
  const std::string exe_path(exe, static_cast<size_t>(n));
  EXPECT_EQ(SymbolizeOrFail(Address(&SymbolizeTestFunction)), kTestFunctionName);
  const std::vector<int> before = DescriptorsOn(exe_path);
  REQUIRE_FALSE(before.empty());
  // Misses read the map again; the program's records are the same and keep their descriptors.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SymbolizeOrFail(reinterpret_cast<const void*>(uintptr_t{16})), "<fail>");
  }
  // Take every free descriptor number up to the symbolizer's: a file it closed and opened again
  // would get a new number.
  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd > before.back()) break;
  }
  EXPECT_EQ(SymbolizeOrFail(Address(&KeptOpenFunction)),
            "core::(anonymous namespace)::KeptOpenFunction()");
  EXPECT_EQ(DescriptorsOn(exe_path), before);
  for (int fd : fillers) close(fd);
}

TEST_CASE("ForEachSection walks the sections of an ELF file") {
  const int fd = open("/proc/self/exe", O_RDONLY);
  REQUIRE(fd >= 0);
  std::vector<std::string> names;
  EXPECT(debugging_internal::ForEachSection(fd, [&](core::string_view name, const Elf64_Shdr&) {
    names.emplace_back(name);
    return true;
  }));
  EXPECT(std::find(names.begin(), names.end(), ".text") != names.end());
  EXPECT(std::find(names.begin(), names.end(), ".symtab") != names.end());

  // Stopping early is still success.
  int calls = 0;
  EXPECT(debugging_internal::ForEachSection(fd, [&](core::string_view, const Elf64_Shdr&) {
    return ++calls < 2;
  }));
  EXPECT_EQ(calls, 2);
  close(fd);

  // Section headers of a made-up file: more of them than one read takes, their names spaced out
  // so that the name table is short or longer than one read takes; the last header is the table.
  for (const size_t spacing : {size_t{8}, size_t{100}}) {
    CAPTURE(spacing);
    constexpr int kSections = 40;
    std::string table(kSections * spacing, '\0');
    std::vector<std::string> expected;
    for (int i = 0; i < kSections; ++i) {
      expected.push_back("s" + std::to_string(i));
      memcpy(&table[i * spacing], expected.back().data(), expected.back().size());
    }
    Elf64_Ehdr header = {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = kSections;
    header.e_shstrndx = kSections - 1;
    header.e_shoff = sizeof(header) + table.size();
    std::string file(reinterpret_cast<const char*>(&header), sizeof(header));
    file += table;
    for (int i = 0; i < kSections; ++i) {
      Elf64_Shdr section = {};
      section.sh_name = static_cast<Elf64_Word>(i * spacing);
      section.sh_addr = 1000 + i;
      if (i == kSections - 1) {
        section.sh_offset = sizeof(header);
        section.sh_size = table.size();
      }
      file.append(reinterpret_cast<const char*>(&section), sizeof(section));
    }
    char path[] = "/tmp/sections_XXXXXX";
    const int made = mkstemp(path);
    REQUIRE(made >= 0);
    REQUIRE_EQ(write(made, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    std::vector<std::string> seen;
    bool addresses_match = true;
    EXPECT(debugging_internal::ForEachSection(
        made, [&](core::string_view name, const Elf64_Shdr& section) {
          addresses_match &= section.sh_addr == 1000 + seen.size();
          seen.emplace_back(name);
          return true;
        }));
    EXPECT(seen == expected);
    EXPECT(addresses_match);
    close(made);
    unlink(path);
  }

  // Not an ELF file with 64-bit section headers.
  const int null_fd = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(debugging_internal::ForEachSection(
      null_fd, [](core::string_view, const Elf64_Shdr&) { return true; }));
  close(null_fd);
}

}  // namespace
}  // namespace core
