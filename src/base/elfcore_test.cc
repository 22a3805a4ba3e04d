// The core writer's parts on their own: the writers, the compressor pipeline, and the rules that
// choose, order and trim the memory segments.
#include "base/internal/elfcore.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/coredump.h"
#include "base/internal/elfcore_io.h"
#include "base/internal/elfcore_segments.h"
#include "base/internal/test_temp_dir.h"
#include "testing/test.h"

// The allocator's cold-memory test, present when the program links the allocator.
extern "C" bool PCMalloc_Internal_PossiblyCold(const void* address) __attribute__((weak));

namespace {

using base::elfcore_internal::CoreWriterState;
using base::elfcore_internal::MappingBuilder;
using base_internal_testing::TestTempDir;

// The rules under test work in pages of this size, so the expected starts and sizes below are
// written as multiples of it.
constexpr size_t kPage = 4096;

TEST_CASE("LimitWriter writes what the limit allows and reports EFBIG for the rest") {
  struct Case {
    size_t remaining;
    size_t length;
    ssize_t written;
    int err;
    // PipeDone tells whether the limit is used up, not whether an error occurred: a write of 16
    // against a limit of 16 succeeds in full and is still done.
    bool done;
  };
  const Case cases[] = {
      {10, 16, 10, EFBIG, true},
      {16, 16, 16, 0, true},
      {100, 16, 16, 0, false},
      {0, 16, 0, EFBIG, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.remaining);
    int fds[2];
    REQUIRE_EQ(pipe(fds), 0);
    // The limit comes first and the output descriptor last. The two fields that hold 4096 in the
    // sync test below are 0 here.
    CoreWriterState state = {c.remaining, 0, 0, -1, -1, fds[1]};
    // Fifteen characters and the NUL make the 16 bytes that the cases write.
    const char bytes[16] = "0123456789abcde";
    int err = 0;
    EXPECT_EQ(base::elfcore_internal::LimitWriter(&state, bytes, c.length, &err), c.written);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(state.remaining, c.remaining - static_cast<size_t>(c.written));
    EXPECT_EQ(base::elfcore_internal::PipeDone(&state), c.done);
    // Closed before reading so that the case with nothing written sees the end of the file; with
    // the write end open, that read would block.
    close(fds[1]);
    char back[32];
    EXPECT_EQ(read(fds[0], back, sizeof(back)), c.written);
    // What arrives must be the start of the input, not merely the right number of bytes.
    EXPECT_EQ(std::string(back, static_cast<size_t>(c.written)),
              std::string(bytes, static_cast<size_t>(c.written)));
    close(fds[0]);
  }
}

TEST_CASE("LimitWriter calls fdatasync each time the sync interval is used up (child process)") {
  struct Case {
    size_t length;
    // A sync falls due only when more bytes follow a full interval: 4 * 4096 gives 3 because the
    // fourth block ends the write, and 3 * 4096 + 100 gives 3 as well because 100 bytes follow the
    // third.
    int syncs;
  };
  // 4096 bytes written with more to follow make one sync.
  const Case cases[] = {{4096, 0}, {4097, 1}, {3 * 4096 + 100, 3}, {4 * 4096, 3}};
  TestTempDir dir;
  for (const Case& c : cases) {
    CAPTURE(c.length);
    // The writer runs in a traced child, where the parent can see each system call without any
    // hook in the code under test.
    const pid_t child = fork();
    REQUIRE_GE(child, 0);
    if (child == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      // Stops the child until the parent has set its trace options; without the stop, calls could
      // pass unseen.
      raise(SIGSTOP);
      const int fd = open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char> bytes(c.length, 'x');
      // The largest size_t as the limit keeps EFBIG out of this case, and both sync fields start
      // at one interval of 4096 bytes.
      CoreWriterState state = {~size_t{0}, 4096, 4096, -1, -1, fd};
      int err = 0;
      const ssize_t n =
          base::elfcore_internal::LimitWriter(&state, bytes.data(), bytes.size(), &err);
      // Leaves without running destructors or exit handlers, which belong to the parent's copy of
      // the test; the temporary directory's object is one of them. The status carries the result.
      _exit(n == static_cast<ssize_t>(c.length) ? 0 : 1);
    }
    int status = 0;
    REQUIRE_EQ(waitpid(child, &status, 0), child);
    // Makes system call stops report SIGTRAP | 0x80, which tells them from stops for an ordinary
    // SIGTRAP.
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD);
    int syncs = 0;
    // A traced call stops twice, on entry and on return, with the same number in orig_rax.
    // Counting only entries keeps one fdatasync from counting as two.
    bool entering = true;
    for (;;) {
      // Resumes the child up to its next system call stop. The last argument is the signal to
      // deliver; null delivers none, so the SIGSTOP does not take effect again.
      ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
      REQUIRE_EQ(waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) break;
      if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        user_regs_struct regs;
        ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        if (entering && regs.orig_rax == SYS_fdatasync) ++syncs;
        entering = !entering;
      }
    }
    // Checks that the child wrote every byte, so that a count from a failed write cannot pass.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(syncs, c.syncs);
  }
}

