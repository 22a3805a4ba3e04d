// The three ways of putting a range of the program image onto huge pages.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/program_image_remapper/hugepage_text.h"
#include "base/program_image_remapper/internal/line_reader.h"
#include "base/program_image_remapper/internal/system_paths.h"
#include "core/base/internal/raw_logging.h"

#ifndef MADV_COLLAPSE
// Supplied for system headers that lack the constant. A kernel without the operation rejects the
// call, and TryFileBackedThp handles that like other collapse failures.
#define MADV_COLLAPSE 25
#endif
#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef PR_SET_VMA_ANON_NAME
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace program_image_remapper {
namespace {

namespace pi = program_image_remapper_internal;

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kHugetlbfsMagic = 0x958458F6;
constexpr int kMadviseCollapseAttempts = 3;
constexpr size_t kMaxVmaNameBytes = 255;

// Copies without calling the process's memcpy, which may live in the range being replaced, and
// without the sanitizers' view of the bytes (the range holds other objects' padding).
void CopyBytes(void* dst, const void* src, size_t n) {
  // The three operands are both read and changed by the instruction, and the "memory" clobber
  // keeps the compiler from moving other loads and stores across the copy.
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

// Reads up to size - 1 bytes of `path` into buf, NUL-terminated. The byte count, or -1 with errno
// (open failures) or -2 with errno (read failures).
ssize_t ReadSmallFile(const char* path, char* buf, size_t size) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, and callers log the value left by read.
  const int saved = errno;
  close(fd);
  errno = saved;
  // The two negative results let TryFileBackedThp tell a switch that cannot be opened, logged as a
  // warning, from one that cannot be read.
  if (n < 0) return -2;
  buf[n] = '\0';
  return n;
}

// Whether the bracketed (selected) value of a sysfs switch is `value`.
bool SelectedIs(const char* text, const char* value) {
  // The brackets make the match exact: in "always [madvise] never" the value "madvise" is found,
  // while "always" is present but not selected.
  char bracketed[64];
  snprintf(bracketed, sizeof(bracketed), "[%s]", value);
  return strstr(text, bracketed) != nullptr;
}

bool StatfsIsHugeOrTmp(const char* path) {
  struct statfs fs;
  // A path that cannot be examined counts as neither file system, so the reload goes on.
  if (statfs(path, &fs) != 0) return false;
  return fs.f_type == kTmpfsMagic || static_cast<unsigned long>(fs.f_type) == kHugetlbfsMagic;
}

// Blocks every signal while a writable range is copied and switched.
class SignalBlocker {
 public:
  explicit SignalBlocker(bool active) : active_(active) {}
  bool Block() {
    if (!active_) return true;
    sigset_t all;
    sigfillset(&all);
    // A handler that ran between the copy and the switch could write to the old pages and lose its
    // change. Blocked signals stay pending until the destructor restores the mask. Only the
    // calling thread is covered, so other threads must not write to the range.
    const int rc = pthread_sigmask(SIG_BLOCK, &all, &saved_);
    if (rc != 0) {
      RAW_LOG(ERROR, "Unable to set sigmask (errno %d)", rc);
      active_ = false;
      return false;
    }
    blocked_ = true;
    return true;
  }
  ~SignalBlocker() {
    // Without a successful Block there is no saved mask, and restoring saved_ would install
    // garbage.
    if (!blocked_) return;
    const int rc = pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    if (rc != 0) RAW_LOG(FATAL, "Unable to restore sigmask (errno %d)", rc);
  }

 private:
  bool active_;
  bool blocked_ = false;
  sigset_t saved_;
};

// Leaves the mapping where it is and only advises the kernel about it, so no bytes are copied.
// Writable ranges are refused, and so is a call whose options allow neither collapse nor
// file-backed THP.
bool TryFileBackedThp(void* addr, int prot, size_t length, uint64_t offset, size_t page,
                      const HugePageOptions& options) {
  if ((prot & PROT_WRITE) != 0 || !(options.madvise_collapse || options.allow_file_backed_thp)) {
    return false;
  }
  const char* path = pi::MutableSystemPaths().file_backed_enabled;
  char text[128];
  const ssize_t n = ReadSmallFile(path, text, sizeof(text));
  if (n == -1) {
    RAW_LOG(WARNING, "File-backed THP unavailable on this kernel.");
    return false;
  }
  if (n < 0) {
    RAW_LOG(ERROR, "Unable to read %s, errno %d", path, errno);
    return false;
  }
  if (!SelectedIs(text, "madvise")) {
    RAW_LOG(WARNING, "File-backed THP configuration not in madvise state: %s", text);
    return false;
  }
  const size_t mask = ~(page - 1);
  // The file offset must itself be a multiple of the huge page, not just the address. With 2 MiB
  // pages an offset of 0x1000 masks to 0 and is refused; 0x400000 passes.
  if ((offset & mask) != offset) {
    RAW_LOG(ERROR,
            "File offset incorrectly aligned for file-backed THP: (%zu & ~%zu) = %zu != %zu = "
            "(%zu & ~%zu)",
            reinterpret_cast<size_t>(addr), mask, size_t{0}, static_cast<size_t>(offset % page),
            static_cast<size_t>(offset), mask);
    return false;
  }
  if (!options.mlock_after_reload && munlock(addr, length) != 0) {
    RAW_LOG(ERROR, "munlock() for !options.mlock_after_reload failed");
  }
  if (options.madvise_collapse) {
    int rc = -1;
    for (int i = 0; i < kMadviseCollapseAttempts; ++i) {
      rc = madvise(addr, length, MADV_COLLAPSE);
      // Only EAGAIN is worth another attempt, up to kMadviseCollapseAttempts in all; success and
      // other errors end the loop at once.
      if (rc == 0 || errno != EAGAIN) break;
    }
    if (rc == 0) return true;
    const int err = errno;
    RAW_LOG(ERROR, "unable to madvise collapse (errno %d)", err);
    // ENOMEM falls through to the plain advice even when file-backed THP is not allowed; other
    // errors do so only when it is.
    if (err != ENOMEM && !options.allow_file_backed_thp) return false;
    RAW_LOG(INFO, "falling back to MADV_HUGEPAGE");
  }
  if (madvise(addr, length, MADV_HUGEPAGE) != 0) {
    RAW_LOG(ERROR, "unable to madvise hugepages (errno %d)", errno);
    return false;
  }
  return true;
}

// Whether the tmpfs directory `dir` is mounted with huge pages.
bool IsHugeTmpfsMount(const char* dir) {
  int fd;
  do {
    fd = open(pi::MutableSystemPaths().mounts, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RAW_LOG(INFO, "Unable to open /proc/mounts");
    return false;
  }
  char buffer[4096];
  pi::LineReader reader(fd, buffer, sizeof(buffer));
  int error = 0;
  bool found = false;
  // Stops at the first line holding both the directory and the option. A read error matters only
  // if no such line came before it.
  while (char* line = reader.Next(&error)) {
    if (strstr(line, dir) != nullptr && strstr(line, "huge=1") != nullptr) {
      found = true;
      break;
    }
  }
  if (!found && error != 0) RAW_LOG(ERROR, "Error reading /proc/mounts, errno=%d", error);
  close(fd);
  return found;
}

bool OnHugePageFileSystem(int fd, const char* name) {
  struct statfs fs;
  int rc;
  do {
    rc = fstatfs(fd, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    RAW_LOG(INFO, "unable to statfs %s (errno %d)", name, errno);
    return false;
  }
  if (static_cast<unsigned long>(fs.f_type) == kHugetlbfsMagic) return true;
  if (fs.f_type != kTmpfsMagic) return false;
  char real[PATH_MAX];
  // Resolving the name needs the file to exist still, so TryMemfs must call this before it unlinks
  // the file.
  if (realpath(name, real) == nullptr) return false;
  char* slash = strrchr(real, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  // For "/mnt/huge/f.abc" the directory is "/mnt/huge"; a file directly under the root leaves an
  // empty string, which stands for "/".
  return IsHugeTmpfsMount(real[0] != '\0' ? real : "/");
}

// Copies the range into a temporary file under memfs_malloc_path and maps that file privately over
// the original address. An empty path turns this approach off. Until the final mmap the original
// range is untouched, so the earlier failures simply return false.
bool TryMemfs(void* addr, int prot, size_t length, uint64_t offset, const std::string& build_id,
              const HugePageOptions& options) {
  if (options.memfs_malloc_path.empty()) return false;
  const char* base = options.memfs_malloc_path.c_str();
  char name[4096];
  const int n = build_id.empty()
                    ? snprintf(name, sizeof(name), "%s.XXXXXX", base)
                    : snprintf(name, sizeof(name), "%s.buildid_%s.XXXXXX", base, build_id.c_str());
  // A truncated name would have lost the trailing X characters that mkostemp replaces, so it is
  // refused here.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
    if (build_id.empty()) {
      RAW_LOG(ERROR, "memfs_malloc_path (%s) too long, fall back to small page", base);
    } else {
      RAW_LOG(ERROR, "memfs_malloc_path (%s) with buildid (%s) too long, fall back to small page",
              base, build_id.c_str());
    }
    return false;
  }
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    RAW_LOG(ERROR, "unable to create hugetlbfs file, %s fall back to small page (errno %d)", name,
            errno);
    return false;
  }
  if (!options.allow_remap_on_small_pages && !OnHugePageFileSystem(fd, name)) {
    unlink(name);
    RAW_LOG(ERROR, "%s doesn't seem to be on a hugepage file system falling back to small pages",
            name);
    close(fd);
    return false;
  }
  // From here the file lives only through the descriptor and its mappings, so nothing stays behind
  // in the directory when the process ends.
  if (unlink(name) != 0) {
    RAW_LOG(ERROR, "error unlink hugetlbfs file, fall back to small page (errno %d)", errno);
    close(fd);
    return false;
  }
  // A file left shorter than the mapping would fault on the copy below.
  if (ftruncate(fd, offset + length) != 0 && errno != EINVAL) {
    RAW_LOG(ERROR, "ftruncate of %s failed (errno %d).", name, errno);
    close(fd);
    return false;
  }
  bool ok = false;
  // The temporary view is shared so that the copied bytes reach the file, and always writable,
  // even when the final mapping is read-only.
  void* temp = mmap(nullptr, length, prot | PROT_WRITE, MAP_SHARED, fd, offset);
  if (temp == MAP_FAILED) {
    RAW_LOG(ERROR, "map of %s failed (errno %d).", name, errno);
  } else {
    SignalBlocker blocker((prot & PROT_WRITE) != 0);
    if (blocker.Block()) {
      CopyBytes(temp, addr, length);
      // MAP_FIXED replaces the old pages in one step. Being private, the new mapping keeps later
      // writes to itself and out of the file.
      void* placed = mmap(addr, length, prot, MAP_PRIVATE | MAP_FIXED, fd, offset);
      if (placed != MAP_FAILED) {
        RAW_LOG(INFO, "remapped segment via memfs on %s starting at: %p size %zu to hugepages",
                name, addr, length);
        ok = true;
      } else {
        RAW_LOG(ERROR, "mmap of %p failed (errno %d).", addr, errno);
      }
    }
    munmap(temp, length);
  }
  close(fd);
  return ok;
}

// Builds an anonymous copy elsewhere, then moves it over the original address. Only the final
// mremap touches the original range, so each earlier failure just frees the copy.
bool TryAnonymousThp(void* addr, int prot, size_t length, uint64_t offset, size_t page,
                     const std::string& build_id, const HugePageOptions& options) {
  const char* path = pi::MutableSystemPaths().thp_enabled;
  char text[129];
  if (ReadSmallFile(path, text, sizeof(text)) < 0) {
    RAW_LOG(ERROR, "%s not readable, fall back to small page (errno %d).", path, errno);
    return false;
  }
  if (SelectedIs(text, "never")) {
    RAW_LOG(ERROR, "no transparent hugepage support, fall back to small page (errno %d).", errno);
    return false;
  }
  // Two spare huge pages leave room to align the copy. With 2 MiB pages and length 0x400000 the
  // reserve is 0x800000. If it lands at 0x7f0000100000, aligned is 0x7f0000200000 and window_end
  // 0x7f0000800000, so 0x100000 bytes are freed at each end; the last spare page is freed further
  // down.
  const size_t reserve = 2 * page + length;
  char* raw = static_cast<char*>(
      mmap(nullptr, reserve, prot | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) {
    RAW_LOG(ERROR, "unable to mmap anon pages, fall back to small page (errno %d).", errno);
    return false;
  }
  const uintptr_t raw_start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (raw_start + page - 1) / page * page;
  const uintptr_t window_end = aligned + length + page;
  if (aligned > raw_start) munmap(raw, aligned - raw_start);
  if (raw_start + reserve > window_end) {
    munmap(reinterpret_cast<void*>(window_end), raw_start + reserve - window_end);
  }
  // The advice must come before the copy, because the pages are allocated when CopyBytes first
  // writes to them. A refusal is only logged and the move goes on.
  if (options.madvise_hugepage &&
      madvise(reinterpret_cast<void*>(aligned), window_end - aligned, MADV_HUGEPAGE) != 0) {
    RAW_LOG(ERROR, "madvise(MADV_HUGEPAGE) failed (errno %d)", errno);
  }
  // Gives the copy the same position inside a huge page as addr, so that the kernel can move whole
  // huge pages. The caller passes an aligned addr, which makes start equal to aligned.
  const uintptr_t start = aligned + (reinterpret_cast<uintptr_t>(addr) & (page - 1));
  if (start > aligned) munmap(reinterpret_cast<void*>(aligned), start - aligned);
  if (window_end > start + length) {
    munmap(reinterpret_cast<void*>(start + length), window_end - (start + length));
  }
  void* const copy = reinterpret_cast<void*>(start);

  SignalBlocker blocker((prot & PROT_WRITE) != 0);
  if (!blocker.Block()) {
    munmap(copy, length);
    return false;
  }
  CopyBytes(copy, addr, length);
  // Write access was needed only to fill the copy; it is dropped before the pages appear at the
  // final address.
  if ((prot & PROT_WRITE) == 0 && mprotect(copy, length, prot) != 0) {
    RAW_LOG(ERROR, "can not change protection, fall back to small page (errno %d)", errno);
    munmap(copy, length);
    return false;
  }
  // Moves the filled pages instead of copying again, and drops whatever was mapped at addr.
  if (mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, addr) == MAP_FAILED) {
    RAW_LOG(ERROR, "unable to mremap hugepage mapping, fall back to small page (errno %d)",
            errno);
    munmap(copy, length);
    return false;
  }
  char name[kMaxVmaNameBytes + 1];
  snprintf(name, sizeof(name), ".buildid_%s.address_%lx.offset_%lx", build_id.c_str(),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(addr)),
           static_cast<unsigned long>(offset));
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, addr, length, name);  // naming is best effort
  return true;
}

}  // namespace

