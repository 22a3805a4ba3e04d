/*
 * Reads Linux /proc entries and parses or formats mapping lines, with the process clock alongside.
 * ConstructFilename builds the paths, prepending a private copy of the prefix flag that the flag's
 * update callback refreshes under a spinlock. The descriptor readers loop over short reads and
 * EINTR, and both debugger queries share one bounded read of the status file. The mapping iterator
 * uses a single buffer, first for the path and then for the text, and hands out pointers into it,
 * so advancing it can overwrite earlier results.
 */
#include "base/proc_maps.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/strerror.h"
#include "core/log/log.h"
#include "core/time/clock.h"

namespace {

// Declared ahead because the flag's definition takes its address, while the body needs the flag.
void OnProcfsPrefixChange();

}  // namespace

CORE_FLAG(std::string, procfs_prefix, "",
          "string to prepend to /proc filenames opened via OpenProcFile")
    .OnUpdate(&OnProcfsPrefixChange);

namespace {

// The flag's value, kept where file names can be built without reading the flag.
core::base_internal::SpinLock prefix_lock;
std::string* procfs_prefix_copy = nullptr;  // guarded by prefix_lock

void OnProcfsPrefixChange() {
  std::string value = core::GetFlag(FLAGS_procfs_prefix);
  core::base_internal::SpinLockHolder lock(&prefix_lock);
  if (procfs_prefix_copy == nullptr) {
    // Null already means no prefix, so an empty value needs no string until a copy exists.
    if (value.empty()) return;
    procfs_prefix_copy = new std::string;
  }
  // The old text moves into value, which is declared before the lock and is therefore freed after
  // the lock is released.
  procfs_prefix_copy->swap(value);
}

constexpr char kProcPrefix[] = "/proc";
constexpr char kMapsSpec[] = "/proc/%d/task/%d/maps";
constexpr char kStatusFile[] = "/proc/self/status";
// A TracerPid line that starts beyond this limit is treated as absent, so the limit has to cover
// the lines before it.
constexpr size_t kStatusReadBytes = 150;
constexpr char kTracerKey[] = "TracerPid:\t";

core::Time init_vornel_time = core::UnixEpoch();  // written once at start-up

int OpenRetrying(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace proc_maps_internal {

// The return value leaves out the prefix. With prefix "/tmp/t" and pid 42, kMapsSpec gives
// "/tmp/t/proc/42/task/42/maps" and the result is 21, the length from "/proc" on.
int ConstructFilename(const char* spec, pid_t pid, char* buf, size_t size) {
  if (pid == 0) pid = getpid();
  size_t prefix_len = 0;
  if (strncmp(spec, kProcPrefix, sizeof(kProcPrefix) - 1) == 0) {
    core::base_internal::SpinLockHolder lock(&prefix_lock);
    if (procfs_prefix_copy != nullptr) {
      // Capping at size keeps the copy inside buf. A prefix that fills it leaves buf_size 0, which
      // the length check below turns into the fatal error.
      prefix_len = std::min(procfs_prefix_copy->size(), size);
      memcpy(buf, procfs_prefix_copy->data(), prefix_len);
    }
  }
  buf += prefix_len;
  const int buf_size = static_cast<int>(size - prefix_len);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The pid is passed twice for patterns that name a thread too; printf ignores arguments that a
  // pattern does not use.
  const int length = snprintf(buf, buf_size, spec, pid, pid);
#pragma GCC diagnostic pop
  if (length >= buf_size) {
    RAW_LOG(FATAL, "Check %s failed: %s", "snprintf(buf, buf_size, spec, pid, pid) < buf_size",
            "Output truncated.");
  }
  return length;
}

}  // namespace proc_maps_internal

std::string DescribeErr(int err) {
  return core::base_internal::StrError(err) + " [" + std::to_string(err) + "]";
}

int OpenProcFd(const char* spec, pid_t pid) {
  char path[PATH_MAX];
  proc_maps_internal::ConstructFilename(spec, pid, path, sizeof(path));
  const int fd = OpenRetrying(path);
  if (fd < 0) {
    // Saved at once, since the logging calls below may change errno.
    const int err = errno;
    if (VLOG_IS_ON(2)) {
      RAW_LOG(INFO, "%s: Error opening file %s for reading: %s", spec, path,
              DescribeErr(err).c_str());
    }
  }
  return fd;
}

FILE* OpenProcFile(const char* spec, pid_t pid) {
  char path[PATH_MAX];
  proc_maps_internal::ConstructFilename(spec, pid, path, sizeof(path));
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    const int err = errno;
    if (VLOG_IS_ON(2)) {
      RAW_LOG(INFO, "%s: Error opening file %s for reading: %s", spec, path,
              DescribeErr(err).c_str());
    }
  }
  return file;
}

int ReadProcFileToString(const char* spec, pid_t pid, size_t max_size, std::string* output) {
  if (output == nullptr) {
    CORE_INTERNAL_LOG(FATAL, "Check output != nullptr failed: output cannot be null");
    abort();
  }
  const int fd = OpenProcFd(spec, pid);
  output->clear();
  if (fd < 0) return -1;
  // The whole of max_size is allocated before reading, however small the file is; the final resize
  // and shrink drop the excess.
  output->resize(max_size);
  size_t total = 0;
  while (total < max_size) {
    const ssize_t n = read(fd, output->data() + total, max_size - total);
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and a read error both stop here, so an error midway still returns the bytes
      // read so far, not -1.
      break;
    }
  }
  close(fd);
  output->resize(total);
  output->shrink_to_fit();
  return static_cast<int>(total);
}

