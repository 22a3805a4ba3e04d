// The core-dump entries and their driver, which runs in the thread lister's process while every
// other thread is stopped.
#include "base/coredump.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/internal/elfcore.h"
#include "base/internal/elfcore_io.h"
#include "base/internal/kernel_call.h"
#include "base/linuxthreads.h"

namespace {

using base::elfcore_internal::c_abort;
using base::elfcore_internal::CoreWriterState;
using base::elfcore_internal::DebugLog;
using base::elfcore_internal::ElfCoreInput;
using base::elfcore_internal::ErrorText;
using base::elfcore_internal::kFpRegsBytes;
using base::elfcore_internal::kSourceName;
using base::elfcore_internal::kUserAreaBytes;
using base::elfcore_internal::ProcessRecord;
using base::elfcore_internal::ThreadRecord;
using base::internal::KernelCall;
using base::internal::KernelFailed;

constexpr size_t kDefaultParametersBytes = 112;
// Covers the record up to and including mode, which ends at offset 52 + 4 = 56.
// GetDefaultCoreDumpParametersInternal aborts on a smaller size.
constexpr size_t kMinParametersBytes = 56;
constexpr int kDefaultMode = 0600;
constexpr size_t kPageBytes = 4096;
constexpr size_t kScratchBytes = 4096;
constexpr size_t kStatusReadBytes = 4095;
// Upper bound for closing descriptors when RLIMIT_NOFILE cannot be read.
constexpr long kDefaultOpenMax = 8192;
// With kMinLengthFixed this gives the smallest nonzero max_length accepted: for 3 threads, 808 * 3
// + 616 = 3040 bytes. A smaller limit ends the dump before anything is written.
constexpr size_t kMinLengthPerThread = 808;
constexpr size_t kMinLengthFixed = 616;
constexpr size_t kSocketPathBytes = 108;
constexpr int kConnectTimeoutMillis = 5000;
constexpr uint64_t kDefaultClockTicks = 100;

// The registers of the thread that called an entry, at the call.
struct CallerFrame {
  user_regs_struct regs;
  // errno at entry, put back by the callback before the image is written.
  int errno_value;
  // Compared with the listed thread ids to find whose registers to replace with `regs`; it is also
  // the image's main thread.
  int tid;
};

}  // namespace

// Stores the general registers at its return address into *regs; rax, orig_rax, fs_base and
// gs_base are left 0.
extern "C" void VornelCaptureRegisters(user_regs_struct* regs);
// The store offsets are those of user_regs_struct, r15 at 0 to gs at 208, and must stay in step
// with it. The stored rip is the return address and the stored rsp is 8 above the current one, so
// the record describes the caller just after the call. rdi holds the argument, the address of the
// record itself. A movw into ax leaves the upper bits of rax alone, so rax is cleared before the
// selector moves; the last four rely on the clearing before ss.
__asm__(R"(
  .text
  .hidden VornelCaptureRegisters
  .type VornelCaptureRegisters, @function
VornelCaptureRegisters:
  .cfi_startproc
  movq %r15, 0(%rdi)
  movq %r14, 8(%rdi)
  movq %r13, 16(%rdi)
  movq %r12, 24(%rdi)
  movq %rbp, 32(%rdi)
  movq %rbx, 40(%rdi)
  movq %r11, 48(%rdi)
  movq %r10, 56(%rdi)
  movq %r9, 64(%rdi)
  movq %r8, 72(%rdi)
  movq $0, 80(%rdi)
  movq %rcx, 88(%rdi)
  movq %rdx, 96(%rdi)
  movq %rsi, 104(%rdi)
  movq %rdi, 112(%rdi)
  movq $0, 120(%rdi)
  movq (%rsp), %rax
  movq %rax, 128(%rdi)
  xorl %eax, %eax
  movw %cs, %ax
  movq %rax, 136(%rdi)
  pushfq
  .cfi_adjust_cfa_offset 8
  popq %rax
  .cfi_adjust_cfa_offset -8
  movq %rax, 144(%rdi)
  leaq 8(%rsp), %rax
  movq %rax, 152(%rdi)
  xorl %eax, %eax
  movw %ss, %ax
  movq %rax, 160(%rdi)
  movq $0, 168(%rdi)
  movq $0, 176(%rdi)
  movw %ds, %ax
  movq %rax, 184(%rdi)
  movw %es, %ax
  movq %rax, 192(%rdi)
  movw %fs, %ax
  movq %rax, 200(%rdi)
  movw %gs, %ax
  movq %rax, 208(%rdi)
  ret
  .cfi_endproc
  .size VornelCaptureRegisters, .-VornelCaptureRegisters
)");

