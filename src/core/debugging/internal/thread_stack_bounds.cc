// Weak default of the thread-stack-bounds query for threads of the C library.
//
// The C library's own query (pthread_getattr_np) allocates and takes the thread's lock, so it
// cannot serve a stack walk in a signal handler or an allocation hook. The bounds come instead
// from the process's memory map, read with raw system calls into a buffer on the stack:
//   - the main thread: the "[stack]" mapping's top, and as bottom the lower of the mapping's start
//     and the top less the stack size limit (the mapping grows down to that limit); computed once;
//   - any other thread: the writable mapping that holds the thread's descriptor, which the C
//     library places at the top of the thread's stack block, above the guard pages; cached per
//     thread.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/base/attributes.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/thread_stack_bounds.h"

namespace core {
namespace debugging_internal {
namespace {

// Room for one line of the memory map; longer lines (long file names) are cut, which loses
// nothing: stacks are anonymous mappings with short lines.
constexpr size_t kMapsBufferBytes = 512;
// The highest usable word lies this far below the top of a stack.
constexpr uintptr_t kTopWordBytes = 8;

struct Mapping {
  uintptr_t start;
  uintptr_t end;
};

// Reads /proc/self/maps line by line through raw system calls.
class MapsReader {
 public:
  MapsReader() {
    fd_ = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  }
  ~MapsReader() {
    if (fd_ >= 0) syscall(SYS_close, fd_);
  }
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next line without its newline, cut to the buffer's size; false at the end.
  bool NextLine(const char** line, size_t* length) {
    for (;;) {
      const char* newline = static_cast<const char*>(memchr(buf_ + pos_, '\n', len_ - pos_));
      if (newline != nullptr) {
        const size_t line_end = static_cast<size_t>(newline - buf_);
        const bool was_skipping = skipping_;
        skipping_ = false;
        *line = buf_ + pos_;
        *length = line_end - pos_;
        pos_ = line_end + 1;
        if (was_skipping) continue;  // the tail of a line that was already returned
        return true;
      }
      if (eof_) {
        if (pos_ == len_ || skipping_) return false;
        *line = buf_ + pos_;
        *length = len_ - pos_;
        pos_ = len_;
        return true;
      }
      if (pos_ == 0 && len_ == sizeof(buf_)) {
        // A line longer than the buffer: hand out its start, drop the rest.
        *line = buf_;
        *length = len_;
        if (skipping_) {
          len_ = 0;
          continue;
        }
        skipping_ = true;
        pos_ = len_;
        return true;
      }
      memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      const long n = syscall(SYS_read, fd_, buf_ + len_, sizeof(buf_) - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
      } else {
        len_ += static_cast<size_t>(n);
      }
    }
  }

