/*
 * Checks the image listing, the mapping arithmetic, the build-id reader and the link writer. The
 * live process is compared with what readelf, dladdr and realpath say, while hand-made headers,
 * notes and start-up lists are compared with exact results. Cases that depend on start-up state
 * (argv[0], the published list, the dump hook) run in a fresh process, where the state before the
 * module initialiser can still be seen. The signal-handler check passes its counters in and its
 * text out through globals.
 */
#include "util/os/core/image_info.h"

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/build_data.h"
#include "base/commandlineflags.h"
#include "base/internal/test_temp_dir.h"
#include "base/vornel_initializer.h"
#include "core/debugging/internal/examine_stack.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"

// The object behind REGISTER_MODULE_INITIALIZER in image_info.cc, declared by hand so that the
// start-up case can run it with Require() after checking that nothing is published yet.
extern VornelInitializer vornel_initializer_module_util_os_core_image_info_initializer;

namespace util_os_core {
namespace {

// Fails the case when the path does not resolve, whereas the listing falls back to the unresolved
// path.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  REQUIRE(realpath(path.c_str(), resolved) != nullptr);
  return resolved;
}

// The build id readelf -n shows for a file; empty when it has none.
std::string ReadelfBuildId(const std::string& path) {
  const std::string notes = testing::RunCommand("readelf -n " + path);
  const std::string key = "Build ID: ";
  const size_t at = notes.find(key);
  if (at == std::string::npos) return "";
  // Takes the text from behind the 10-character key to the end of its line. Without a newline the
  // count becomes huge and substr stops at the end of the text.
  return notes.substr(at + key.size(), notes.find('\n', at) - at - key.size());
}

// Paths are compared as plain text, so the caller passes the form the listing yields: resolved
// while the realpath flag is on, the loader's own name while it is off. The first match wins; -1
// means none.
int IndexOf(const std::vector<ImageInfo>& images, const std::string& path) {
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].path == path) return static_cast<int>(i);
  }
  return -1;
}

// A small shared library with a build id, built in `dir`.
std::string BuildLibrary(const std::string& dir) {
  // The build id is asked of the linker explicitly, so that it does not depend on the compiler's
  // defaults. The relative link liblink.so gives the same file a second name for the symbolic-link
  // case.
  testing::RunCommand("cd " + dir +
                      " && echo 'int image_info_probe(void) { return 42; }' > probe.c" +
                      " && gcc -shared -fPIC -Wl,--build-id -o libprobe.so probe.c" +
                      " && ln -s libprobe.so liblink.so");
  return dir + "/libprobe.so";
}

// Sets the flag for one scope and puts the former value back at its end, so that no setting leaks
// into later cases. saved_ is initialised before the constructor's body overwrites the flag.
class ScopedRealpathFlag {
 public:
  explicit ScopedRealpathFlag(bool value) : saved_(FLAGS_util_os_core_image_info_use_realpath) {
    FLAGS_util_os_core_image_info_use_realpath = value;
  }
  ~ScopedRealpathFlag() { FLAGS_util_os_core_image_info_use_realpath = saved_; }

 private:
  const bool saved_;
};