namespace {

// A field of the caller's record, or its default when the record is too short for it.
template <typename T>
T Field(const CoreDumpParameters* p, size_t offset, T fallback) {
  // The whole field must lie inside the record. With size 56, mode (52 + 4 = 56) is still read,
  // while sync_interval (56 + 8 = 64) takes its fallback. A null record gives the fallback for
  // each field, so the entries that go through PARAM accept null parameters.
  if (p == nullptr || p->size < offset + sizeof(T)) return fallback;
  T value;
  memcpy(&value, reinterpret_cast<const char*>(p) + offset, sizeof(T));
  return value;
}
// The type comes from the field's declaration, so a plain nullptr or 0 as fallback is converted to
// the field's own type.
#define PARAM(p, field, fallback) \
  Field<decltype(CoreDumpParameters::field)>(p, offsetof(CoreDumpParameters, field), fallback)

// KernelCall hands back a failure as a negative error number, so callers test the result with
// KernelFailed and do not look at errno.
long OpenRetrying(const char* path, int flags, int mode) {
  long fd;
  do {
    fd = KernelCall(SYS_openat, AT_FDCWD, path, flags, mode);
  } while (fd == -EINTR);
  return fd;
}

// Reads up to `size` - 1 bytes of a file and terminates them; the bytes read or a negative error.
long ReadSmallFile(const char* path, char* buf, size_t size) {
  const long fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC, 0);
  if (KernelFailed(fd)) return fd;
  size_t got = 0;
  long n = 0;
  // A read may return fewer bytes than asked for, so reading goes on until end of file, an error
  // or a full buffer. One byte stays free for the terminator; a longer file is cut without an
  // error.
  while (got + 1 < size) {
    n = KernelCall(SYS_read, fd, buf + got, size - 1 - got);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  KernelCall(SYS_close, fd);
  // n still holds the last read's result here. On an error the buffer is left without a
  // terminator, so callers must check the result before they use the text.
  if (KernelFailed(n)) return n;
  buf[got] = '\0';
  return static_cast<long>(got);
}

// Writes n in decimal at p, terminates it and returns the address of the terminator, so that the
// next piece can be appended there. The caller provides the room: up to 20 characters and the NUL
// for a 64-bit value.
char* AppendNumber(char* p, long n) {
  char digits[24];
  int len = 0;
  // Negating in unsigned arithmetic keeps the most negative long defined, where -n would overflow.
  unsigned long u = n < 0 ? 0ul - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
  if (n < 0) *p++ = '-';
  do {
    // Digits come out lowest first and are copied backwards below: 305 is stored as 5, 0, 3 and
    // written as "305". The do loop runs at least once, so 0 gives "0".
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (len > 0) *p++ = digits[--len];
  *p = '\0';
  return p;
}

// The parent id from the dumped process's status file, or the error codes -1 to -4.
int32_t ParentFromStatus(pid_t pid) {
  // Room is ample: 6 characters of "/proc/", at most 11 for a pid, 7 of "/status" and the NUL.
  char path[64];
  char* p = path;
  for (const char* s = "/proc/"; *s;) *p++ = *s++;
  p = AppendNumber(p, pid);
  for (const char* s = "/status"; *s;) *p++ = *s++;
  *p = '\0';
  char text[kStatusReadBytes + 1];
  const long n = ReadSmallFile(path, text, sizeof(text));
  if (n == -ENOENT || n == -EACCES || n == -EPERM) {
    DebugLog(2, "%s:%d Failed to open %s", kSourceName, __LINE__, path);
    return -1;
  }
  if (KernelFailed(n)) {
    DebugLog(2, "%s:%d Failed to read %s", kSourceName, __LINE__, path);
    return -3;
  }
  // The leading newline ties the match to the start of a line, so the same text inside another
  // line's value is not taken for the field.
  const char* line = strstr(text, "\nPPid:\t");
  if (line == nullptr) return -2;
  line += strlen("\nPPid:\t");
  // Without a newline the text was cut inside this line and the number may be incomplete. The
  // check also guarantees that the loop below finds its end.
  if (strchr(line, '\n') == nullptr) return -4;
  int32_t value = 0;
  for (; *line != '\n'; ++line) {
    if (*line < '0' || *line > '9') return -1;
    // For "42" the value goes 0, 4, 42. A character that is not a digit gives -1, the same code as
    // a file that cannot be opened.
    value = value * 10 + (*line - '0');
  }
  return value;
}

// The process record and the thread-record template; false (logged) on failure.
bool FillRecords(ProcessRecord* prpsinfo, ThreadRecord* prstatus) {
  memset(prpsinfo, 0, sizeof(*prpsinfo));
  memset(prstatus, 0, sizeof(*prstatus));
  char scratch[kScratchBytes];
  const long priority = KernelCall(SYS_getpriority, PRIO_PROCESS, 0);
  prpsinfo->pr_nice = KernelFailed(priority) ? 0xff : static_cast<uint8_t>(priority);
  prpsinfo->pr_sname = 'R';
  const long uid = KernelCall(SYS_geteuid);
  const long gid = KernelCall(SYS_getegid);
  // This runs in the lister's process, whose parent is the dumped process, so getppid gives the id
  // the core must carry. The group and session ids are asked of the lister itself, which inherited
  // them.
  const long pid = KernelCall(SYS_getppid);
  const long pgrp = KernelCall(SYS_getpgid, 0);
  const long sid = KernelCall(SYS_getsid, 0);
  // An id that cannot be read is stored as all ones, and the dump goes on.
  prpsinfo->pr_uid = KernelFailed(uid) ? ~0u : static_cast<uint32_t>(uid);
  prpsinfo->pr_gid = KernelFailed(gid) ? ~0u : static_cast<uint32_t>(gid);
  prpsinfo->pr_pid = KernelFailed(pid) ? -1 : static_cast<int32_t>(pid);
  prpsinfo->pr_pgrp = KernelFailed(pgrp) ? -1 : static_cast<int32_t>(pgrp);
  prpsinfo->pr_sid = KernelFailed(sid) ? -1 : static_cast<int32_t>(sid);
  // The lister's own parent is the dumped process, so that process's parent has to be looked up in
  // its status file. An error code from there is stored as it is.
  prpsinfo->pr_ppid = ParentFromStatus(static_cast<pid_t>(pid));

  const long link = KernelCall(SYS_readlink, "/proc/self/exe", scratch, sizeof(scratch));
  if (KernelFailed(link)) {
    DebugLog(2, "%s:%d Readlink /proc/self/exe failed", kSourceName, __LINE__);
    return false;
  }
  // readlink does not terminate its result. A length below the buffer's size proves that the path
  // was not cut and that the terminator fits.
  ELFCORE_EXPECT(static_cast<size_t>(link) < sizeof(scratch));
  scratch[link] = '\0';
  const char* base_name = strrchr(scratch, '/');
  base_name = base_name != nullptr ? base_name + 1 : scratch;
  // NUL-terminated only when shorter than the field.
  const size_t name_length = strlen(base_name);
  memcpy(prpsinfo->pr_fname, base_name,
         name_length < sizeof(prpsinfo->pr_fname) ? name_length : sizeof(prpsinfo->pr_fname));

  long fd = OpenRetrying("/proc/self/cmdline", O_RDONLY | O_CLOEXEC, 0);
  if (KernelFailed(fd)) {
    DebugLog(2, "%s:%d Failed to open /proc/self/cmdline", kSourceName, __LINE__);
    return false;
  }
  long n = KernelCall(SYS_read, fd, prpsinfo->pr_psargs, sizeof(prpsinfo->pr_psargs));
  KernelCall(SYS_close, fd);
  // An unreadable command line leaves the arguments empty instead of failing the dump; a file that
  // cannot be opened at all does fail it.
  if (KernelFailed(n)) n = 0;
  for (long i = 0; i < n; ++i) {
    // The kernel separates the arguments with NUL bytes. As spaces they read as one line: "a\0b\0"
    // becomes "a b ". Text that fills the field has no terminator.
    if (prpsinfo->pr_psargs[i] == '\0') prpsinfo->pr_psargs[i] = ' ';
  }
  for (size_t i = static_cast<size_t>(n); i < sizeof(prpsinfo->pr_psargs); ++i) {
    prpsinfo->pr_psargs[i] = '\0';
  }

  // This reuses scratch, which base_name points into, so the program name must have been copied
  // out before.
  n = ReadSmallFile("/proc/self/stat", scratch, sizeof(scratch));
  if (n == -ENOENT || n == -EACCES) {
    DebugLog(2, "%s:%d Failed to open /proc/self/stat", kSourceName, __LINE__);
    return false;
  }
  if (KernelFailed(n)) {
    DebugLog(2, "%s:%d Failed to read /proc/self/stat", kSourceName, __LINE__);
    return false;
  }
  // The times are in clock ticks.
  uint64_t hz = base::elfcore_internal::AuxiliaryValue(AT_CLKTCK);
  if (hz == 0) hz = kDefaultClockTicks;
  if (!base::elfcore_internal::ThreadRecordFromStat(scratch, hz, prstatus)) {
    DebugLog(2, "%s:%d Failed to parse /proc/self/stat", kSourceName, __LINE__);
    return false;
  }
  // Set after ThreadRecordFromStat has filled the record, so that these ids agree with the process
  // record and do not describe the lister.
  prstatus->pr_ppid = prpsinfo->pr_ppid;
  prstatus->pr_pgrp = prpsinfo->pr_pgrp;
  prstatus->pr_sid = prpsinfo->pr_sid;
  // This holds for each thread in the image, because the callback gives up when any thread's
  // floating-point registers cannot be read.
  prstatus->pr_fpvalid = 1;
  return true;
}

bool GetRegSet(pid_t tid, int set, void* buf, size_t size) {
  struct iovec io = {buf, size};
  const long r = KernelCall(SYS_ptrace, PTRACE_GETREGSET, tid, set, &io);
  if (KernelFailed(r)) {
    const int err = static_cast<int>(-r);
    DebugLog(2, "%s:%d ptrace(PTRACE_GETREGSET, %d, %ld, {%p, %zd}) failed: %s(%d)", kSourceName,
             __LINE__, tid, static_cast<long>(set), buf, size, ErrorText(err), err);
    return false;
  }
  // The kernel sets iov_len to the number of bytes it stored. A shorter set would leave the rest
  // of the record unfilled, so it counts as a failure.
  if (io.iov_len != size) {
    DebugLog(2, "%s:%d ptrace GETREGSET short read %lu expected %zd", kSourceName, __LINE__,
             static_cast<unsigned long>(io.iov_len), size);
    return false;
  }
  return true;
}

// Opens the core file: never through a symbolic link, and an existing file only when it is a
// regular file of this user; it gets `mode` either way. The file is locked (flock) until it is
// closed: copies of one program that fail at once under the same name ("core" in a shared
// logging directory) write their cores one after the other, each whole, instead of into each
// other's. A file that the holder before removed (its core failed) or replaced while this one
// waited is opened again, so the lock is always that of the file the name leads to.
long OpenCoreFile(const char* name, int mode) {
  // The order matters: open without truncating, check the owner and type, lock, check that the
  // name still leads to this file, and then empty it. O_TRUNC at the open would destroy a file
  // that fails the checks or that another process is still writing. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a reader.
  for (int attempt = 0;; ++attempt) {
    const long fd =
        OpenRetrying(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (KernelFailed(fd)) return fd;
    struct stat st;
    long r = KernelCall(SYS_fstat, fd, &st);
    if (!KernelFailed(r) && (!S_ISREG(st.st_mode) || st.st_uid != KernelCall(SYS_geteuid))) {
      r = -EPERM;
    }
    if (!KernelFailed(r)) {
      do {
        r = KernelCall(SYS_flock, fd, LOCK_EX);
      } while (r == -EINTR);
    }
    if (!KernelFailed(r)) {
      struct stat now;
      const long named = KernelCall(SYS_newfstatat, AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW);
      // Device and inode together identify a file. If the name is gone or leads to another one,
      // the lock held is on the wrong file; closing the descriptor releases it and the name is
      // opened again. The bound of 100 keeps a name that keeps changing from making the loop
      // endless.
      if ((KernelFailed(named) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) &&
          attempt < 100) {
        KernelCall(SYS_close, fd);
        continue;
      }
    }
    if (!KernelFailed(r)) r = KernelCall(SYS_ftruncate, fd, 0);
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set explicitly here.
    if (!KernelFailed(r)) r = KernelCall(SYS_fchmod, fd, mode & 07777);
    // Drops O_NONBLOCK, which was wanted for the open alone.
    if (!KernelFailed(r)) r = KernelCall(SYS_fcntl, fd, F_SETFL, O_WRONLY);
    if (KernelFailed(r)) {
      KernelCall(SYS_close, fd);
      return r;
    }
    return fd;
  }
}

void CloseIfOpen(int fd) {
  if (fd >= 0) KernelCall(SYS_close, fd);
}

// Closes every descriptor below `open_max` except `keep`.
void CloseAllBut(long open_max, int keep) {
  for (long fd = 0; fd < open_max; ++fd) {
    if (fd != keep) KernelCall(SYS_close, fd);
  }
}

// The forked copy of descriptor mode: hands the read end of its pipe to the lister over
// `socket`, then writes the image into the pipe. Never returns.
[[noreturn]] void ServeImage(int socket, long open_max, const char* path,
                             const CoreDumpCompressor* compressors, const ElfCoreInput& input) {
  int fds[2] = {-1, -1};
  // Starts at the head of the list and is passed to CreatePipeline to be replaced. The pointer's
  // value is sent over the socket; it means the same to the receiver because a forked copy keeps
  // the addresses of the original.
  const CoreDumpCompressor* selected = compressors;
  pid_t compressor = -1;
  int err = 0;
  bool ok = base::elfcore_internal::CreatePipeline(fds, open_max, path, compressors, &selected,
                                                   &compressor, &err);
  // Without a compressor's pipeline there are no descriptors yet, so a plain pipe takes its place:
  // fds[0] for the reader, fds[1] for the image.
  if (ok && fds[0] < 0) ok = !KernelFailed(KernelCall(SYS_pipe2, fds, 0));
  if (!ok) {
    DebugLog(2, "%s:%d Forked child failed to establish compression pipeline: %s(%d)", kSourceName,
             __LINE__, ErrorText(err), err);
    // Ending here closes the last copy of this socket end, so ImageDescriptor reads end of file,
    // finds no descriptor and returns -1.
    c_abort();
  }
  char control[CMSG_SPACE(sizeof(int))] = {};
  // Passing a descriptor over a stream socket needs at least one byte of ordinary data with it;
  // the selected entry's address serves as that data.
  struct iovec io = {&selected, sizeof(selected)};
  struct msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fds[0], sizeof(int));
  long r;
  do {
    r = KernelCall(SYS_sendmsg, socket, &msg, 0);
  } while (r == -EINTR);
  int local_errno = KernelFailed(r) ? static_cast<int>(-r) : 0;
  if (local_errno == 0) {
    r = KernelCall(SYS_shutdown, socket, SHUT_RDWR);
    local_errno = KernelFailed(r) ? static_cast<int>(-r) : 0;
  }
  ELFCORE_EXPECT(local_errno == 0);
  // This copy's own read end must go too. While it stayed open, the pipe would not break when the
  // real reader closes its end, and the writes could block forever.
  CloseAllBut(open_max, fds[1]);
  CoreWriterState state = {};
  state.out_fd = fds[1];
  state.compressor_in = state.compressor_out = -1;
  base::elfcore_internal::CreateElfCore(&state, base::elfcore_internal::SimpleWriter,
                                        base::elfcore_internal::SimpleDone, input);
  // The write end is closed before the wait: a compressor reads until end of file, so reaping it
  // first would wait for a process that is itself waiting for input.
  KernelCall(SYS_close, fds[1]);
  if (compressor > 0) base::elfcore_internal::Reap(compressor);
  for (;;) KernelCall(SYS_exit, 0);
}

// Descriptor mode: a forked copy of the process writes the image into a pipe whose read end
// comes back here. The copy is forked through an intermediate child that is reaped at once, so
// that no zombie is left behind.
int ImageDescriptor(long open_max, const char* path, const CoreDumpParameters* params,
                    const ElfCoreInput& input) {
  const CoreDumpCompressor* compressors = PARAM(params, compressors, nullptr);
  const CoreDumpCompressor** selected_out = PARAM(params, selected_compressor, nullptr);
  int pair[2];
  long r = KernelCall(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  if (KernelFailed(r)) return -1;
  uint64_t all = ~uint64_t{0};
  uint64_t old_mask = 0;
  // The forked processes inherit the full mask, so none of the program's signal handlers runs in
  // them, and a write to a closed pipe comes back as an error instead of a fatal SIGPIPE. The
  // lister's own mask is restored after the fork.
  KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_mask, sizeof(all));
  // With only SIGCHLD as flags and no new stack, clone acts like fork: the child continues here on
  // a copy of the memory. The image is therefore a snapshot, and the original can run on while it
  // is written.
  const long intermediate = KernelCall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (intermediate == 0) {
    KernelCall(SYS_close, pair[0]);
    const long worker = KernelCall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (worker == 0) ServeImage(pair[1], open_max, path, compressors, input);
    for (;;) KernelCall(SYS_exit, 0);
  }
  KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof(old_mask));
  // With this copy closed, the worker's side holds the last ones. If the worker cannot start or
  // dies early, recvmsg returns 0 at end of file instead of waiting forever, and fd stays -1.
  KernelCall(SYS_close, pair[1]);
  if (KernelFailed(intermediate)) {
    KernelCall(SYS_close, pair[0]);
    return -1;
  }
  base::elfcore_internal::Reap(static_cast<pid_t>(intermediate));

  const CoreDumpCompressor* selected = nullptr;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct iovec io = {&selected, sizeof(selected)};
  struct msghdr msg = {};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  do {
    r = KernelCall(SYS_recvmsg, pair[0], &msg, 0);
  } while (r == -EINTR);
  int fd = -1;
  if (!KernelFailed(r)) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        memcpy(&fd, CMSG_DATA(c), sizeof(int));
      }
    }
    // The choice is reported only when the whole pointer arrived; otherwise the caller's variable
    // keeps the end-of-list entry that the callback put there.
    if (r == sizeof(selected) && selected != nullptr && selected_out != nullptr) {
      *selected_out = selected;
    }
  }
  KernelCall(SYS_shutdown, pair[0], SHUT_RDWR);
  KernelCall(SYS_close, pair[0]);
  return fd;
}