namespace {

// Reads the start of this process's status file into buf and returns where the value of its
// TracerPid line begins, or null when the file or the line is not there.
const char* ReadTracerValue(char (&buf)[kStatusReadBytes + 1]) {
  const int fd = OpenProcFd(kStatusFile, 0);
  if (fd < 0) return nullptr;
  size_t total = 0;
  while (total < kStatusReadBytes) {
    const ssize_t n = read(fd, buf + total, kStatusReadBytes - total);
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  // The array has one byte more than the read limit, so the terminator fits even after a full
  // read.
  buf[total] = '\0';
  // The key counts only where a line begins: the command name on the first line may hold it.
  const char* key = strstr(buf, kTracerKey);
  while (key != nullptr && key != buf && key[-1] != '\n') key = strstr(key + 1, kTracerKey);
  return key != nullptr ? key + sizeof(kTracerKey) - 1 : nullptr;
}

}  // namespace

// Only a value of exactly "0" before the newline counts as no tracer; a missing file or line also
// gives false.
bool IsDebuggerAttached() {
  char buf[kStatusReadBytes + 1];
  const char* value = ReadTracerValue(buf);
  if (value == nullptr) return false;
  return !(value[0] == '0' && value[1] == '\n');
}

// Unlike IsDebuggerAttached, this parses the number and accepts it only if a newline follows the
// digits, so a value cut off by the read limit gives 0.
pid_t TracerPid() {
  char buf[kStatusReadBytes + 1];
  const char* value = ReadTracerValue(buf);
  if (value == nullptr) return 0;
  int64_t pid = 0;
  for (; *value >= '0' && *value <= '9'; ++value) {
    pid = pid * 10 + (*value - '0');
    // Checked after each digit, so the 64-bit accumulator cannot overflow and the final cast to
    // pid_t keeps the value.
    if (pid > INT32_MAX) return 0;
  }
  return *value == '\n' ? static_cast<pid_t>(pid) : 0;
}

namespace base {

core::Duration CPUUsage() {
  timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
    const int err = errno;
    if (err != EINVAL) RAW_LOG(ERROR, "Got bad error code from clock_gettime: %d", err);
    return core::ZeroDuration();
  }
  return core::DurationFromTimespec(ts);
}

namespace internal {
// A plain store without a lock, so it has to run before other threads call GetInitVornelTime.
void StartUpWallTimer() { init_vornel_time = core::Now(); }
}  // namespace internal

}  // namespace base

core::Time GetInitVornelTime() { return init_vornel_time; }

ProcMapsIterator::ProcMapsIterator(pid_t pid) { Init(pid, nullptr); }

ProcMapsIterator::ProcMapsIterator(pid_t pid, Buffer* buffer) { Init(pid, buffer); }

void ProcMapsIterator::Init(pid_t pid, Buffer* buffer) {
  pid_ = pid;
  dynamic_buffer_ = nullptr;
  if (buffer == nullptr) buffer = dynamic_buffer_ = new Buffer;
  ibuf_ = buffer->buf_;
  proc_maps_internal::ConstructFilename(kMapsSpec, pid, ibuf_, kBufSize);
  // The path lives in the text buffer, so the file must be opened before the first read overwrites
  // it.
  fd_ = OpenRetrying(ibuf_);
  // All three pointers being equal means no buffered text, which makes the first NextExt call
  // refill.
  stext_ = etext_ = nextline_ = ibuf_;
  // One byte is held back so that the sentinel newline has room even when the buffer is full.
  ebuf_ = ibuf_ + kBufSize - 1;
  in_cut_line_ = false;
  flags_[0] = '\0';
}

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) close(fd_);
  delete dynamic_buffer_;
}

bool ProcMapsIterator::Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                            int64_t* inode, char** filename) {
  return NextExt(start, end, flags, offset, inode, filename, nullptr);
}

