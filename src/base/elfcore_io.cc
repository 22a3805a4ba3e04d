/*
 * Carries the core's bytes to a file and sets up the compressor they may pass through, mostly by
 * direct kernel calls. CreatePipeline starts a child that tries the listed compressors in turn and
 * hands back the two pipe ends to use. PipeWriter then feeds one end while DrainCompressor moves
 * the output from the other to the file, and FlushPipe collects the rest; LimitWriter and
 * SimpleWriter do without a compressor. The writers share a CoreWriterState, whose `remaining`
 * holds the bytes a limited file may still take, and file output ends in c_write.
 */
#include "base/internal/elfcore_io.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/internal/kernel_call.h"

extern char** environ;

namespace base {
namespace elfcore_internal {
namespace {

using internal::KernelCall;
using internal::KernelFailed;

constexpr size_t kLogBufferBytes = 4096;
constexpr size_t kCopyBytes = 4096;
constexpr size_t kMaxPathBytes = 4096;
// ExecCompressor's path buffer and DebugLog's text buffer take 4096 bytes each, so code in the
// child must not have both in use at once.
constexpr size_t kPipelineChildStackBytes = 8192;
constexpr int kAbortExitStatus = 134;
constexpr size_t kGuardBytes = 4096;

long Close(int fd) { return KernelCall(SYS_close, fd); }

// Reads into `buf`, retrying EINTR; the kernel's answer.
long ReadRetrying(int fd, void* buf, size_t length) {
  long n;
  do {
    n = KernelCall(SYS_read, fd, buf, length);
  } while (n == -EINTR);
  return n;
}

bool SetBlocking(int fd, bool blocking) {
  long flags = KernelCall(SYS_fcntl, fd, F_GETFL);
  if (KernelFailed(flags)) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return !KernelFailed(KernelCall(SYS_fcntl, fd, F_SETFL, flags));
}

// Copies what the compressor has produced to out_fd, at most `remaining` in all. Returns false
// on an error; `*eof` tells whether its output has ended.
bool DrainCompressor(CoreWriterState* state, bool* eof, int* err) {
  // With compressor_out non-blocking, running dry is EAGAIN and counts as success; when it blocks,
  // as FlushPipe sets it, the loop goes on until the end of the output or the limit.
  char buf[kCopyBytes];
  *eof = false;
  while (state->remaining > 0) {
    const size_t want = state->remaining < sizeof(buf) ? state->remaining : sizeof(buf);
    const long n = ReadRetrying(state->compressor_out, buf, want);
    if (n == -EAGAIN) return true;
    if (KernelFailed(n)) {
      *err = static_cast<int>(-n);
      return false;
    }
    if (n == 0) {
      *eof = true;
      // Zeroing `remaining` makes PipeDone true and stops PipeWriter from feeding a compressor
      // that has ended.
      state->remaining = 0;
      return true;
    }
    int write_err = 0;
    const ssize_t w = c_write(state->out_fd, buf, static_cast<size_t>(n), state->sync_interval,
                              &state->until_sync, &write_err);
    if (w != n) {
      *err = write_err != 0 ? write_err : EIO;
      return false;
    }
    state->remaining -= static_cast<size_t>(n);
  }
  return true;
}

// Lives on CreatePipeline's stack and is read by the child through shared memory, so that function
// must not return before the child has exited or called execve successfully.
struct PipelineChildArgs {
  int status_fd;
  long open_max;
  const char* path;
  const CoreDumpCompressor* list;
  int data_in;
  int data_out;
};

// Sends the address of the entry, not its text; the parent can use it because both run in one
// address space.
void Report(int status_fd, const CoreDumpCompressor* entry) {
  KernelCall(SYS_write, status_fd, &entry, sizeof(entry));
}

// Closes [from, to) except `keep_a` and `keep_b`.
void CloseRange(int from, long to, int keep_a, int keep_b) {
  for (long fd = from; fd < to; ++fd) {
    if (fd != keep_a && fd != keep_b) Close(static_cast<int>(fd));
  }
}

const CoreDumpCompressor* FirstUncompressedEntry(const CoreDumpCompressor* list) {
  while (list->compressor != nullptr && list->compressor[0] != '\0') ++list;
  return list;
}

// Returns if nothing could be executed, and the caller then tries the next entry. A name with a
// slash is not looked up in `path`.
void ExecCompressor(int err_fd, const CoreDumpCompressor* entry, const char* path) {
  static const char* const kNoArgs[] = {nullptr};
  const char* const* argv = entry->args != nullptr ? entry->args : kNoArgs;
  const char* name = entry->compressor;
  if (strchr(name, '/') != nullptr) {
    KernelCall(SYS_execve, name, argv, environ);
    return;
  }
  if (path == nullptr) return;
  const size_t name_len = strlen(name);
  char full[kMaxPathBytes];
  for (const char* p = path;;) {
    const char* end = strchrnul(p, ':');
    const size_t dir_len = static_cast<size_t>(end - p);
    // An empty or relative element would run a program found relative to the working
    // directory: only absolute ones are searched.
    if (dir_len > 0 && p[0] == '/' && dir_len + 1 + name_len < sizeof(full)) {
      memcpy(full, p, dir_len);
      full[dir_len] = '/';
      memcpy(full + dir_len + 1, name, name_len + 1);
      KernelCall(SYS_execve, full, argv, environ);
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  (void)err_fd;
}

// Runs on the stack lent by CreatePipeline, sharing memory but not the descriptor table with it,
// so the closing and dup2 below leave the parent's descriptors alone. Once a step fails, the later
// ones are skipped up to the final report.
int CreatePipelineChild(void* arg) {
  const auto* a = static_cast<PipelineChildArgs*>(arg);
  // The copies are all above 2, or the dup2 calls onto 0, 1 and 2 could overwrite one still
  // needed.
  const int err_fd = DupToNewFd(2, 2, true);
  // Close-on-exec turns a successful execve into the end of the status pipe, which the parent
  // waits for.
  const int status_fd = err_fd < 0 ? -1 : DupToNewFd(err_fd, a->status_fd, true);
  const int data_in = status_fd < 0 ? -1 : DupToNewFd(err_fd, a->data_in, false);
  const int data_out = data_in < 0 ? -1 : DupToNewFd(err_fd, a->data_out, false);
  long null_fd = -1;
  if (data_out >= 0) {
    null_fd = KernelCall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY, 0);
    if (KernelFailed(null_fd)) {
      DebugLog(err_fd, "%s:%d open(\"/dev/null\", O_WRONLY, 0) failed: %d", kSourceName, __LINE__,
               static_cast<int>(-null_fd));
    }
  }
  if (!KernelFailed(null_fd) && data_out >= 0 && !KernelFailed(KernelCall(SYS_dup2, data_in, 0)) &&
      !KernelFailed(KernelCall(SYS_dup2, data_out, 1)) &&
      !KernelFailed(KernelCall(SYS_dup2, null_fd, 2))) {
    // Also drops the inherited originals: a leftover copy of status_fd would keep the status pipe
    // open after execve, and one of the data pipe's write end would keep the compressor from
    // seeing the end of its input.
    CloseRange(3, a->open_max, err_fd, status_fd);
    for (const CoreDumpCompressor* e = a->list; e->compressor != nullptr && e->compressor[0]; ++e) {
      // Reported before the attempt, so the last report the parent reads names the entry that ran.
      Report(status_fd, e);
      ExecCompressor(err_fd, e, a->path);
    }
  }
  const int report_fd = status_fd >= 0 ? status_fd : a->status_fd;
  Report(report_fd, FirstUncompressedEntry(a->list));
  Close(report_fd);
  if (err_fd >= 0) Close(err_fd);
  return 0;
}

}  // namespace

const char* ErrorText(int err) {
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "Unknown error";
}

// Writes until `length` bytes are out, an error occurs or the kernel takes nothing, with an
// fdatasync between stretches of `sync_interval` bytes (0: none). With an interval of 100, 30 left
// and 150 to write, it writes 30, syncs, writes 100, syncs, writes 20 and leaves 80 in
// `until_sync`, which carries over to the next call.
ssize_t c_write(int fd, const void* bytes, size_t length, size_t sync_interval, size_t* until_sync,
                int* err) {
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < length) {
    if (sync_interval != 0 && *until_sync == 0) {
      long r;
      do {
        r = KernelCall(SYS_fdatasync, fd);
      } while (r == -EINTR);
      *until_sync = sync_interval;
    }
    size_t piece = length - done;
    if (sync_interval != 0 && piece > *until_sync) piece = *until_sync;
    const long w = KernelCall(SYS_write, fd, p + done, piece);
    if (w == -EINTR) continue;
    if (KernelFailed(w)) {
      // What went before the failure is in the file: the caller must know where it stopped.
      *err = static_cast<int>(-w);
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (w == 0) break;
    done += static_cast<size_t>(w);
    if (sync_interval != 0) *until_sync -= static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

ssize_t SimpleWriter(void* handle, const void* bytes, size_t length, int* err) {
  auto* state = static_cast<CoreWriterState*>(handle);
  size_t no_sync = 0;
  return c_write(state->out_fd, bytes, length, 0, &no_sync, err);
}

// A request beyond the limit is cut and reported as a short count with EFBIG: with 10 bytes
// remaining, 25 become 10. An error from c_write replaces EFBIG.
ssize_t LimitWriter(void* handle, const void* bytes, size_t length, int* err) {
  auto* state = static_cast<CoreWriterState*>(handle);
  size_t take = length;
  if (state->remaining < length) {
    *err = EFBIG;
    take = state->remaining;
  }
  const ssize_t w =
      c_write(state->out_fd, bytes, take, state->sync_interval, &state->until_sync, err);
  if (w > 0) state->remaining -= static_cast<size_t>(w);
  return w;
}

// Serves both ends of the compressor in one loop. Output is drained before more input is offered,
// because a compressor blocked on a full output pipe stops reading. The limit applies to
// compressed bytes, while `taken` counts uncompressed ones.
ssize_t PipeWriter(void* handle, const void* bytes, size_t length, int* err) {
  auto* state = static_cast<CoreWriterState*>(handle);
  const char* p = static_cast<const char*>(bytes);
  size_t taken = 0;
  while (taken < length && state->remaining > 0) {
    struct pollfd fds[2] = {{state->compressor_out, POLLIN, 0}, {state->compressor_in, POLLOUT, 0}};
    const long r = KernelCall(SYS_poll, fds, 2, -1);
    if (r == -EINTR) continue;
    if (KernelFailed(r)) {
      *err = static_cast<int>(-r);
      return -1;
    }
    if (fds[0].revents != 0) {
      bool eof = false;
      if (!DrainCompressor(state, &eof, err)) return -1;
      if (eof) break;
    }
    if (state->remaining == 0) break;
    if ((fds[1].revents & POLLOUT) != 0) {
      const long w = KernelCall(SYS_write, state->compressor_in, p + taken, length - taken);
      if (w == -EAGAIN || w == -EINTR) continue;
      if (KernelFailed(w)) {
        *err = static_cast<int>(-w);
        return taken > 0 ? static_cast<ssize_t>(taken) : -1;
      }
      taken += static_cast<size_t>(w);
    } else if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      *err = EPIPE;
      return -1;
    }
  }
  if (taken < length) *err = EFBIG;
  return static_cast<ssize_t>(taken);
}

bool SimpleDone(void*) { return false; }

bool PipeDone(void* handle) { return static_cast<CoreWriterState*>(handle)->remaining == 0; }

// Reads until the output ends or the limit is reached. The compressor's input must be closed
// first, or it may go on waiting for more and this loop with it.
int FlushPipe(CoreWriterState* state, int* err) {
  if (!SetBlocking(state->compressor_out, true)) {
    *err = errno;
    return -1;
  }
  bool eof = false;
  while (!eof && state->remaining > 0) {
    if (!DrainCompressor(state, &eof, err)) return -1;
  }
  return 0;
}

// Maps the area with an inaccessible page on each side, so running off either end faults. 8192
// bytes take 16384 of address space, and the pointer returned is 4096 into it. The result is null
// on failure.
void* MapGuardedArea(size_t bytes) {
  const size_t total = bytes + 2 * kGuardBytes;
  long r = KernelCall(SYS_mmap, nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (KernelFailed(r)) return nullptr;
  char* area = reinterpret_cast<char*>(r);
  if (KernelFailed(KernelCall(SYS_mprotect, area + kGuardBytes, bytes, PROT_READ | PROT_WRITE))) {
    KernelCall(SYS_munmap, area, total);
    return nullptr;
  }
  return area + kGuardBytes;
}

void UnmapGuardedArea(void* area, size_t bytes) {
  if (area != nullptr) {
    KernelCall(SYS_munmap, static_cast<char*>(area) - kGuardBytes, bytes + 2 * kGuardBytes);
  }
}

bool Reap(pid_t pid) {
  int status = 0;
  long r;
  do {
    r = KernelCall(SYS_wait4, pid, &status, __WALL, nullptr);
  } while (r == -EINTR);
  return !KernelFailed(r);
}

// Duplicates `fd` to a number above 2. Low results are held open until a higher one comes, since
// dup hands out the lowest free number: with 0 and 2 free it gets 0, 2, then a higher one, and
// closes the first two.
int DupToNewFd(int err_fd, int fd, bool close_on_exec) {
  int made[3];
  int count = 0;
  long dup = KernelCall(SYS_dup, fd);
  while (!KernelFailed(dup) && dup <= 2 && count < 3) {
    made[count++] = static_cast<int>(dup);
    dup = KernelCall(SYS_dup, fd);
  }
  for (int i = 0; i < count; ++i) Close(made[i]);
  if (KernelFailed(dup)) {
    DebugLog(err_fd, "%s:%d dup(%d) failed: %d", kSourceName, __LINE__, fd, static_cast<int>(-dup));
    return -1;
  }
  if (close_on_exec) {
    const long r = KernelCall(SYS_fcntl, dup, F_SETFD, FD_CLOEXEC);
    if (KernelFailed(r)) {
      DebugLog(err_fd, "%s:%d fcntl(%d, F_SETFD, FD_CLOEXEC) failed: %d", kSourceName, __LINE__,
               static_cast<int>(dup), static_cast<int>(-r));
      Close(static_cast<int>(dup));
      return -1;
    }
  }
  return static_cast<int>(dup);
}

// Success leaves one of three results: a plain pipe for an empty list; the compressor's output and
// input in `fds` with its pid in `child`; or -1 in both `fds` when the output is to go
// uncompressed. `selected` tells which entry applies.
bool CreatePipeline(int fds[2], long open_max, const char* path, const CoreDumpCompressor* list,
                    const CoreDumpCompressor** selected, pid_t* child, int* err) {
  *child = -1;
  *selected = list;
  long r = KernelCall(SYS_pipe2, fds, 0);
  if (KernelFailed(r)) {
    *err = static_cast<int>(-r);
    DebugLog(2, "%s:%d pipe(%p) failed: %s(%d)", kSourceName, __LINE__, static_cast<void*>(fds),
             ErrorText(*err), *err);
    return false;
  }
  if (list == nullptr || list->compressor == nullptr) return true;

  int data[2] = {-1, -1};
  int output[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {fds[0], fds[1], data[0], data[1], output[0], output[1]}) {
      if (fd >= 0) Close(fd);
    }
    fds[0] = fds[1] = -1;
  };
  for (int* p : {data, output}) {
    r = KernelCall(SYS_pipe2, p, 0);
    if (KernelFailed(r)) {
      *err = static_cast<int>(-r);
      DebugLog(2, "%s:%d pipe(%p) failed: %s(%d)", kSourceName, __LINE__, static_cast<void*>(p),
               ErrorText(*err), *err);
      close_all();
      return false;
    }
  }
  PipelineChildArgs args{fds[1], open_max, path, list, data[0], output[1]};
  alignas(16) char child_stack[kPipelineChildStackBytes];
  const long flags = CLONE_VM | CLONE_UNTRACED | SIGCHLD;
  const long pid = internal::VornelKernelClone(CreatePipelineChild,
                                               child_stack + sizeof(child_stack), flags, &args);
  if (KernelFailed(pid)) {
    *err = static_cast<int>(-pid);
    DebugLog(2, "%s:%d clone(%p, %p, %d, %p, 0, 0, 0) failed: %s(%d)", kSourceName, __LINE__,
             reinterpret_cast<void*>(CreatePipelineChild),
             static_cast<void*>(child_stack + sizeof(child_stack)), static_cast<int>(flags),
             static_cast<void*>(&args), ErrorText(*err), *err);
    close_all();
    return false;
  }
  // While our own write end is open, the read loop below cannot reach the end of the pipe.
  Close(fds[1]);
  fds[1] = -1;
  const CoreDumpCompressor* last = nullptr;
  // The child is done with our stack once the status pipe ends (execve or exit).
  const auto release_stack = [&] { internal::ForgetStackMarks(child_stack, sizeof(child_stack)); };
  for (;;) {
    const CoreDumpCompressor* report = nullptr;
    const long n = ReadRetrying(fds[0], &report, sizeof(report));
    if (n == 0) break;
    if (KernelFailed(n)) {
      *err = static_cast<int>(-n);
      DebugLog(2, "%s:%d read(%d, %p, %zd) failed: %s(%d)", kSourceName, __LINE__, fds[0],
               static_cast<void*>(&report), sizeof(report), ErrorText(*err), *err);
      // Closing comes before reaping, so that a compressor already started sees its input end and
      // can exit.
      close_all();
      Reap(static_cast<pid_t>(pid));
      release_stack();
      return false;
    }
    if (n == sizeof(report)) last = report;
  }
  release_stack();
  Close(fds[0]);
  fds[0] = -1;
  if (last != nullptr) *selected = last;
  if (last != nullptr && last->compressor != nullptr && last->compressor[0] != '\0') {
    // These ends belong to the child; holding output[1] would keep the compressor's output from
    // ending.
    Close(data[0]);
    Close(output[1]);
    fds[0] = output[0];
    fds[1] = data[1];
    *child = static_cast<pid_t>(pid);
    return true;
  }
  Reap(static_cast<pid_t>(pid));
  close_all();
  if (last != nullptr && last->compressor != nullptr) return true;  // uncompressed is allowed
  *err = ENOENT;
  return false;
}

void DebugLog(int fd, const char* format, ...) {
  char buf[kLogBufferBytes];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof(buf)) n = sizeof(buf) - 1;
  int ignored;
  size_t no_sync = 0;
  c_write(fd, buf, static_cast<size_t>(n), 0, &no_sync, &ignored);
  c_write(fd, "\n", 1, 0, &no_sync, &ignored);
}

// The exit loop is reached if SIGABRT is blocked, ignored or handled by a handler that returns.
void c_abort() {
  KernelCall(SYS_tgkill, KernelCall(SYS_getpid), KernelCall(SYS_gettid), SIGABRT);
  for (;;) KernelCall(SYS_exit, kAbortExitStatus);
}

}  // namespace elfcore_internal
}  // namespace base