 private:
  int fd_;
  char buf_[kMapsBufferBytes];
  size_t pos_ = 0;  // start of unread data
  size_t len_ = 0;  // end of buffered data
  bool eof_ = false;
  bool skipping_ = false;  // discarding the rest of an overlong line
};

// Parses a hexadecimal number at *p, advancing *p; false when there is none.
bool ParseHex(const char** p, const char* end, uintptr_t* value) {
  uintptr_t v = 0;
  const char* q = *p;
  for (; q < end; ++q) {
    const char c = *q;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    v = (v << 4) | digit;
  }
  if (q == *p) return false;
  *p = q;
  *value = v;
  return true;
}

// Parses "start-end perms ..." of one map line.
bool ParseMapLine(const char* line, size_t length, Mapping* mapping, bool* writable) {
  const char* p = line;
  const char* end = line + length;
  if (!ParseHex(&p, end, &mapping->start) || p == end || *p++ != '-') return false;
  if (!ParseHex(&p, end, &mapping->end) || p == end || *p++ != ' ') return false;
  if (end - p < 2) return false;
  *writable = p[1] == 'w';
  return true;
}

bool EndsWith(const char* line, size_t length, const char* suffix) {
  const size_t n = strlen(suffix);
  return length >= n && memcmp(line + length - n, suffix, n) == 0;
}

// The first mapping for which `matches(mapping, writable, line, length)` holds. Allocates nothing.
template <typename Predicate>
bool FindMapping(Predicate matches, Mapping* found) {
  MapsReader reader;
  if (!reader.ok()) return false;
  const char* line;
  size_t length;
  while (reader.NextLine(&line, &length)) {
    Mapping mapping;
    bool writable;
    if (ParseMapLine(line, length, &mapping, &writable) &&
        matches(mapping, writable, line, length)) {
      *found = mapping;
      return true;
    }
  }
  return false;
}

// The "[stack]" mapping of the process (the main thread's stack).
bool FindMainStackMapping(Mapping* found) {
  return FindMapping(
      [](const Mapping&, bool, const char* line, size_t length) {
        return EndsWith(line, length, "[stack]");
      },
      found);
}

// The writable mapping that contains `address`.
bool FindWritableMappingContaining(uintptr_t address, Mapping* found) {
  return FindMapping(
      [address](const Mapping& mapping, bool writable, const char*, size_t) {
        return writable && mapping.start <= address && address < mapping.end;
      },
      found);
}

struct Bounds {
  uintptr_t low;
  uintptr_t high;
};

bool ComputeMainThreadBounds(Bounds* bounds) {
  Mapping stack;
  if (!FindMainStackMapping(&stack)) return false;
  uintptr_t low = stack.start;
  struct rlimit limit;
  if (syscall(SYS_prlimit64, 0, RLIMIT_STACK, nullptr, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stack.end &&
      stack.end - limit.rlim_cur < low) {
    low = stack.end - limit.rlim_cur;
  }
  *bounds = {low, stack.end - kTopWordBytes};
  return true;
}

// The main thread's bounds, computed once. Only the main thread (and signal handlers running on
// it) get here, so a second computation can only come from a nested handler and writes the same.
CORE_CONST_INIT std::atomic<bool> main_bounds_known{false};
CORE_CONST_INIT std::atomic<uintptr_t> main_low{0};
CORE_CONST_INIT std::atomic<uintptr_t> main_high{0};

// This thread's bounds once found; zero-initialised thread-local data needs no constructor.
CORE_ATTRIBUTE_INITIAL_EXEC thread_local Bounds thread_bounds = {0, 0};

bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

bool LookUpBounds(Bounds* bounds) {
  if (thread_bounds.high != 0) {
    *bounds = thread_bounds;
    return true;
  }
  if (IsMainThread()) {
    if (!main_bounds_known.load(std::memory_order_acquire)) {
      Bounds computed;
      if (!ComputeMainThreadBounds(&computed)) return false;
      main_low.store(computed.low, std::memory_order_relaxed);
      main_high.store(computed.high, std::memory_order_relaxed);
      main_bounds_known.store(true, std::memory_order_release);
    }
    *bounds = {main_low.load(std::memory_order_relaxed),
               main_high.load(std::memory_order_relaxed)};
  } else {
    Mapping block;
    if (!FindWritableMappingContaining(reinterpret_cast<uintptr_t>(pthread_self()), &block)) {
      return false;
    }
    *bounds = {block.start, block.end - kTopWordBytes};
  }
  thread_bounds = *bounds;
  return true;
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core

extern "C" CORE_ATTRIBUTE_WEAK void libunwind_get_thread_stack_low_high(uintptr_t* low,
                                                                       uintptr_t* high) {
  using core::debugging_internal::Bounds;
  const int saved_errno = errno;
  Bounds bounds;
  if (core::debugging_internal::LookUpBounds(&bounds)) {
    *low = bounds.low;
    *high = bounds.high;
  } else {
    char message[128];
    const int n = snprintf(message, sizeof(message), "%s:%d: Unable to find current thread %zu\n",
                           core::raw_log_internal::Basename(__FILE__), __LINE__,
                           static_cast<size_t>(pthread_self()));
    if (n > 0) {
      core::raw_log_internal::AsyncSignalSafeWriteToStderr(
          message, static_cast<size_t>(n) < sizeof(message) ? static_cast<size_t>(n)
                                                             : sizeof(message) - 1);
    }
    *low = 0;
    *high = 0;
  }
  errno = saved_errno;
}
