#include "util/os/core/image_info.h"

#include <elf.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_data.h"
#include "base/commandlineflags.h"
#include "base/stack_trace_dump.h"
#include "base/vornel_initializer.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/log/check.h"
#include "core/log/log.h"

VORNEL_DEFINE_bool(util_os_core_image_info_use_realpath, true,
                   "Call realpath on all images loaded into the process, not just the main "
                   "executable.");

namespace util_os_core {
namespace {

// What the saved command line answers before start-up saved it.
constexpr char kUnknownArgv0[] = "UNKNOWN";
constexpr char kEmptyTrace[] = "empty stack trace requested";
// The symbolization service's address opens every link: none, so that the service that reads
// the link resolves it against its own.
constexpr char kSymbolizeBase[] = "";
constexpr char kTracePath[] = "/r/?trace=";
constexpr char kMapKey[] = "&map=";
constexpr size_t kPieceBytes = 100;
constexpr char kGnuNoteName[] = "GNU";  // with its NUL: 4 bytes
constexpr uint32_t kGnuNoteNameBytes = sizeof(kGnuNoteName);
constexpr uint64_t kNoteAlignment = 4;
constexpr char kHexDigits[] = "0123456789abcdef";

// Published once, complete, by the module initialiser; signal handlers read it.
std::atomic<const InitialLinkerBuildId* const*> initial_linker_build_ids{nullptr};

// One piece of a link, formatted on the stack and cut at kPieceBytes - 1 characters.
class Piece {
 public:
  Piece& Add(const char* text) {
    while (*text != '\0' && length_ + 1 < kPieceBytes) buf_[length_++] = *text++;
    buf_[length_] = '\0';
    return *this;
  }
  // Lower-case hexadecimal without a prefix.
  Piece& AddHex(uint64_t value) {
    char digits[17];
    int n = 0;
    do {
      digits[n++] = kHexDigits[value & 0xf];
      value >>= 4;
    } while (value != 0);
    char text[17];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return Add(text);
  }
  void WriteTo(UrlWriter* writer, void* arg) const { writer(buf_, arg); }

 private:
  char buf_[kPieceBytes] = {};
  size_t length_ = 0;
};

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

const ElfW(Phdr)* FirstLoadSegment(const ElfW(Phdr)* phdrs, int phnum) {
  for (int i = 0; i < phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_flags != 0) return &phdrs[i];
  }
  return nullptr;
}

internal::ElfSegmentInfo SegmentInfo(const ElfW(Phdr)& phdr) {
  return {phdr.p_vaddr, phdr.p_memsz, phdr.p_offset, phdr.p_align};
}

// The soname of an image the loader gives no name, from its dynamic section.
const char* Soname(const dl_phdr_info& image) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < image.dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = image.dlpi_phdr[i];
    if (phdr.p_type == PT_DYNAMIC && phdr.p_flags != 0) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(image.dlpi_addr + phdr.p_vaddr);
      break;
    }
  }
  const char* name = nullptr;
  if (dynamic != nullptr) {
    const ElfW(Dyn)* dt_strtab = nullptr;
    const ElfW(Dyn)* dt_strsz = nullptr;
    const ElfW(Dyn)* dt_soname = nullptr;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_STRTAB) dt_strtab = d;
      if (d->d_tag == DT_STRSZ) dt_strsz = d;
      if (d->d_tag == DT_SONAME) dt_soname = d;
    }
    CHECK(dt_strtab != static_cast<ElfW(Dyn) *>(nullptr));
    CHECK(dt_strsz != static_cast<ElfW(Dyn) *>(nullptr));
    if (dt_soname != nullptr) {
      CHECK(dt_soname->d_un.d_val < dt_strsz->d_un.d_val);
      // The loader relocates the string table's address in a writable dynamic section; one it
      // could not write still holds the unrelocated value.
      ElfW(Addr) strtab = dt_strtab->d_un.d_ptr;
      if (strtab != 0 && strtab < image.dlpi_addr) strtab += image.dlpi_addr;
      if (strtab != 0) name = reinterpret_cast<const char*>(strtab + dt_soname->d_un.d_val);
    }
  }
  CHECK(name != static_cast<const char *>(nullptr));
  return name;
}