// Writes a shell script `name` into `dir` that creates "<dir>/ran" and copies its input.
void WriteCompressorScript(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // The stream is a temporary, closed at the end of this statement, so the script is complete
  // before it is run. "exec cat" replaces the shell, so the process started for the script is the
  // one that copies the input.
  std::ofstream(path) << "#!/bin/sh\ntouch " << dir << "/ran\nexec cat\n";
  chmod(path.c_str(), 0755);
}

// A list ends with an entry whose name is null, while an empty name is the entry for an
// uncompressed image. That makes the second list below one with no way out.
TEST_CASE("CreatePipeline falls back to an uncompressed entry, and fails without one") {
  static const char* const kArgs[] = {"vornel-no-such-compressor", nullptr};
  const CoreDumpCompressor with_fallback[] = {{"vornel-no-such-compressor", kArgs, ".x"},
                                              {"", nullptr, nullptr},
                                              {nullptr, nullptr, nullptr}};
  const CoreDumpCompressor without_fallback[] = {{"vornel-no-such-compressor", kArgs, ".x"},
                                                 {nullptr, nullptr, nullptr}};
  const CoreDumpCompressor absolute[] = {{"/nonexistent/vornel-no-such-compressor", kArgs, ".x"},
                                         {nullptr, nullptr, nullptr}};
  // Starts from values the call would not produce, so the checks for -1 show that it set them.
  int fds[2] = {7, 7};
  const CoreDumpCompressor* selected = nullptr;
  pid_t child = 0;
  int err = 0;
  EXPECT(base::elfcore_internal::CreatePipeline(fds, 1024, "/usr/bin:/bin", with_fallback,
                                                &selected, &child, &err));
  // The uncompressed entry succeeds without a pipe and without a child: both descriptors and the
  // process id come back as -1.
  EXPECT_EQ(fds[0], -1);
  EXPECT_EQ(fds[1], -1);
  EXPECT_EQ(child, -1);
  EXPECT_EQ(selected, &with_fallback[1]);
  EXPECT_FALSE(base::elfcore_internal::CreatePipeline(fds, 1024, "/usr/bin:/bin", without_fallback,
                                                      &selected, &child, &err));
  // A name with a directory of its own fails in the same way when the program does not exist and
  // no fallback follows.
  EXPECT_FALSE(base::elfcore_internal::CreatePipeline(fds, 1024, "/usr/bin", absolute, &selected,
                                                      &child, &err));
  // No list: a plain pipe.
  EXPECT(base::elfcore_internal::CreatePipeline(fds, 1024, "/usr/bin", nullptr, &selected, &child,
                                                &err));
  // Two bytes fit into the pipe's buffer, so one thread can write first and read afterwards.
  EXPECT_EQ(write(fds[1], "ab", 2), 2);
  char back[2];
  EXPECT_EQ(read(fds[0], back, 2), 2);
  close(fds[0]);
  close(fds[1]);
}