// The image to a file, a descriptor or through a compressor; 0 or -1.
int WriteImage(long open_max, const char* path, const CoreDumpParameters* params,
               const char* file_name, int fd, const ElfCoreInput& input) {
  const CoreDumpCompressor* compressors = PARAM(params, compressors, nullptr);
  const CoreDumpCompressor** selected_out = PARAM(params, selected_compressor, nullptr);
  const size_t max_length = PARAM(params, max_length, ~size_t{0});
  int pipe_fds[2] = {-1, -1};
  pid_t compressor = -1;
  const CoreDumpCompressor* selected = nullptr;
  int err = 0;
  if (compressors != nullptr && compressors->compressor != nullptr) {
    if (!base::elfcore_internal::CreatePipeline(pipe_fds, open_max, path, compressors, &selected,
                                                &compressor, &err)) {
      DebugLog(2, "%s:%d Failed to establish compression pipeline: %s(%d)", kSourceName, __LINE__,
               ErrorText(err), err);
      return -1;
    }
    if (selected_out != nullptr) *selected_out = selected;
  }
  // Run on each way out once a pipeline may exist. It resets what it closes, and without a
  // compressor it does nothing.
  const auto close_pipeline = [&] {
    CloseIfOpen(pipe_fds[0]);
    CloseIfOpen(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
    if (compressor > 0) base::elfcore_internal::Reap(compressor);
    compressor = -1;
  };
  // A limit of 0 means that nothing is written: success, and no file is created.
  if (max_length == 0) {
    close_pipeline();
    return 0;
  }
  // A descriptor from the caller is used as it is and left open. With a negative fd a file is
  // opened below, so out_fd differs from fd exactly when this function owns the file; the cleanup
  // relies on that.
  int out_fd = fd;
  char name[kScratchBytes];  // the file opened here, removed again when its image fails
  if (out_fd < 0) {
    const char* suffix = "";
    if (selected != nullptr && selected->compressor != nullptr && selected->suffix != nullptr) {
      suffix = selected->suffix;
    }
    const size_t name_length = strlen(file_name);
    const size_t suffix_length = strlen(suffix);
    // The sum must stay below the buffer's size so that the NUL fits; the second memcpy brings it
    // along with the suffix.
    if (name_length + suffix_length >= sizeof(name)) {
      close_pipeline();
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, file_name, name_length);
    memcpy(name + name_length, suffix, suffix_length + 1);
    const long opened = OpenCoreFile(name, PARAM(params, mode, kDefaultMode));
    if (KernelFailed(opened)) {
      err = static_cast<int>(-opened);
      DebugLog(2, "%s:%d open(%s) failed: %s(%d)", kSourceName, __LINE__, name, ErrorText(err),
               err);
      close_pipeline();
      errno = err;
      return -1;
    }
    out_fd = static_cast<int>(opened);
  }
  CoreWriterState state = {};
  state.remaining = max_length;
  state.sync_interval = PARAM(params, sync_interval, size_t{0});
  state.until_sync = state.sync_interval;
  state.compressor_in = pipe_fds[1];
  state.compressor_out = pipe_fds[0];
  state.out_fd = out_fd;
  const bool compressing = compressor > 0;
  if (compressing) {
    // One thread both feeds the compressor and drains its output. With blocking descriptors it
    // could wait to write while the compressor waits for its full output to be read, and neither
    // would move.
    const int both[2] = {pipe_fds[0], pipe_fds[1]};
    for (int p : both) {
      const long flags = KernelCall(SYS_fcntl, p, F_GETFL);
      if (!KernelFailed(flags)) KernelCall(SYS_fcntl, p, F_SETFL, flags | O_NONBLOCK);
    }
  }
  ElfCoreInput trimmed = input;
  // The limit is put into state.remaining in either case, but CreateElfCore is told of it only
  // under the priority flag; otherwise its input carries 0.
  trimmed.max_length =
      (PARAM(params, flags, 0u) & kCoreDumpLimitedByPriority) != 0 ? max_length : 0;
  bool ok = base::elfcore_internal::CreateElfCore(
      &state,
      compressing ? base::elfcore_internal::PipeWriter : base::elfcore_internal::LimitWriter,
      base::elfcore_internal::PipeDone, trimmed, &err);
  if (compressing) {
    // Closing the compressor's input gives it end of file, without which it would not finish and
    // its output would not end. This happens even after a failed image.
    KernelCall(SYS_close, pipe_fds[1]);
    pipe_fds[1] = -1;
    if (base::elfcore_internal::FlushPipe(&state, &err) != 0) ok = false;
  }
  // The compressor's output is closed before it is reaped: one stopped early by the length
  // limit ends on a broken pipe instead of waiting for a reader.
  close_pipeline();
  if (out_fd != fd) {
    // A core cut short by a write that failed (a full disk, the file-size limit) is no core: gdb
    // reads what is there with a warning only, and the space it holds may be what the kernel's
    // core needs next. It goes while the file's lock is held, so that a copy waiting for the lock
    // opens the name again instead of writing into the removed file.
    if (!ok) KernelCall(SYS_unlink, name);
    KernelCall(SYS_close, out_fd);
  }
  if (ok) return 0;
  errno = err != 0 ? err : EIO;
  return -1;
}

// The lister's callback: gathers the stopped threads' state and writes the image.
int InternalGetCoreDump(void* frame_arg, int num_threads, pid_t* pids, va_list ap) {
  // The variable arguments must be read in the order and with the types RunDump passes them: the
  // parameters, the file name, the descriptor and the search path.
  const auto* frame = static_cast<const CallerFrame*>(frame_arg);
  const auto* params = va_arg(ap, const CoreDumpParameters*);
  const char* file_name = va_arg(ap, const char*);
  const int fd = va_arg(ap, int);
  const char* path = va_arg(ap, const char*);

  const size_t per_thread = sizeof(user_regs_struct) + kFpRegsBytes;
  // One area holds the register records of the listed threads followed by their floating-point
  // records, rounded up to whole pages. If kFpRegsBytes is 512, 10 threads need 10 * (216 + 512) =
  // 7280 bytes and get 8192.
  const size_t array_bytes =
      (static_cast<size_t>(num_threads) * per_thread + kPageBytes - 1) / kPageBytes * kPageBytes;
  auto* arrays = static_cast<char*>(base::elfcore_internal::MapGuardedArea(array_bytes));
  int result = -1;
  int err = 0;
  // Each break leads to the shared ending, because the threads have to be resumed on failure as
  // well. Breaks before err is set leave it 0, which becomes EIO there.
  do {
    if (arrays == nullptr) break;
    auto* regs = reinterpret_cast<user_regs_struct*>(arrays);
    auto* fpregs = reinterpret_cast<uint8_t*>(arrays) +
                   static_cast<size_t>(num_threads) * sizeof(user_regs_struct);
    alignas(8) uint8_t user_area[kUserAreaBytes] = {};
    bool ok = true;
    for (int i = 0; ok && i < num_threads; ++i) {
      ok = GetRegSet(pids[i], NT_PRSTATUS, &regs[i], sizeof(regs[i])) &&
           GetRegSet(pids[i], NT_PRFPREG, fpregs + static_cast<size_t>(i) * kFpRegsBytes,
                     kFpRegsBytes);
      // The kernel's registers for this thread show it deep inside the lister call. The ones
      // captured in RunDump replace them, so that a backtrace starts at the dump's entry; fs_base
      // and gs_base come from the kernel because the capture leaves them 0.
      if (ok && pids[i] == frame->tid) {
        errno = frame->errno_value;
        user_regs_struct caller = frame->regs;
        caller.fs_base = regs[i].fs_base;
        caller.gs_base = regs[i].gs_base;
        regs[i] = caller;
      }
    }
    if (!ok) break;
    if (num_threads > 0) {
      for (size_t off = 0; off < kUserAreaBytes; off += sizeof(long)) {
        long word = 0;
        // The raw system call stores the word through its last argument and returns a status,
        // unlike the library's wrapper. A word that cannot be read stays 0.
        if (!KernelFailed(KernelCall(SYS_ptrace, PTRACE_PEEKUSER, pids[0], off, &word))) {
          memcpy(user_area + off, &word, sizeof(word));
        }
      }
      // struct user begins with the general registers. They are copied from regs[0], which may
      // hold the captured set, so that the two agree.
      memcpy(user_area, &regs[0], sizeof(regs[0]));
    }
    ProcessRecord prpsinfo;
    ThreadRecord prstatus;
    if (!FillRecords(&prpsinfo, &prstatus)) break;
    struct rlimit limit;
    const long open_max = KernelFailed(KernelCall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit))
                              ? kDefaultOpenMax
                              : static_cast<long>(limit.rlim_cur);

    const size_t max_length = PARAM(params, max_length, ~size_t{0});
    const size_t least = kMinLengthPerThread * static_cast<size_t>(num_threads) + kMinLengthFixed;
    if (max_length != 0 && max_length < least) {
      DebugLog(2, "%s:%d max_length: %zu < %zu", kSourceName, __LINE__, max_length, least);
      break;
    }
    const CoreDumpCompressor* compressors = PARAM(params, compressors, nullptr);
    const CoreDumpCompressor** selected = PARAM(params, selected_compressor, nullptr);
    if (selected != nullptr) {
      // Starts the caller's result at the entry that ends the list, or at null without a list. It
      // is replaced later if a compressor is chosen.
      const CoreDumpCompressor* end = compressors;
      while (end != nullptr && end->compressor != nullptr) ++end;
      *selected = end;
    }
    if (CoreDumpPrepareCallback prepare = PARAM(params, prepare_callback, nullptr)) {
      // The record points into the mapped arrays and this stack frame, which go away after the
      // dump, so the callback must not keep the pointers.
      const CoreDumpThreadState state = {
          num_threads, pids,          regs,    sizeof(user_regs_struct),
          fpregs,      kFpRegsBytes,  nullptr, 0,
          user_area,   kUserAreaBytes};
      prepare(&state, PARAM(params, prepare_argument, nullptr));
    }
    ElfCoreInput input = {};
    input.process = &prpsinfo;
    input.user_area = user_area;
    input.thread_template = &prstatus;
    input.num_threads = num_threads;
    input.thread_ids = pids;
    input.regs = regs;
    input.fpregs = fpregs;
    input.main_thread = frame->tid;
    input.notes = PARAM(params, notes, nullptr);
    input.note_count = PARAM(params, note_count, 0);
    input.mapping_filter = PARAM(params, mapping_filter, nullptr);
    input.signal_context = PARAM(params, signal_context, nullptr);
    input.sanitized_regions = PARAM(params, sanitized_regions, nullptr);
    input.sanitized_regions_count = PARAM(params, sanitized_regions_count, size_t{0});
    // With neither a file name nor a descriptor, the caller gets a readable descriptor, and the
    // result is that number instead of 0.
    if (file_name == nullptr && fd < 0) {
      result = ImageDescriptor(open_max, path, params, input);
    } else {
      result = WriteImage(open_max, path, params, file_name, fd, input);
    }
    err = errno;
  } while (false);
  // In descriptor mode the forked copy may still be writing at this point; it has its own memory,
  // so the threads can run again. errno is set last, since the calls before it may change it.
  ResumeAllProcessThreads(num_threads, pids);
  if (arrays != nullptr) base::elfcore_internal::UnmapGuardedArea(arrays, array_bytes);
  if (result < 0 && err == 0) err = EIO;
  errno = err;
  return result;
}