std::string RealPathOr(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The executable's path: argv[0] resolved or, where that names nothing any more (the program's file
// removed or its directory renamed since it started), the kernel's name of the file it runs
// ("PATH (deleted)" once removed). On a file system unmounted lazily the kernel's name is relative
// to that file system's root and leads elsewhere or nowhere: argv[0] is kept then.
std::string ProgramPath(const char* argv0) {
  char resolved[PATH_MAX];
  if (realpath(argv0, resolved) != nullptr) return resolved;
  const ssize_t length = readlink("/proc/self/exe", resolved, sizeof(resolved));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(resolved)) return argv0;
  const std::string kernel_name(resolved, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (kernel_name.size() > kDeleted.size() &&
      kernel_name.compare(kernel_name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return kernel_name;
  }
  struct stat named, running;
  if (stat(kernel_name.c_str(), &named) == 0 && stat("/proc/self/exe", &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return kernel_name;
  }
  return argv0;
}

struct ListState {
  std::vector<ImageInfo>* images;
  int recorded = 0;  // by this listing
};

int AddImage(dl_phdr_info* image, size_t, void* data) {
  ListState* state = static_cast<ListState*>(data);
  if (image->dlpi_phdr == nullptr && image->dlpi_phnum == 0) return 0;
  const ElfW(Phdr)* pt_load = FirstLoadSegment(image->dlpi_phdr, image->dlpi_phnum);
  CHECK(pt_load != static_cast<ElfW(Phdr) *>(nullptr)) << "Missing PT_LOAD segment";

  ImageInfo info;
  const char* loader_name = image->dlpi_name != nullptr ? image->dlpi_name : "";
  info.build_id =
      internal::GetBuildId(loader_name, image->dlpi_addr, image->dlpi_phdr, image->dlpi_phnum);
  info.load_address = image->dlpi_addr + pt_load->p_vaddr;
  info.load_size = pt_load->p_memsz;
  info.load_offset = pt_load->p_offset;
  info.first_load_segment = SegmentInfo(*pt_load);
  if ((pt_load->p_flags & PF_X) != 0) {
    info.executable_segment = info.first_load_segment;
  } else {
    for (int i = 0; i < image->dlpi_phnum; ++i) {
      const ElfW(Phdr)& phdr = image->dlpi_phdr[i];
      if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_X) != 0) {
        info.executable_segment = SegmentInfo(phdr);
        break;
      }
    }
  }

  bool resolved = false;
  if (loader_name[0] != '\0') {
    info.path = loader_name;
  } else if (state->recorded == 0) {
    // The executable: whatever the flag says, its path is resolved (once: a resolved path
    // resolves to itself).
    const char* argv0 = base::GetArgv0();
    if (argv0 != nullptr && strcmp(argv0, kUnknownArgv0) != 0) {
      info.path = ProgramPath(argv0);
      resolved = true;
    }
  } else {
    info.path = Soname(*image);
  }
  if (FLAGS_util_os_core_image_info_use_realpath && !resolved && !info.path.empty()) {
    info.path = RealPathOr(info.path);
  }
  ++state->recorded;
  state->images->push_back(std::move(info));
  return 0;
}

// Appends the build ids of one note segment. Reads nothing outside the segment: a note that would
// reach beyond it ends the walk as corrupt.
void ReadBuildIds(const char* image_name, ElfW(Addr) load_bias, const ElfW(Phdr)& note,
                  std::vector<std::string>* build_ids) {
  if (note.p_filesz != note.p_memsz) {
    LOG(ERROR) << "Corrupt NOTE segment in " << image_name << ": filesz: " << note.p_filesz
               << " memsz: " << note.p_memsz;
    return;
  }
  const char* const segment = reinterpret_cast<const char*>(load_bias + note.p_vaddr);
  const uint64_t segment_size = note.p_filesz;
  uint64_t offset = 0;
  // A note header needs 12 bytes; fewer left over are padding.
  while (segment_size - offset >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) header;
    memcpy(&header, segment + offset, sizeof(header));
    const uint64_t name_size = RoundUp(header.n_namesz, kNoteAlignment);
    const uint64_t desc_size = RoundUp(header.n_descsz, kNoteAlignment);
    const uint64_t body = offset + sizeof(header);
    if (name_size >= note.p_memsz || desc_size >= note.p_memsz ||
        name_size + desc_size > segment_size - body) {
      LOG(ERROR) << "Corrupt note in " << image_name << " at offset " << offset
                 << " type: " << header.n_type << " namesz: " << header.n_namesz
                 << " descsz: " << header.n_descsz;
      return;
    }
    const char* name = segment + body;
    if (header.n_namesz == kGnuNoteNameBytes && header.n_type == NT_GNU_BUILD_ID &&
        memcmp(name, kGnuNoteName, kGnuNoteNameBytes) == 0) {
      const unsigned char* desc = reinterpret_cast<const unsigned char*>(name + name_size);
      std::string hex;
      for (uint32_t i = 0; i < header.n_descsz; ++i) {
        hex += kHexDigits[desc[i] >> 4];
        hex += kHexDigits[desc[i] & 0xf];
      }
      build_ids->push_back(std::move(hex));
    }
    offset = body + name_size + desc_size;
  }
}

void DumpSymbolizeURLWithNewline(void* const stack[], int depth,
                                 core::debugging_internal::OutputWriter* writer,
                                 void* writer_arg) {
  DumpSymbolizeURL(stack, depth, writer, writer_arg);
  writer(" \n", writer_arg);
}

// The segment a link names for an image: the one that holds its code. Images are linked with the
// code in a segment of its own after the headers, so the first loadable segment holds none.
const internal::ElfSegmentInfo& LinkSegment(const ImageInfo& image) {
  return image.executable_segment.memsz != 0 ? image.executable_segment
                                             : image.first_load_segment;
}