TEST_CASE("Images: the program first, then libc and the JVM library with readelf's build ids") {
  void* jvm = dlopen(testing::TestJvmLibraryPath(), RTLD_NOW | RTLD_LOCAL);
  CAPTURE(dlerror());
  REQUIRE(jvm != nullptr);  // kept loaded
  std::vector<ImageInfo> images;
  EXPECT(GetImageInfo(&images));
  REQUIRE_GT(images.size(), 3u);

  // The program: its text holds this function.
  const uint64_t here = reinterpret_cast<uintptr_t>(&ReadelfBuildId);
  const ImageInfo& program = images[0];
  const SegmentMapping text = GetSegmentMapping(program, program.executable_segment);
  EXPECT_LE(text.start, here);
  EXPECT_LT(here, text.start + text.size);
  // The link is resolved in this process first: inside readelf, /proc/self would mean readelf
  // itself.
  EXPECT_EQ(program.build_id, ReadelfBuildId(RealPath("/proc/self/exe")));

  const int libc = IndexOf(images, RealPath("/lib/x86_64-linux-gnu/libc.so.6"));
  const int libjvm = IndexOf(images, RealPath(testing::TestJvmLibraryPath()));
  // Above 0 rules out both a missing image (-1) and the program's own place. The JVM library
  // follows libc because the loader appends what dlopen brings in.
  REQUIRE_GT(libc, 0);
  REQUIRE_GT(libjvm, libc);
  for (int i : {libc, libjvm}) {
    const ImageInfo& image = images[i];
    CAPTURE(image.path);
    EXPECT_EQ(image.build_id, ReadelfBuildId(image.path));
    EXPECT_NE(image.build_id, "");
    // Libraries begin with a read-only segment at offset 0; the text is a later one.
    EXPECT_EQ(image.load_offset, 0u);
    EXPECT_EQ(image.first_load_segment.vaddr, 0u);
    EXPECT_NE(image.executable_segment.vaddr, 0u);
    EXPECT_EQ(image.load_size, image.first_load_segment.memsz);
  }
  // The JVM library's text maps where dladdr finds its exported function.
  void* create = dlsym(jvm, "JNI_CreateJavaVM");
  REQUIRE(create != nullptr);
  const SegmentMapping jvm_text = GetSegmentMapping(images[libjvm], images[libjvm].executable_segment);
  EXPECT_LE(jvm_text.start, reinterpret_cast<uintptr_t>(create));
  EXPECT_LT(reinterpret_cast<uintptr_t>(create), jvm_text.start + jvm_text.size);
  Dl_info info;
  REQUIRE(dladdr(create, &info) != 0);
  // dladdr reports the image's base, which equals load_address only because the first segment's
  // p_vaddr is 0, as checked above.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.dli_fbase), images[libjvm].load_address);
}

// The listing appends, and each call counts its own entries from 0. Were the vector's size used to
// spot the program instead, entry n of the second listing would be taken for a nameless library
// and its soname looked up.
TEST_CASE("Images listed twice into one vector appear twice") {
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  const size_t n = images.size();
  GetImageInfo(&images);
  REQUIRE_EQ(images.size(), 2 * n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(images[i].path, images[n + i].path);
    EXPECT_EQ(images[i].load_address, images[n + i].load_address);
  }
}

TEST_CASE("A library opened through a symbolic link keeps the link's path unless resolved") {
  base_internal_testing::TestTempDir temp;
  const std::string target = BuildLibrary(temp.path());
  const std::string link = temp.path() + "/liblink.so";
  // The loader keeps the name a library was opened by, here the link, and the listing starts from
  // that name.
  void* handle = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
  CAPTURE(dlerror());
  REQUIRE(handle != nullptr);
  struct Case {
    bool use_realpath;
    std::string expected;
  };
  // The library stays loaded and only the flag changes between the turns. The target is resolved
  // as well, since the temporary directory may itself lie behind a link.
  for (const Case& c : {Case{false, link}, Case{true, RealPath(target)}}) {
    CAPTURE(c.use_realpath);
    ScopedRealpathFlag flag(c.use_realpath);
    std::vector<ImageInfo> images;
    GetImageInfo(&images);
    const int i = IndexOf(images, c.expected);
    REQUIRE_GE(i, 0);
    EXPECT_EQ(images[i].build_id, ReadelfBuildId(target));
  }
  dlclose(handle);
}

TEST_CASE("The program's path comes from argv[0], resolved whatever the flag (fresh process)") {
  // The outer run starts this same case by name in a new process and judges only that process's
  // result, so the string must equal the case's title.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "The program's path comes from argv[0], resolved whatever the flag (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  // Before start-up saved argv[0] the program's path is not known.
  {
    // An argv[0] that reads as null or "UNKNOWN" leaves the path empty, and an empty path is not
    // handed to realpath. This check has to come before ResetArgv below.
    std::vector<ImageInfo> images;
    GetImageInfo(&images);
    EXPECT_EQ(images[0].path, "");
  }
  base_internal_testing::TestTempDir temp;
  const std::string program = RealPath("/proc/self/exe");
  const std::string link = temp.path() + "/program-link";
  REQUIRE_EQ(symlink(program.c_str(), link.c_str()), 0);
  char* argv[] = {const_cast<char*>(link.c_str()), nullptr};
  base::ResetArgv(1, argv);
  // The flag makes no difference here: ProgramPath has already resolved the link, and the listing
  // then skips its own realpath step.
  for (bool use_realpath : {false, true}) {
    CAPTURE(use_realpath);
    ScopedRealpathFlag flag(use_realpath);
    std::vector<ImageInfo> images;
    GetImageInfo(&images);
    EXPECT_EQ(images[0].path, program);
  }
}

