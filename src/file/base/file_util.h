// Small utilities of the file layer: fopen-style mode parsing, page-cache advice for open
// descriptors, the per-thread user name that bulk operations carry into their fibres, and the
// potentially blocking regions that wrap the local file system's system calls.
#ifndef FILE_BASE_FILE_UTIL_H_
#define FILE_BASE_FILE_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/commandlineflags.h"

VORNEL_DECLARE_bool(use_replicated_files);

namespace file {

// The meaning of an fopen-style mode. All false: not a valid mode.
struct OpenMode {
  bool valid = false;
  bool read = false;
  bool write = false;
  bool create = false;
  bool truncate = false;
  bool append = false;
  bool mode_s = false;
  bool mode_p = false;
};

// "r", "w" or "a", each followed by at most one each of '+', 'b' and 't' (not both 'b' and 't');
// or "s" or "p" alone. "c" is refused with an error line.
OpenMode ParseOpenMode(std::string_view mode);

// The calling thread's user name; empty on a thread that never set one.
void SetCurrentThreadUserName(std::string_view name);
std::string GetCurrentThreadUserName();

namespace internal {

// Marks the calling thread as possibly blocked in the kernel for its lifetime, so that its
// scheduling domain may run other work meanwhile. errno survives the end of the region.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  bool opened_;
};

}  // namespace internal

// Runs `call` inside a potentially blocking region and answers its result.
template <typename Call>
auto BlockingCall(Call&& call) {
  internal::BlockingRegion region;
  return std::forward<Call>(call)();
}

}  // namespace file

namespace util_os_core_buffer_cache {

enum AdviseAttribute : int {
  NORMAL = 1,
  RANDOM = 2,
  SEQUENTIAL = 3,
  WILLNEED = 4,
  DONTNEED = 5,
  NOREUSE = 6,  // given to the kernel as DONTNEED
};

enum AdviseResult : int { SUCCESS = 0, UNSUPPORTED = 1, FAILURE = 2 };

// posix_fadvise of the range; an advice outside 1..6 does nothing. A kernel without the call
// gives UNSUPPORTED. errno holds the error number of a FAILURE.
AdviseResult Fadvise(int fd, int64_t offset, int64_t length, AdviseAttribute advice);

}  // namespace util_os_core_buffer_cache

#endif  // FILE_BASE_FILE_UTIL_H_