void InitImageInfo() {
  if (getenv("TEST_TMPDIR") == nullptr && BuildData::TimestampAsInt() != 0) {
    core::debugging_internal::RegisterDebugStackTraceHook(&DumpSymbolizeURLWithNewline);
  }
  std::vector<ImageInfo> images;
  GetImageInfo(&images);
  auto** list = new InitialLinkerBuildId*[images.size() + 1];
  for (size_t i = 0; i < images.size(); ++i) {
    const ImageInfo& image = images[i];
    const SegmentMapping text = GetSegmentMapping(image, LinkSegment(image));
    list[i] = new InitialLinkerBuildId{strdup(image.path.c_str()), strdup(image.build_id.c_str()),
                                       text.start, text.size, text.file_offset};
  }
  list[images.size()] = nullptr;
  initial_linker_build_ids.store(list, std::memory_order_release);
}

}  // namespace

namespace internal {

std::string GetBuildId(const char* image_name, ElfW(Addr) load_bias, const ElfW(Phdr)* phdrs,
                       int phnum) {
  std::vector<std::string> build_ids;
  for (int i = 0; i < phnum; ++i) {
    if (phdrs[i].p_type == PT_NOTE && phdrs[i].p_flags != 0) {
      ReadBuildIds(image_name, load_bias, phdrs[i], &build_ids);
    }
  }
  if (build_ids.size() == 1) return build_ids[0];
  if (build_ids.size() > 1) {
    std::string all;
    for (const std::string& id : build_ids) all += (all.empty() ? "" : ", ") + id;
    LOG(ERROR) << "Ignoring multiple GNU_BUILD_ID notes in " << image_name << ": " << all;
  }
  return "";
}

void DumpSymbolizeURLForList(const InitialLinkerBuildId* const* list, const void* const* pcs,
                             int32_t depth, UrlWriter* writer, void* arg) {
  Piece().Add(kSymbolizeBase).Add(kTracePath).WriteTo(writer, arg);
  for (int32_t i = 0; i < depth; ++i) {
    uint64_t pc = reinterpret_cast<uintptr_t>(pcs[i]);
    // Return addresses: the call lies one byte before (not so for the first, the interrupted pc).
    if (i > 0 && pc != 0) --pc;
    Piece().AddHex(pc).Add(i + 1 < depth ? "," : "").WriteTo(writer, arg);
  }
  Piece().Add(kMapKey).WriteTo(writer, arg);
  if (list == nullptr || depth <= 0) return;
  bool first = true;
  for (const InitialLinkerBuildId* const* entry = list; *entry != nullptr; ++entry) {
    const InitialLinkerBuildId& image = **entry;
    bool holds = false;
    for (int32_t i = 0; i < depth && !holds; ++i) {
      const uint64_t pc = reinterpret_cast<uintptr_t>(pcs[i]);
      holds = pc >= image.start && pc - image.start < image.size;
    }
    if (!holds) continue;
    Piece()
        .Add(first ? "" : ",")
        .Add(image.build_id)
        .Add(":")
        .AddHex(image.start)
        .Add("-")
        .AddHex(image.start + image.size)
        .WriteTo(writer, arg);
    if (image.offset != 0) Piece().Add("@").AddHex(image.offset).WriteTo(writer, arg);
    first = false;
  }
}

}  // namespace internal

bool GetImageInfo(std::vector<ImageInfo>* images) {
  ListState state{images};
  dl_iterate_phdr(&AddImage, &state);
  return true;
}

SegmentMapping GetSegmentMapping(const ImageInfo& image,
                                 const internal::ElfSegmentInfo& segment) {
  const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t load_bias = image.load_address - image.first_load_segment.vaddr;
  // An alignment of 0 means none, as 1 does.
  const uint64_t align_mask = segment.align == 0 ? 0 : segment.align - 1;
  SegmentMapping mapping;
  mapping.start = load_bias + (segment.vaddr & ~align_mask);
  mapping.size = RoundUp((segment.vaddr & align_mask) + segment.memsz, page_size);
  mapping.file_offset = segment.offset & ~align_mask;
  return mapping;
}

std::string GetSymbolizeURL(const void* const* pcs, int32_t depth) {
  if (pcs == nullptr || depth == 0) return kEmptyTrace;
  std::string url;
  DumpSymbolizeURL(pcs, depth, &base::DebugWriteToString, &url);
  return url;
}

void DumpSymbolizeURL(const void* const* pcs, int32_t depth, UrlWriter* writer, void* arg) {
  internal::DumpSymbolizeURLForList(SignalSafeInitialLinkerBuildIDs(), pcs, depth, writer, arg);
}

const InitialLinkerBuildId* const* SignalSafeInitialLinkerBuildIDs() {
  return initial_linker_build_ids.load(std::memory_order_acquire);
}

}  // namespace util_os_core

REGISTER_MODULE_INITIALIZER(util_os_core_image_info_initializer,
                            { util_os_core::InitImageInfo(); });