// An argv[0] that names nothing any more (its directory renamed, a relative name from another
// directory) gives the kernel's name of the file that runs.
FRESH_PROCESS_TEST_CASE(ArgvNamingNothing,
                        "An argv[0] that names nothing gives the kernel's name of the program") {
  base_internal_testing::TestTempDir temp;
  // The directory "gone" is never made, so realpath fails. The kernel's name is accepted because
  // stat finds the same device and inode there as for the running file.
  const std::string gone = temp.path() + "/gone/program";
  char* argv[] = {const_cast<char*>(gone.c_str()), nullptr};
  base::ResetArgv(1, argv);
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  EXPECT_EQ(images[0].path, RealPath("/proc/self/exe"));
}

// The case below runs in a copy of this binary that removes its own file first.
constexpr char kRemovedCopyVariable[] = "IMAGE_INFO_TEST_REMOVED_COPY";

// Without the variable this is the outer run, which copies the binary and starts the copy on this
// case with the variable set to the copy's path. With it, the copy deletes its own file and looks
// at the name it gets.
TEST_CASE("A program whose file was removed is named as the kernel names it, \"PATH (deleted)\"") {
  const char* copy = getenv(kRemovedCopyVariable);
  if (copy == nullptr) {
    base_internal_testing::TestTempDir temp;
    const std::string path = temp.path() + "/program";
    // The process number is spelled out because /proc/self would mean cp in the command that is
    // run.
    testing::RunCommand("cp /proc/" + std::to_string(getpid()) + "/exe '" + path + "'");
    // The trailing star spares the filter the quotes and the comma in the title. With "|| true"
    // the command succeeds whatever the copy returns, so the verdict rests on the summary line in
    // the report.
    const std::string report = testing::RunCommand(
        std::string(kRemovedCopyVariable) + "='" + path + "' '" + path +
        "' --no-version --test-case='A program whose file was removed*' 2>&1 || true");
    CAPTURE(report);
    EXPECT(report.find("1 passed | 0 failed") != std::string::npos);
    return;
  }
  // From here realpath fails on the copy's path and the kernel's name ends in " (deleted)".
  // ProgramPath returns such a name before its stat comparison, which would find no file under it.
  REQUIRE_EQ(unlink(copy), 0);
  char* argv[] = {const_cast<char*>(copy), nullptr};
  base::ResetArgv(1, argv);
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  EXPECT_EQ(images[0].path, std::string(copy) + " (deleted)");
}

TEST_CASE("Segment mappings start at the aligned address and cover whole pages") {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The sizes expected below are written for pages of 0x1000 bytes.
  REQUIRE_EQ(page, 0x1000u);
  constexpr uint64_t kBias = 0x7f1200000000;
  ImageInfo image;
  image.first_load_segment = {0x400000, 0x2000, 0, 0x1000};
  // GetSegmentMapping gets the load bias back as load_address less the first segment's vaddr, so
  // the two must differ by exactly kBias.
  image.load_address = kBias + image.first_load_segment.vaddr;
  struct Case {
    internal::ElfSegmentInfo segment;
    SegmentMapping expected;
  };
  // Start and file offset are rounded down to the segment's alignment; the bytes this adds in
  // front count towards the size, which is then rounded up to pages. In the second case 0xf00 +
  // 0x200 = 0x1100 takes two pages. In the fourth, 0x612345 aligned to 0x200000 starts at
  // 0x600000, and 0x12345 + 0x10 = 0x12355 becomes 0x13000.
  const Case cases[] = {
      {{0x401234, 0x100, 0x1234, 0x1000}, {kBias + 0x401000, 0x1000, 0x1000}},
      {{0x401f00, 0x200, 0x1f00, 0x1000}, {kBias + 0x401000, 0x2000, 0x1000}},
      {{0x400000, 0x2000, 0, 0x1000}, {kBias + 0x400000, 0x2000, 0}},
      {{0x612345, 0x10, 0x212345, 0x200000}, {kBias + 0x600000, 0x13000, 0x200000}},
      {{0x401234, 0x100, 0x1234, 0}, {kBias + 0x401234, 0x1000, 0x1234}},  // no alignment
  };
  for (const Case& c : cases) {
    CAPTURE(c.segment.vaddr);
    const SegmentMapping m = GetSegmentMapping(image, c.segment);
    EXPECT_EQ(m.start, c.expected.start);
    EXPECT_EQ(m.size, c.expected.size);
    EXPECT_EQ(m.file_offset, c.expected.file_offset);
  }
}