__attribute__((noinline)) int RunDump(const CoreDumpParameters* params, const char* file_name,
                                      int fd) {
  // Refused before any thread stops: the image writer cannot skip a region it has passed.
  if (!base::elfcore_internal::SanitizedRegionsValid(
          PARAM(params, sanitized_regions, nullptr),
          PARAM(params, sanitized_regions_count, size_t{0}))) {
    errno = EINVAL;
    return -1;
  }
  CallerFrame frame;
  frame.errno_value = errno;
  // Must be called from this function itself: the captured rip and rsp belong to the caller's
  // frame, which has to exist for as long as the dump runs.
  VornelCaptureRegisters(&frame.regs);
  const long tid = KernelCall(SYS_gettid);
  // In a process's main thread the two ids are equal, so the process id stands in when gettid
  // fails.
  frame.tid = static_cast<int>(KernelFailed(tid) ? KernelCall(SYS_getpid) : tid);
  // getenv runs here, as an argument, before any thread is stopped. The order of the trailing
  // arguments is the one InternalGetCoreDump reads back.
  const int result = ListAllProcessThreadsConserveStack(&frame, InternalGetCoreDump, params,
                                                        file_name, fd, getenv("PATH"));
  __asm__ volatile("" ::: "memory");  // keeps this frame, the dump's top, on the stack
  return result;
}

}  // namespace