// Tries the approaches in the order of kAllHugePageApproaches and stops at the first success. Only
// whole huge pages inside the given range move, so the ends may stay as they were while the result
// is true.
bool ReloadInHugePagesWithBuildID(const char* path, void* addr, int prot, size_t length,
                                  uint64_t offset, const std::string& build_id,
                                  const HugePageOptions& options) {
  const size_t page = HugePageSize();
  if (page == 0) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  if (!pi::AlignToHugePages(&start, &length, &offset, page)) return false;
  addr = reinterpret_cast<void*>(start);

  // A null path skips this check, which is how ReloadInHugePages calls it.
  if (path != nullptr && !options.allow_remap_on_tmpfs && StatfsIsHugeOrTmp(path)) return false;

  int approach_used = -1;
  for (HugePageApproach approach : kAllHugePageApproaches) {
    bool done = false;
    switch (approach) {
      case kFileBackedThp:
        done = TryFileBackedThp(addr, prot, length, offset, page, options);
        break;
      case kMemfs:
        done = TryMemfs(addr, prot, length, offset, build_id, options);
        break;
      case kAnonymousThp:
        done = TryAnonymousThp(addr, prot, length, offset, page, build_id, options);
        break;
    }
    if (done) {
      approach_used = approach;
      break;
    }
    // With both options set, the caller prefers no huge pages over a copy that is no longer backed
    // by the original file.
    if (approach == kFileBackedThp && options.allow_file_backed_thp &&
        options.allow_file_backed_thp_for_hot_text) {
      RAW_LOG(INFO, "File-backed THP failed; not trying other approaches.");
      return false;
    }
  }
  if (approach_used < 0) return false;
  // Locking is an extra: the range has already moved, so a failure is logged and the result stays
  // true.
  if (options.mlock_after_reload && mlock(addr, length) != 0) {
    RAW_LOG(INFO, "mlock() for --mlock_style=executable failed");
  }
  RAW_LOG(INFO, "remapped segment %p size %zu to hugepages via approach %d", addr, length,
          approach_used);
  return true;
}

bool ReloadInHugePages(void* addr, int prot, size_t length, uint64_t offset,
                       const std::string& build_id, const HugePageOptions& options) {
  return ReloadInHugePagesWithBuildID(nullptr, addr, prot, length, offset, build_id, options);
}

}  // namespace program_image_remapper

namespace program_image_remapper_internal {

// Needs a non-zero page_size. When the range ends before the first boundary the arguments are left
// unchanged, but a remainder below one page returns false after they were updated.
bool AlignToHugePages(uintptr_t* addr, size_t* length, uint64_t* offset, size_t page_size) {
  // With 0x200000 pages, address 0x500000 and length 0x500000, the step is 0x100000: the address
  // becomes 0x600000, the offset grows by 0x100000 and the length becomes 0x400000. The outer
  // modulo turns the step of an aligned address into 0.
  const size_t step = (page_size - *addr % page_size) % page_size;
  // Also keeps the unsigned subtraction below from wrapping around.
  if (*length < step) return false;
  *addr += step;
  *offset += step;
  *length = (*length - step) / page_size * page_size;
  return *length != 0;
}

}  // namespace program_image_remapper_internal