// Each pass frames one line, refilling when no newline is buffered, then parses it. Lines that the
// pattern refuses are skipped, so false means the end of the data, a read error or a file that was
// not opened.
bool ProcMapsIterator::NextExt(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                               int64_t* inode, char** filename, dev_t* dev) {
  if (fd_ < 0) return false;
  for (;;) {
    stext_ = nextline_;
    char* newline = static_cast<char*>(memchr(stext_, '\n', etext_ - stext_));
    bool cut = false;
    if (newline == nullptr) {
      // Keep the partial line, refill the buffer behind it.
      const size_t count = etext_ - stext_;
      memmove(ibuf_, stext_, count);
      stext_ = ibuf_;
      etext_ = ibuf_ + count;
      bool at_end = false;
      while (etext_ < ebuf_) {
        const ssize_t n = read(fd_, etext_, ebuf_ - etext_);
        if (n > 0) {
          etext_ += n;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          at_end = true;
          break;
        }
      }
      if (at_end) memset(etext_, 0, ebuf_ - etext_);
      if (stext_ == etext_) return false;
      // The sentinel: a last line without a newline ends here, and so is a line longer than
      // the buffer cut.
      *etext_ = '\n';
      newline = static_cast<char*>(memchr(stext_, '\n', etext_ - stext_ + 1));
      // Finding the sentinel with the file not known to have ended means the buffer filled up
      // before the line did.
      cut = newline == etext_ && !at_end;
    }
    *newline = '\0';
    // A sentinel is not file data, so the next line then starts at etext_, not past it.
    nextline_ = newline < etext_ ? newline + 1 : etext_;
    // What follows a cut up to the next newline is the rest of that line, not a line of its own.
    const bool rest_of_cut_line = in_cut_line_;
    // Updated before the skip, so a remainder that fills the buffer again keeps the state set. A
    // 12000-byte line arrives as 5119, 5119 and 1762 bytes: the first piece is parsed, the other
    // two are dropped.
    in_cut_line_ = cut;
    if (rest_of_cut_line) continue;

    unsigned long long tmp_start, tmp_end, tmp_offset;
    long long tmp_inode;
    unsigned int major, minor;
    int filename_offset = 0;
    char perms[5] = {};
    const int fields = sscanf(stext_, "%llx-%llx %4s %llx %x:%x %lld %n", &tmp_start, &tmp_end,
                              perms, &tmp_offset, &major, &minor, &tmp_inode, &filename_offset);
    // The pattern has eight conversions, but %n is not counted, so a full match is 7. For
    // "00400000-0040b000 r-xp 00001000 08:01 77 /bin/x", filename_offset becomes 41, where the
    // name starts; device numbers are read as hexadecimal and the inode as decimal.
    if (fields != 7) continue;
    memcpy(flags_, perms, sizeof(flags_));
    if (start != nullptr) *start = tmp_start;
    if (end != nullptr) *end = tmp_end;
    if (flags != nullptr) *flags = flags_;
    if (offset != nullptr) *offset = tmp_offset;
    if (inode != nullptr) *inode = tmp_inode;
    if (dev != nullptr) *dev = makedev(major, minor);
    if (filename != nullptr) {
      // Without a name, *filename points at the line's terminator, giving an empty string instead
      // of null.
      const size_t line_length = strlen(stext_);
      *filename = filename_offset == 0 || static_cast<size_t>(filename_offset) > line_length
                      ? stext_ + line_length
                      : stext_ + filename_offset;
    }
    return true;
  }
}

int ProcMapsIterator::FormatLine(char* buffer, int bufsize, uint64_t start, uint64_t end,
                                 const char* flags, uint64_t offset, int64_t inode,
                                 const char* filename, dev_t dev) {
  // Null or short flags are allowed: missing letters become '-', and a missing fourth becomes 'p',
  // so null gives "---p" while "rw-s" gives "rw--".
  const size_t flags_length = flags == nullptr ? 0 : strlen(flags);
  const char r = flags_length > 0 && flags[0] == 'r' ? 'r' : '-';
  const char w = flags_length > 1 && flags[1] == 'w' ? 'w' : '-';
  const char x = flags_length > 2 && flags[2] == 'x' ? 'x' : '-';
  const char p = flags_length > 3 && flags[3] != 'p' ? '-' : 'p';
  const int rc = snprintf(buffer, bufsize,
                          "%08" PRIx64 "-%08" PRIx64 " %c%c%c%c %08" PRIx64 " %02x:%02x %-11" PRId64
                          " %s\n",
                          start, end, r, w, x, p, offset, major(dev), minor(dev), inode,
                          filename);
  // The terminator needs room too. With an empty name and fields within their minimum widths the
  // line is 51 characters: bufsize 52 returns 51, and bufsize 51 returns 0 with cut text left in
  // the buffer.
  return rc < 0 || rc >= bufsize ? 0 : rc;
}