extern "C" {

void GetDefaultCoreDumpParametersInternal(CoreDumpParameters* params, size_t size) {
  if (size < kMinParametersBytes) abort();
  memset(params, 0, size);
  // Records the caller's own size, so that a record from a caller with a shorter layout stays
  // short and Field supplies the rest.
  params->size = size;
  params->max_length = ~size_t{0};
  params->mode = kDefaultMode;
}

int GetCoreDump() {
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  return RunDump(&params, nullptr, -1);
}

int GetCoreDumpWith(const CoreDumpParameters* params) {
  // The result is a stream read by the caller, for which no limit is applied, so a record that
  // asks for one is refused instead of silently ignored.
  if ((PARAM(params, flags, 0u) & (kCoreDumpLimited | kCoreDumpLimitedByPriority)) != 0) {
    errno = EINVAL;
    return -1;
  }
  return RunDump(params, nullptr, -1);
}

int GetCompressedCoreDump(const CoreDumpCompressor compressors[],
                          const CoreDumpCompressor** selected) {
  CoreDumpParameters params;
  GetDefaultCoreDumpParametersInternal(&params, sizeof(params));
  params.compressors = compressors;
  params.selected_compressor = selected;
  return RunDump(&params, nullptr, -1);
}

int WriteCoreDumpWith(const CoreDumpParameters* params, const char* file_name) {
  if (file_name[0] == '@') {
    const int socket = ConnectToCoredumpSocket(file_name);
    // The file is used only when no connection is made. Once connected, a failed dump is returned
    // as a failure. The fallback file's name keeps its "@".
    if (socket >= 0) {
      const int result = RunDump(params, nullptr, socket);
      // Saved around the close, so that the caller sees the dump's error.
      const int err = errno;
      KernelCall(SYS_close, socket);
      errno = err;
      return result;
    }
  }
  return RunDump(params, file_name, -1);
}

int WriteCoreDumpToFD(const CoreDumpParameters* params, int fd) {
  // fd must not be negative: a null name with a negative descriptor is how RunDump is asked for
  // descriptor mode.
  return RunDump(params, nullptr, fd);
}

int SetCoreDumpLimitedByPriority(CoreDumpParameters* params, size_t max_length) {
  // The record must reach at least to offset 32, so that flags, max_length and compressors, used
  // below, lie inside it.
  if (params->size < offsetof(CoreDumpParameters, selected_compressor)) abort();
  if ((params->flags & kCoreDumpLimited) != 0 || params->compressors != nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Both bits are set, so a second call finds kCoreDumpLimited and is refused with EINVAL.
  params->flags |= kCoreDumpLimited | kCoreDumpLimitedByPriority;
  params->max_length = max_length;
  return 0;
}

int ConnectToCoredumpSocket(const char* socket_name) {
  const size_t length = strlen(socket_name);
  if (length >= kSocketPathBytes) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_name, length);
  // A leading NUL in place of the first character puts the name in the abstract namespace.
  address.sun_path[0] = '\0';
  const long fd = KernelCall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (KernelFailed(fd)) {
    errno = static_cast<int>(-fd);
    return -1;
  }
  // The address length is the 2-byte family plus the name, with no trailing NUL, because each byte
  // counts in an abstract name. "@core" gives 5 + 2 = 7: the family, a NUL and "core".
  long r = KernelCall(SYS_connect, fd, &address, length + 2);
  if (r == -EINPROGRESS) {
    struct pollfd p = {static_cast<int>(fd), POLLOUT, 0};
    r = KernelCall(SYS_poll, &p, 1, kConnectTimeoutMillis);
    if (r == 0) r = -ETIMEDOUT;
    if (!KernelFailed(r)) {
      // A socket becomes writable when the connection fails as well, so the outcome has to be read
      // from SO_ERROR.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      r = KernelCall(SYS_getsockopt, fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (!KernelFailed(r) && so_error != 0) r = -so_error;
    }
  }
  if (!KernelFailed(r)) {
    struct ucred peer = {};
    socklen_t len = sizeof(peer);
    r = KernelCall(SYS_getsockopt, fd, SOL_SOCKET, SO_PEERCRED, &peer, &len);
    // An image carries the process's memory, and abstract names have no file permissions to
    // restrict who may listen on them, so the peer's user id decides: root or this process's
    // effective user.
    if (!KernelFailed(r) && peer.uid != 0 &&
        static_cast<long>(peer.uid) != KernelCall(SYS_geteuid)) {
      r = -EPERM;
    }
  }
  if (!KernelFailed(r)) {
    const long flags = KernelCall(SYS_fcntl, fd, F_GETFL);
    // Non-blocking mode was for the bounded connect. The image is then written to a blocking
    // socket, where a slow receiver delays the write instead of failing it.
    r = KernelFailed(flags) ? flags : KernelCall(SYS_fcntl, fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (KernelFailed(r)) {
    KernelCall(SYS_close, fd);
    errno = static_cast<int>(-r);
    return -1;
  }
  return static_cast<int>(fd);
}

}  // extern "C"