// Note segments made by hand: each note is its header, the name and the descriptor, padded.
std::string Note(uint32_t type, const std::string& name, const std::string& desc,
                 uint32_t padding = 4, uint32_t namesz = UINT32_MAX, uint32_t descsz = UINT32_MAX) {
  ElfW(Nhdr) header;
  // UINT32_MAX stands for the string's real size. Another value goes into the header as given
  // while the bytes stay as they are, which is how the corrupt notes are made.
  header.n_namesz = namesz != UINT32_MAX ? namesz : static_cast<uint32_t>(name.size());
  header.n_descsz = descsz != UINT32_MAX ? descsz : static_cast<uint32_t>(desc.size());
  header.n_type = type;
  std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
  // Padding the whole length pads each field, since the 12-byte header is itself a multiple of 4.
  // A 4-byte name and a 4-byte descriptor give 12 + 4 + 4 = 20 bytes.
  auto pad = [&] { out.resize((out.size() + padding - 1) / padding * padding, '\0'); };
  out += name;
  pad();
  out += desc;
  pad();
  return out;
}

// The length is explicit because the name's size in a note includes its NUL; from the literal
// alone the string would end after three bytes and no longer match.
const std::string kGnu("GNU\0", 4);
const std::string kId("\x12\x34\xab\xcd", 4);
// Two bytes, padded to four in the note: the reader must print n_descsz bytes, not the padded
// size.
const std::string kOtherId("\x01\x02", 2);

TEST_CASE("Build ids from note segments") {
  struct Segment {
    std::string bytes;
    // Goes into p_align, which the reader does not use: it pads by 4 even in the property segment
    // marked 8.
    uint32_t align = 4;
    int64_t memsz_delta = 0;  // p_memsz - p_filesz
    uint32_t flags = PF_R;
  };
  struct Case {
    const char* what;
    std::vector<Segment> segments;
    std::string expected;
    // The log records expected, each opening with its severity letter; an empty list means that
    // nothing may be logged.
    std::vector<std::string> messages;
  };
  const std::string property = Note(5, kGnu, std::string(16, '\x01'));
  // In the 20-byte note that claims an 8-byte descriptor, 8 bytes follow the header but 4 + 8 = 12
  // are needed. The huge name size is rounded and compared in 64 bits, so it cannot wrap to a
  // small number. Eight trailing bytes are fewer than a 12-byte header and end the walk without a
  // message.
  const std::vector<Case> cases = {
      {"one build id", {{Note(3, kGnu, kId)}}, "1234abcd", {}},
      {"after other notes", {{Note(1, kGnu, "abcd") + Note(3, kGnu, kId)}}, "1234abcd", {}},
      {"a property note's segment comes first", {{property, 8}, {Note(3, kGnu, kId)}},
       "1234abcd", {}},
      {"no note segment", {}, "", {}},
      {"a segment without flags is not read", {{Note(3, kGnu, kId), 4, 0, 0}}, "", {}},
      {"another owner's note of type 3", {{Note(3, std::string("Xen\0", 4), kId)}}, "", {}},
      {"the name without its NUL", {{Note(3, "GNU", kId)}}, "", {}},
      {"two build ids",
       {{Note(3, kGnu, kId) + Note(3, kGnu, kOtherId)}},
       "",
       {"E Ignoring multiple GNU_BUILD_ID notes in img: 1234abcd, 0102"}},
      {"sizes that differ",
       {{Note(3, kGnu, kId), 4, 4}},
       "",
       {"E Corrupt NOTE segment in img: filesz: 20 memsz: 24"}},
      {"a descriptor reaching past the segment",
       {{Note(3, kGnu, kId, 4, UINT32_MAX, 8)}},
       "",
       {"E Corrupt note in img at offset 0 type: 3 namesz: 4 descsz: 8"}},
      {"a huge name size",
       {{Note(1, kGnu, "", 4, 0xfffffff0) + Note(3, kGnu, kId)}},
       "",
       {"E Corrupt note in img at offset 0 type: 1 namesz: 4294967280 descsz: 0"}},
      {"a corrupt note ends only its segment's walk",
       {{Note(1, kGnu, "", 4, 64)}, {Note(3, kGnu, kId)}},
       "1234abcd",
       {"E Corrupt note in img at offset 0 type: 1 namesz: 64 descsz: 0"}},
      {"bytes too few for a note header are left alone",
       {{Note(3, kGnu, kId) + std::string(8, '\0')}},
       "1234abcd",
       {}},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    // Each segment in a heap block of exactly its size, so that a read beyond it is caught.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<ElfW(Phdr)> phdrs;
    // A header of another type comes first, so that GetBuildId has something to pass over even in
    // the case without note segments.
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    phdrs.push_back(load);
    for (const Segment& s : c.segments) {
      blocks.emplace_back(new char[s.bytes.size()]);
      memcpy(blocks.back().get(), s.bytes.data(), s.bytes.size());
      ElfW(Phdr) phdr{};
      phdr.p_type = PT_NOTE;
      phdr.p_flags = s.flags;
      // GetBuildId gets a load bias of 0 below, so p_vaddr has to be the block's real address.
      phdr.p_vaddr = reinterpret_cast<uintptr_t>(blocks.back().get());
      phdr.p_filesz = s.bytes.size();
      // With a positive delta the block is shorter than p_memsz says; the reader must refuse the
      // segment before it reads a note.
      phdr.p_memsz = s.bytes.size() + s.memsz_delta;
      phdr.p_align = s.align;
      phdrs.push_back(phdr);
    }
    // Made anew in each turn, so that a case's messages are compared on their own.
    testing::LogRecords records({"image_info.cc"});
    EXPECT_EQ(internal::GetBuildId("img", 0, phdrs.data(), static_cast<int>(phdrs.size())),
              c.expected);
    EXPECT_EQ(records.Take(), c.messages);
  }
}

