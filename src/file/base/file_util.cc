/*
 * Turns fopen-style mode strings into flags, keeps a user name per thread, and passes page-cache
 * advice to the kernel. Fadvise makes its system call through BlockingCall, whose BlockingRegion
 * object brackets the call with the scheduler's start and finish functions. The mode parser keeps
 * no state, and the user name is thread-local, so neither needs a lock.
 */
#include "file/base/file_util.h"

#include <fcntl.h>

#include <cerrno>

#include "core/flags/flag.h"
#include "core/log/log.h"
#include "thread/scheduling/downcalls.h"

VORNEL_DEFINE_bool(use_replicated_files, false,
                   "DEPRECATED flag, will be removed soon. This flag has no effect since "
                   "replicated files are no longer in the Vornel codebase.");
CORE_RETIRED_FLAG(bool, file_open_rejects_ambiguous_paths);
CORE_RETIRED_FLAG(int64_t, file_attribute_cache_ttl);
CORE_RETIRED_FLAG(int64_t, file_attribute_gc_threshold);

namespace file {

OpenMode ParseOpenMode(std::string_view mode) {
  OpenMode invalid;
  if (mode.empty()) return invalid;
  const char first = mode[0];
  const std::string_view rest = mode.substr(1);
  switch (first) {
    case 'c':
    case 'p':
    case 's':
      if (!rest.empty()) return invalid;
      break;
    case 'a':
    case 'r':
    case 'w': {
      bool plus = false, binary = false, text = false;
      for (char c : rest) {
        // Each of the three flags may come once, in any order: "rb+" and "r+b" pass, while "r++"
        // finds its flag already set and "rx" finds no flag at all.
        bool* seen = c == '+' ? &plus : c == 'b' ? &binary : c == 't' ? &text : nullptr;
        if (seen == nullptr || *seen) return invalid;
        *seen = true;
      }
      if (binary && text) return invalid;
      break;
    }
    default:
      return invalid;
  }
  const bool plus = rest.find('+') != std::string_view::npos;
  OpenMode result;
  result.valid = true;
  switch (first) {
    case 'r':
      result.read = true;
      result.write = plus;
      break;
    case 'w':
      result.write = result.create = result.truncate = true;
      result.read = plus;
      break;
    case 'a':
      result.write = result.create = result.append = true;
      result.read = plus;
      break;
    case 's':
      result.mode_s = true;
      break;
    case 'p':
      result.mode_p = true;
      break;
    default:
      // Only a lone "c" gets here: the first switch lets it through, while "cx" and unknown
      // letters are refused there without a log line.
      LOG(ERROR) << "unexpected mode character: " << first;
      return invalid;
  }
  return result;
}

namespace {
// Destroyed with its thread.
thread_local std::string current_thread_user_name;
}  // namespace

void SetCurrentThreadUserName(std::string_view name) {
  // Copies the characters, so the caller's view need not outlive the call.
  current_thread_user_name.assign(name.data(), name.size());
}

std::string GetCurrentThreadUserName() { return current_thread_user_name; }

namespace internal {

BlockingRegion::BlockingRegion()
    : opened_(base::scheduling::scheduling_internal::StartBlockingRegion()) {}

BlockingRegion::~BlockingRegion() {
  // Pairs with the constructor: a region that StartBlockingRegion did not open must not be
  // finished.
  if (opened_) base::scheduling::scheduling_internal::FinishBlockingRegion();
}

}  // namespace internal
}  // namespace file

namespace util_os_core_buffer_cache {

AdviseResult Fadvise(int fd, int64_t offset, int64_t length, AdviseAttribute advice) {
  int kernel_advice;
  switch (advice) {
    case NORMAL: kernel_advice = POSIX_FADV_NORMAL; break;
    case RANDOM: kernel_advice = POSIX_FADV_RANDOM; break;
    case SEQUENTIAL: kernel_advice = POSIX_FADV_SEQUENTIAL; break;
    case WILLNEED: kernel_advice = POSIX_FADV_WILLNEED; break;
    case DONTNEED:
    case NOREUSE: kernel_advice = POSIX_FADV_DONTNEED; break;
    default: return SUCCESS;
  }
  // posix_fadvise answers its error number instead of setting errno.
  const int result =
      file::BlockingCall([&] { return posix_fadvise(fd, offset, length, kernel_advice); });
  if (result == 0) return SUCCESS;
  // Set after BlockingCall has returned, so that ending the region cannot overwrite it. With
  // EBADF, for example, the caller gets FAILURE and finds EBADF in errno; ENOSYS is stored too but
  // answers UNSUPPORTED.
  errno = result;
  return result == ENOSYS ? UNSUPPORTED : FAILURE;
}

}  // namespace util_os_core_buffer_cache