TEST_CASE("CreatePipeline runs a compressor from absolute PATH elements only") {
  TestTempDir dir;
  WriteCompressorScript(dir.path(), "vornel-test-compressor");
  static const char* const kArgs[] = {"vornel-test-compressor", nullptr};
  const CoreDumpCompressor list[] = {
      {"vornel-test-compressor", kArgs, ".t"}, {"", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
  char cwd[4096];
  // Remembered because the working directory belongs to the whole process; the last line of this
  // case restores it.
  REQUIRE(getcwd(cwd, sizeof(cwd)) != nullptr);
  // Puts the script within reach of "." and of empty elements, so a search that honoured them
  // would find it and select the first entry.
  REQUIRE_EQ(chdir(dir.path().c_str()), 0);
  int fds[2];
  const CoreDumpCompressor* selected = nullptr;
  pid_t child = 0;
  int err = 0;
  // Empty and relative elements would find the program in the working directory.
  for (const char* path : {":", "", ".", "./:/nonexistent"}) {
    CAPTURE(path);
    EXPECT(base::elfcore_internal::CreatePipeline(fds, 1024, path, list, &selected, &child, &err));
    // The fallback is chosen although the compressor lies in the working directory, which shows
    // that the element was passed over.
    EXPECT_EQ(selected, &list[1]);
    EXPECT_EQ(child, -1);
  }
  // The script creates this file when it runs, and the name resolves because the working directory
  // is still the script's.
  EXPECT_NE(access("ran", F_OK), 0);

  // The missing directory in front shows that the search goes on to the next element when one does
  // not have the program.
  const std::string search = "/nonexistent:" + dir.path();
  REQUIRE(base::elfcore_internal::CreatePipeline(fds, 1024, search.c_str(), list, &selected, &child,
                                                 &err));
  EXPECT_EQ(selected, &list[0]);
  EXPECT_GT(child, 0);
  EXPECT_EQ(write(fds[1], "image", 5), 5);
  // Gives the script's cat its end of input. Without this the child would wait for more, and Reap
  // below would have no finished child to collect.
  close(fds[1]);
  // Zero-filled, so the five bytes read into it are NUL-terminated for the string comparison.
  char back[16] = {};
  EXPECT_EQ(read(fds[0], back, sizeof(back)), 5);
  EXPECT_EQ(std::string(back), "image");
  close(fds[0]);
  EXPECT(base::elfcore_internal::Reap(child));
  EXPECT_EQ(access("ran", F_OK), 0);
  REQUIRE_EQ(chdir(cwd), 0);
}

// Anonymous pages whose contents the case chooses.
struct Pages {
  // Fresh anonymous pages read as zeros, so a case writes only the bytes it needs to differ. The
  // object owns the mapping and unmaps it at the end of its life, so it must not be copied.
  explicit Pages(size_t n) : count(n) {
    base = static_cast<char*>(
        mmap(nullptr, n * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Pages() { munmap(base, count * kPage); }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(base); }
  uintptr_t end() const { return start() + count * kPage; }
  char* base;
  size_t count;
};

// The mapping of the program's own file that holds its dynamic section.
bool DynamicMapping(uintptr_t* start, uintptr_t* end, std::string* name) {
  const uintptr_t dynamic = reinterpret_cast<uintptr_t>(_DYNAMIC);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long s, e;
    char perms[5];
    unsigned long offset;
    int name_at = 0;
    // Four stored conversions are the success count, since neither %*s nor %n adds to it. %n
    // records where the file name begins, after the skipped device and inode fields.
    if (sscanf(line.c_str(), "%lx-%lx %4s %lx %*s %*s %n", &s, &e, perms, &offset, &name_at) >= 4 &&
        s <= dynamic && dynamic < e) {
      *start = s;
      *end = e;
      *name = line.substr(static_cast<size_t>(name_at));
      // A writable mapping would be stored whole by another rule and prove nothing about the
      // dynamic section, so it gives false and the caller's REQUIRE fails.
      return perms[1] != 'w';
    }
  }
  return false;
}

// Three pages is the full size of the mapping it is used on below; the filter is asked before any
// rule has shortened the entry.
int DropFilter(const CoreMapping* m) { return m->size == 3 * kPage ? 1 : 0; }

// Each case passes made-up permissions, names and flags for memory that is really mapped, since
// the rules also read the contents through the pipe.
TEST_CASE("The memory-map rules choose which mappings are stored and how much of each") {
  Pages data_late(4);  // zero pages, then data in the third
  // Two whole pages of zeros lie ahead of this byte, so the stored part starts at 2 * kPage and
  // covers the remaining two pages, the byte's own page from its beginning.
  data_late.base[2 * kPage + 5] = 1;
  Pages all_zero(3);
  Pages elf(3);
  // Only the magic, the class and the byte order are looked at, so these few bytes pass for an ELF
  // header.
  memcpy(elf.base, ELFMAG, SELFMAG);
  elf.base[EI_CLASS] = ELFCLASS64;
  elf.base[EI_DATA] = ELFDATA2LSB;
  Pages not_elf(3);
  // One nonzero byte at the very start: no ELF magic, and no leading zero page either.
  not_elf.base[0] = 1;
  uintptr_t dyn_start = 0, dyn_end = 0;
  std::string dyn_name;
  // The dynamic section's case needs a real address, because the rule compares the range with the
  // program's own _DYNAMIC.
  REQUIRE(DynamicMapping(&dyn_start, &dyn_end, &dyn_name));

  struct Case {
    const char* what;
    uintptr_t start;
    uintptr_t end;
    const char* permissions;
    uint64_t offset;
    const char* name;
    const char* vm_flags;
    bool stored;            // gets a table entry (a PT_LOAD header)
    uintptr_t entry_start;  // where it then starts
    size_t size;            // and how many bytes it stores
    bool listed;            // in the NT_FILE table
  };
  const Case cases[] = {
      {"anonymous: leading zero pages skipped", data_late.start(), data_late.end(), "rw-p", 0, "",
       " rd wr mr", true, data_late.start() + 2 * kPage, 2 * kPage, false},
      {"stack: leading zero pages skipped", data_late.start(), data_late.end(), "rw-p", 0,
       "[stack]", " rd wr mr gd", true, data_late.start() + 2 * kPage, 2 * kPage, false},
      {"stack of zero pages only: no segment", all_zero.start(), all_zero.end(), "rw-p", 0,
       "[stack]", " rd wr", false, 0, 0, false},
      {"[vvar]: size 0", all_zero.start(), all_zero.end(), "r--p", 0, "[vvar]", " rd", true,
       all_zero.start(), 0, false},
      {"[vvar_vclock]: size 0", all_zero.start(), all_zero.end(), "r--p", 0, "[vvar_vclock]", " rd",
       true, all_zero.start(), 0, false},
      {"[vdso]: whole, not listed", all_zero.start(), all_zero.end(), "r-xp", 0, "[vdso]",
       " rd ex", true, all_zero.start(), 3 * kPage, false},
      {"[heap]: whole, not listed", not_elf.start(), not_elf.end(), "rw-p", 0, "[heap]", " rd wr",
       true, not_elf.start(), 3 * kPage, false},
      {"do-not-dump: listed only", not_elf.start(), not_elf.end(), "rw-p", 0, "/tmp/dd-file",
       " rd wr dd mr", false, 0, 0, true},
      {"device: listed only", not_elf.start(), not_elf.end(), "rw-s", 0, "/dev/zero", " rd wr",
       false, 0, 0, true},
      {"shared-memory file under /dev/shm: whole", not_elf.start(), not_elf.end(), "rw-s", 0,
       "/dev/shm/segment", " rd wr sh", true, not_elf.start(), 3 * kPage, true},
      {"program's data in /dev/shm: whole", not_elf.start(), not_elf.end(), "rw-p", 0,
       "/dev/shm/app/program", " rd wr", true, not_elf.start(), 3 * kPage, true},
      {"program's text in /dev/shm with an ELF header: one page", elf.start(), elf.end(), "r-xp",
       0, "/dev/shm/app/program", " rd ex", true, elf.start(), kPage, true},
      {"unreadable: listed only", not_elf.start(), not_elf.end(), "---p", 0, "/lib/x.so", "", false,
       0, 0, true},
      {"executable file mapping with an ELF header: one page", elf.start(), elf.end(), "r-xp", 0,
       "/lib/x.so", " rd ex", true, elf.start(), kPage, true},
      {"executable file mapping without one: size 0", not_elf.start(), not_elf.end(), "r-xp", 0,
       "/lib/x.so", " rd ex", true, not_elf.start(), 0, true},
      {"read-only file mapping with an ELF header: one page", elf.start(), elf.end(), "r--p", 0,
       "/lib/x.so", " rd", true, elf.start(), kPage, true},
      {"read-only file mapping without one: size 0", not_elf.start(), not_elf.end(), "r--p", 0,
       "/lib/x.so", " rd", true, not_elf.start(), 0, true},
      {"read-only file mapping past the file's start: size 0", elf.start(), elf.end(), "r--p",
       kPage, "/lib/x.so", " rd", true, elf.start(), 0, true},
      {"the dynamic section's mapping: whole", dyn_start, dyn_end, "r--p", 0, dyn_name.c_str(),
       " rd", true, dyn_start, dyn_end - dyn_start, true},
      {"writable file mapping: whole", not_elf.start(), not_elf.end(), "rw-p", 0, "/lib/x.so",
       " rd wr", true, not_elf.start(), 3 * kPage, true},
      {"read-only anonymous: whole", all_zero.start(), all_zero.end(), "r--p", 0, "", " rd", true,
       all_zero.start(), 3 * kPage, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // A new builder for each case, so a table holds at most one entry and index 0 is the case's
    // own.
    MappingBuilder b;
    REQUIRE_EQ(pipe(b.loopback), 0);
    EXPECT(base::elfcore_internal::MappingBuilderSmapsVisitor(c.start, c.end, c.permissions,
                                                              c.offset, c.name, c.vm_flags, &b));
    // A REQUIRE, because entry 0 is read next and must not be touched in an empty table.
    REQUIRE_EQ(b.mappings.count, c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(b.mappings.entries[0].start, c.entry_start);
      EXPECT_EQ(b.mappings.entries[0].end, c.end);
      EXPECT_EQ(b.mappings.entries[0].size, c.size);
      // The file offset moves with the start: skipping two zero pages raises both by 0x2000.
      EXPECT_EQ(b.mappings.entries[0].offset, c.offset + (c.entry_start - c.start));
    }
    REQUIRE_EQ(b.files.count, c.listed ? 1u : 0u);
    if (c.listed) {
      // The file table keeps the range as the kernel lists it, even where the stored part is
      // shorter or absent.
      EXPECT_EQ(b.files.entries[0].start, c.start);
      EXPECT_EQ(b.files.entries[0].end, c.end);
      EXPECT_EQ(std::string(b.strings.entries), c.name);
    }
    base::elfcore_internal::FreeMappingTables(&b);
    close(b.loopback[0]);
    close(b.loopback[1]);
  }

  // The caller's filter drops mappings it answers nonzero for.
  MappingBuilder b;
  b.filter = DropFilter;
  REQUIRE_EQ(pipe(b.loopback), 0);
  EXPECT(base::elfcore_internal::MappingBuilderSmapsVisitor(not_elf.start(), not_elf.end(), "rw-p",
                                                            0, "/lib/x.so", " rd wr", &b));
  EXPECT_EQ(b.mappings.count, 0u);
  // The file is recorded before the filter is asked, so a dropped mapping is still listed.
  EXPECT_EQ(b.files.count, 1u);
  base::elfcore_internal::FreeMappingTables(&b);
  close(b.loopback[0]);
  close(b.loopback[1]);
}

TEST_CASE("The memory-map table of the running process lists its mappings") {
  Pages marked(2);
  // Marks the second page only, so the first may be skipped as zeros while the second must be
  // stored.
  marked.base[kPage] = 7;
  MappingBuilder b;
  REQUIRE_EQ(pipe(b.loopback), 0);
  REQUIRE(base::elfcore_internal::BuildMappingTables(&b));
  bool found = false;
  for (size_t i = 0; i < b.mappings.count; ++i) {
    const CoreMapping& m = b.mappings.entries[i];
    // Looks for the entry that holds the marked page rather than for an exact start: the kernel
    // may merge the pages with a neighbouring mapping, and leading zero pages move the start.
    if (m.start <= marked.start() + kPage && marked.start() + kPage < m.end) {
      // The stored bytes, not just the address range, have to reach the end of the marked pages.
      found = m.start + m.size >= marked.end();
    }
  }
  EXPECT(found);
  // Each name is NUL-terminated, one per NT_FILE entry.
  size_t names = 0;
  // Each comparison adds 0 or 1, so this counts the terminators in the string table.
  for (size_t i = 0; i < b.strings.count; ++i) names += b.strings.entries[i] == '\0';
  EXPECT_EQ(names, b.files.count);
  EXPECT_GT(b.files.count, 3u);
  base::elfcore_internal::FreeMappingTables(&b);
  close(b.loopback[0]);
  close(b.loopback[1]);
}

// A readable entry at file offset 0 that stores its whole range, with `shared` as 0 or 1.
CoreMapping Mapping(uintptr_t start, size_t size, uint32_t shared) {
  return CoreMapping{start, start + size, 0, 4, shared, size};
}

TEST_CASE("Prioritisation puts the dumping thread's stack first, then the vDSO, then stacks") {
  std::vector<CoreMapping> table = {Mapping(0x1000, 0x1000, 0), Mapping(0x5000, 0x1000, 0),
                                    Mapping(0x9000, 0x1000, 0), Mapping(0xd000, 0x1000, 0),
                                    Mapping(0x20000, 0x1000, 0)};
  user_regs_struct regs[2] = {};
  // Lies inside 0xd000-0xe000; a stack pointer is matched by the mapping that holds it, not by a
  // start address.
  regs[0].rsp = 0xd800;  // a listed thread
  regs[1].rsp = 0x9100;  // the thread that asked
  base::elfcore_internal::PriorityInputs in;
  in.caller_sp = regs[1].rsp;
  in.vdso = 0x20000;
  in.thread_regs = regs;
  in.thread_count = 2;
  // Swaps put 0x9000 first, where it trades places with 0x1000, then 0x20000 with 0x5000, then
  // 0xd000 with 0x1000. The second thread's stack is the caller's and already placed, so it does
  // not count twice. This leaves 0x1000 and 0x5000 at the end.
  const size_t placed = base::elfcore_internal::PrioritizeMappings(table.data(), table.size(), in);
  std::vector<uintptr_t> order;
  for (const CoreMapping& m : table) order.push_back(m.start);
  // With the allocator in the program, the mappings it does not call possibly cold come next:
  // here the two others.
  EXPECT_EQ(placed, &PCMalloc_Internal_PossiblyCold != nullptr ? 5u : 3u);
  EXPECT_EQ(order, (std::vector<uintptr_t>{0x9000, 0x20000, 0xd000, 0x1000, 0x5000}));
}

TEST_CASE("Trimming cuts the largest shared mapping first, then private ones") {
  struct Case {
    // A limit equal to the total of 1100 cuts nothing; cutting starts only above it.
    size_t max_length;
    bool trimmed;
    // For 700 the excess is 400: the 300 goes to 0 and the 200 gives up the other 100. For 100 the
    // excess is 1000: the shared entries yield 600 and the private one the last 400.
    std::vector<size_t> sizes;
  };
  // Sizes 100 (shared), 300 (shared), 500 (private), 200 (shared): 1100 in all.
  const Case cases[] = {
      {2000, false, {100, 300, 500, 200}}, {1100, false, {100, 300, 500, 200}},
      {900, true, {100, 100, 500, 200}},   {700, true, {100, 0, 500, 100}},
      {100, true, {0, 0, 100, 0}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.max_length);
    std::vector<CoreMapping> table = {Mapping(0x1000, 100, 1), Mapping(0x2000, 300, 1),
                                      Mapping(0x3000, 500, 0), Mapping(0x4000, 200, 1)};
    EXPECT_EQ(base::elfcore_internal::TrimMappings(table.data(), table.size(), 0, c.max_length),
              c.trimmed);
    std::vector<size_t> sizes;
    for (const CoreMapping& m : table) sizes.push_back(m.size);
    EXPECT_EQ(sizes, c.sizes);
  }
  // Entries ahead of the trimmable ones are kept whole.
  std::vector<CoreMapping> table = {Mapping(0x1000, 800, 1), Mapping(0x2000, 300, 1)};
  // Only the 300 counts against the limit of 100, so 200 is cut from it; the larger shared entry
  // ahead is out of reach.
  EXPECT(base::elfcore_internal::TrimMappings(table.data(), table.size(), 1, 100));
  EXPECT_EQ(table[0].size, 800u);
  EXPECT_EQ(table[1].size, 100u);
}

TEST_CASE("Thread records take their signals and times from the stat file, in clock ticks") {
  // Fields 14 to 17 (times) and 31, 32 (pending and blocked signals); a command name with
  // spaces and a ")" of its own.
  const char stat[] =
      "4242 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 250 1 0 99 20 0 1 0 100 200 300 400 500 600 700 "
      "800 900 65536 16384 0 0 0 17 3 0 0\n";
  // The command name must be taken to end at the last ")": stopping at an earlier one would shift
  // every field after it.
  base::elfcore_internal::ThreadRecord record = {};
  // At 100 ticks a second, 250 ticks are 2 seconds and 500000 microseconds, and 99 ticks are
  // 990000 microseconds.
  REQUIRE(base::elfcore_internal::ThreadRecordFromStat(stat, 100, &record));
  EXPECT_EQ(record.pr_utime.seconds, 2);
  EXPECT_EQ(record.pr_utime.microseconds, 500000);
  EXPECT_EQ(record.pr_stime.seconds, 0);
  EXPECT_EQ(record.pr_stime.microseconds, 10000);
  EXPECT_EQ(record.pr_cutime.seconds, 0);
  EXPECT_EQ(record.pr_cutime.microseconds, 0);
  EXPECT_EQ(record.pr_cstime.seconds, 0);
  EXPECT_EQ(record.pr_cstime.microseconds, 990000);
  EXPECT_EQ(record.pr_sigpend, 65536u);
  EXPECT_EQ(record.pr_sighold, 16384u);
  // At 1000 ticks a second, 250 ticks are a quarter second.
  REQUIRE(base::elfcore_internal::ThreadRecordFromStat(stat, 1000, &record));
  EXPECT_EQ(record.pr_utime.seconds, 0);
  EXPECT_EQ(record.pr_utime.microseconds, 250000);
  // A line that ends before the fields needed is refused, not filled in with zeros.
  EXPECT_FALSE(base::elfcore_internal::ThreadRecordFromStat("4242 (a) S 1 2 3\n", 100, &record));
}

}  // namespace