// Collects what a link writer is given.
void Append(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

// Builds the null-terminated list and the counter array from plain values; the list points into
// `images`. Without images it passes a null list rather than one holding just the terminator, to
// reach the branch for a start-up list not yet published.
std::string LinkFor(const std::vector<InitialLinkerBuildId>& images,
                    const std::vector<uint64_t>& counters, int32_t depth) {
  std::vector<const InitialLinkerBuildId*> list;
  for (const InitialLinkerBuildId& image : images) list.push_back(&image);
  list.push_back(nullptr);
  std::vector<const void*> pcs;
  for (uint64_t c : counters) pcs.push_back(reinterpret_cast<const void*>(c));
  std::string out;
  internal::DumpSymbolizeURLForList(images.empty() ? nullptr : list.data(), pcs.data(), depth,
                                    &Append, &out);
  return out;
}

TEST_CASE("Symbolization links") {
  const std::string long_id(120, 'f');
  // The addresses are only compared and printed, never read. The first two ranges meet at 0x2000,
  // which shows whether a range's end is excluded.
  const std::vector<InitialLinkerBuildId> images = {
      {"/a", "aa", 0x1000, 0x1000, 0},
      {"/b", "bb", 0x2000, 0x1000, 0x3000},
      {"/c", "cc", 0x9000, 0x10, 0},
      {"/long", long_id.c_str(), 0x20000, 0x10, 0},
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> counters;
    int32_t depth;  // -1: all counters
    std::string expected;
  };
  // The second counter 0x2005 is written as 2004, but the images are chosen by 0x2005 itself. In
  // the half-open case 0x2000 belongs to "bb" alone and 0x1001 brings in "aa". For the long id,
  // separator, id and range form one piece of at most 99 characters, so the 120-character id
  // pushes the range out altogether.
  const Case cases[] = {
      {"later counters less one, null ones not", {0x1000, 0x2005, 0}, -1,
       "/r/?trace=1000,2004,0&map=aa:1000-2000,bb:2000-3000@3000"},
      {"an image holding two counters is written once", {0x1500, 0x1601, 0x1700}, -1,
       "/r/?trace=1500,1600,16ff&map=aa:1000-2000"},
      {"ranges are half-open; counters as passed decide", {0x2000, 0x1001}, -1,
       "/r/?trace=2000,1000&map=aa:1000-2000,bb:2000-3000@3000"},
      {"images in list order", {0x9005, 0x1001}, -1,
       "/r/?trace=9005,1000&map=aa:1000-2000,cc:9000-9010"},
      {"a counter in no image", {0xdead0000}, -1, "/r/?trace=dead0000&map="},
      {"full 64-bit numbers", {0xffffffffffffffff, 0x8000000000000001}, -1,
       "/r/?trace=ffffffffffffffff,8000000000000000&map="},
      {"a piece is cut at 99 characters", {0x20000}, -1,
       "/r/?trace=20000&map=" + long_id.substr(0, 99)},
      {"no counters", {}, 0, "/r/?trace=&map="},
      {"a negative count", {0x1000}, -5, "/r/?trace=&map="},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    // Since -1 means all counters here, the case for a negative count uses -5.
    const int32_t depth = c.depth == -1 ? static_cast<int32_t>(c.counters.size()) : c.depth;
    EXPECT_EQ(LinkFor(images, c.counters, depth), c.expected);
  }
  // Without a start-up list only the trace is written.
  EXPECT_EQ(LinkFor({}, {0x1000, 0x2005}, 2), "/r/?trace=1000,2004&map=");
  const void* pcs[] = {reinterpret_cast<const void*>(0x1000)};
  // Null counters or a depth of 0 give the fixed text before any link is begun, whereas the link
  // writer itself answers a count of 0 with an empty link, as in the table.
  EXPECT_EQ(GetSymbolizeURL(nullptr, 3), "empty stack trace requested");
  EXPECT_EQ(GetSymbolizeURL(pcs, 0), "empty stack trace requested");
}

// What the handler writes, without allocating.
char g_handler_text[4096];
size_t g_handler_length = 0;
// The stack for OnSignal, which receives nothing but the signal number; pointer and depth must be
// set before the signal is raised.
const void* const* g_handler_pcs = nullptr;
int g_handler_depth = 0;

void AppendInHandler(const char* text, void*) {
  const size_t n = strlen(text);
  // A piece that does not fit together with its NUL is dropped whole: after 4090 characters 5 more
  // fit, 6 do not. The NUL is copied too, and the next piece overwrites it.
  if (g_handler_length + n < sizeof(g_handler_text)) {
    memcpy(g_handler_text + g_handler_length, text, n + 1);
    g_handler_length += n;
  }
}

// Takes the same way through the published list as GetSymbolizeURL, so the two texts can be
// compared for equality.
void OnSignal(int) { DumpSymbolizeURL(g_handler_pcs, g_handler_depth, &AppendInHandler, nullptr); }

TEST_CASE("The start-up list names the images, in links made also in a signal handler (fresh process)") {
  if (!testing::InFreshProcess()) {
    const char* outer = getenv("TEST_TMPDIR");
    // Copied because setenv and unsetenv may invalidate what getenv returned; afterwards `outer`
    // only tells whether the variable was set.
    const std::string saved = outer != nullptr ? outer : "";
    // Two child runs, because the initialiser registers the dump hook only where TEST_TMPDIR is
    // not set.
    for (const char* tmpdir : {static_cast<const char*>(nullptr), "/tmp"}) {
      CAPTURE(tmpdir);
      if (tmpdir != nullptr) {
        setenv("TEST_TMPDIR", tmpdir, 1);
      } else {
        unsetenv("TEST_TMPDIR");
      }
      const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
          "The start-up list names the images, in links made also in a signal handler (fresh "
          "process)");
      CAPTURE(r.output);
      EXPECT(testing::PassedInFreshProcess(r));
    }
    if (outer != nullptr) {
      setenv("TEST_TMPDIR", saved.c_str(), 1);
    } else {
      unsetenv("TEST_TMPDIR");
    }
    return;
  }
  EXPECT(SignalSafeInitialLinkerBuildIDs() == nullptr);
  const bool hook_before = core::debugging_internal::GetDebugStackTraceHook() != nullptr;
  EXPECT_FALSE(hook_before);
  // Runs InitImageInfo, which registers the hook if the conditions hold, then builds the list and
  // publishes it complete.
  vornel_initializer_module_util_os_core_image_info_initializer.Require();
  const InitialLinkerBuildId* const* list = SignalSafeInitialLinkerBuildIDs();
  REQUIRE(list != nullptr);

  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  size_t n = 0;
  for (; list[n] != nullptr; ++n) {
    // Keeps images[n] in range should the list be the longer one; a shorter list shows in the
    // comparison of the counts after the loop.
    REQUIRE_LT(n, images.size());
    EXPECT_EQ(std::string(list[n]->path), images[n].path);
    EXPECT_EQ(std::string(list[n]->build_id), images[n].build_id);
    // Where the image's code is mapped.
    const ImageInfo& image = images[n];
    // The same choice as LinkSegment makes: the segment with the code or, for an image without
    // one, its first loadable segment.
    const SegmentMapping text = GetSegmentMapping(
        image, image.executable_segment.memsz != 0 ? image.executable_segment
                                                   : image.first_load_segment);
    EXPECT_EQ(list[n]->start, text.start);
    EXPECT_EQ(list[n]->size, text.size);
    EXPECT_EQ(list[n]->offset, text.file_offset);
  }
  EXPECT_EQ(n, images.size());

  // A counter in the program's code, two in libc's and a null one: the program, then libc once,
  // with the file offset of its code.
  const void* pcs[] = {reinterpret_cast<const void*>(&Append),
                       reinterpret_cast<const void*>(dlsym(RTLD_DEFAULT, "getpid")),
                       reinterpret_cast<const void*>(dlsym(RTLD_DEFAULT, "getppid")), nullptr};
  REQUIRE(pcs[1] != nullptr);
  REQUIRE(pcs[2] != nullptr);
  // The depth of 4 takes in the null counter, which appears in the trace but lies in no image and
  // adds nothing to the map.
  const std::string url = GetSymbolizeURL(pcs, 4);
  const int libc = IndexOf(images, RealPath("/lib/x86_64-linux-gnu/libc.so.6"));
  REQUIRE_GT(libc, 0);
  // Formats an entry with snprintf, independently of the Piece class that writes the link.
  auto entry = [](const InitialLinkerBuildId& image) {
    char text[256];
    snprintf(text, sizeof(text), "%s:%lx-%lx", image.build_id, image.start,
             image.start + image.size);
    std::string out = text;
    if (image.offset != 0) {
      snprintf(text, sizeof(text), "@%lx", image.offset);
      out += text;
    }
    return out;
  };
  const std::string expected_map = "&map=" + entry(*list[0]) + "," + entry(*list[libc]);
  // Makes sure that libc's entry really carries the "@" part, which is left out for an offset of
  // 0.
  EXPECT_NE(list[libc]->offset, 0u);
  EXPECT_EQ(std::string(list[libc]->build_id),
            ReadelfBuildId("/lib/x86_64-linux-gnu/libc.so.6"));
  const size_t map_at = url.find("&map=");
  REQUIRE_NE(map_at, std::string::npos);
  EXPECT_EQ(url.substr(map_at), expected_map);

  g_handler_pcs = pcs;
  g_handler_depth = 4;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  struct sigaction old;
  REQUIRE_EQ(sigaction(SIGUSR1, &action, &old), 0);
  // raise() returns only after the handler has run in this thread, so the buffer is complete when
  // it is compared below.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(std::string(g_handler_text, g_handler_length), url);

  // Stamped builds outside tests end every debug stack dump with the link.
  const bool hooked = getenv("TEST_TMPDIR") == nullptr && BuildData::TimestampAsInt() != 0;
  const core::debugging_internal::DebugStackTraceHook hook =
      core::debugging_internal::GetDebugStackTraceHook();
  EXPECT_EQ(hook != nullptr, hooked);
  if (hook != nullptr) {
    std::string dumped;
    // The same four counters in the type the hook takes, so that its output must be the link from
    // above with its line ending.
    void* const stack[] = {const_cast<void*>(pcs[0]), const_cast<void*>(pcs[1]),
                           const_cast<void*>(pcs[2]), nullptr};
    hook(stack, 4, &Append, &dumped);
    EXPECT_EQ(dumped, url + " \n");
  }
}

}  // namespace
}  // namespace util_os_core
