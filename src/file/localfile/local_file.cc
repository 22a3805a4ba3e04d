/*
 * Implements local files over a stdio stream, using the descriptor beneath it for positioned reads
 * and writes, stat, truncation and mapping. Opening turns the mode string into open flags where it
 * can and otherwise leaves the mode to fopen; Close ends the stream and deletes the object. Plain
 * reads and writes share the stream's position and buffer, so positioned ones through the
 * descriptor flush a writable stream first, or they would miss or reorder buffered bytes. Failures
 * are returned as canonical statuses, and a number of them are also kept under a mutex for callers
 * of the boolean and byte forms.
 */
#include "file/localfile/local_file.h"

#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/commandlineflags.h"
#include "base/nsscache.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/cord_byte_sink.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "core/strings/substitute.h"
#include "file/base/error_space.h"
#include "file/base/file_util.h"
#include "file/base/helpers.h"
#include "file/base/path.h"
#include "util/task/errno_mapping.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

VORNEL_DEFINE_string(osync_files_re, "",
                     "If a filename matches this regular expression, it is opened in O_SYNC mode.  "
                     "Improves performance if you intend to do a lot of small-writes followed by "
                     "Flush. Currently only applies to normal files.");
VORNEL_DEFINE_bool(allow_localfile_snapshot, false,
                   "Whether to allow Snapshot operation on localfile using copy");
CORE_FLAG(uint64_t, localfile_max_read_buffer_size, 2097152,
          "When reading from the file system via LocalFile, do not allocate buffers larger than "
          "this size. This implicitly limits the max fragment size of resulting Cords.");
CORE_FLAG(bool, localfile_forward_binary_mode_flag, false,
          "When true, mode strings with \"b\" or \"t\" are given to fopen unchanged instead of "
          "being reduced to their POSIX meaning (\"b\" has no effect in POSIX).");
CORE_RETIRED_FLAG(bool, localfile_allow_mode_to_affect_sticky_attribute);

namespace file {
namespace localfile {

namespace {

// InternalOpen takes this value to mean that no permissions were given: it then creates files with
// 0666, less the umask, and lets modes that only fopen understands through.
constexpr int32_t kDefaultPermissions = 0x7fffffff;
constexpr size_t kStreamBufferBytes = 64 << 10;

// The compiled --osync_files_re; written once by the first NewFactory, read-only afterwards.
regex_t* osync_pattern = nullptr;

// The expression may match anywhere in the name unless the pattern anchors itself with ^ or $.
// Without a compiled pattern no name matches.
bool OsyncName(const std::string& name) {
  return osync_pattern != nullptr && regexec(osync_pattern, name.c_str(), 0, nullptr, 0) == 0;
}

// The open flags of a recognised mode; nullopt for a mode that goes to fopen unchanged.
std::optional<int> ModeFlags(std::string_view mode) {
  // The flags of a mode letter alone; `plus` below gives those of the letter with "+". So "rb"
  // becomes O_RDONLY, "w+b" becomes O_RDWR | O_CREAT | O_TRUNC, and "wx" has no flags and is left
  // to fopen.
  auto base = [](char c) -> std::optional<int> {
    switch (c) {
      case 'r': return O_RDONLY;
      case 'w': return O_WRONLY | O_CREAT | O_TRUNC;
      case 'a': return O_WRONLY | O_CREAT | O_APPEND;
      default: return std::nullopt;
    }
  };
  auto plus = [](char c) -> std::optional<int> {
    switch (c) {
      case 'r': return O_RDWR;
      case 'w': return O_RDWR | O_CREAT | O_TRUNC;
      case 'a': return O_RDWR | O_CREAT | O_APPEND;
      default: return std::nullopt;
    }
  };
  // When set, "b" and "t" are not reduced here, so "rb" and "r+b" yield nullopt and take the fopen
  // path, while "r" and "r+" still yield flags.
  const bool forward_binary = core::GetFlag(FLAGS_localfile_forward_binary_mode_flag);
  if (mode.size() == 1) return base(mode[0]);
  if (mode.size() == 2) {
    if (!forward_binary && (mode[1] == 'b' || mode[1] == 't')) return base(mode[0]);
    if (mode[1] == '+') return plus(mode[0]);
    return std::nullopt;
  }
  if (mode.size() == 3 && !forward_binary) {
    std::string_view tail = mode.substr(1);
    if (tail == "b+" || tail == "+b" || tail == "t+" || tail == "+t") return plus(mode[0]);
  }
  return std::nullopt;
}

// The reported errno of a failed call that may not have set one.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// The floor of 65536 keeps SharedRead moving: with a limit of 0 each piece would be empty and
// would look like the end of the file.
size_t ReadBufferLimit() {
  return std::max<uint64_t>(core::GetFlag(FLAGS_localfile_max_read_buffer_size), 65536);
}

// Pairs with the new char[] in SharedRead; the Cord calls it when it drops the buffer.
void FreeBuffer(void* buffer) { delete[] static_cast<char*>(buffer); }

// The extended attributes that copies carry: those any user may set on files they own.
constexpr std::string_view kUserAttributePrefix = "user.";

// Fills `out` with the user.* extended attributes of the file open as `fd`; none where the file
// system keeps none. A list or value that grows between the size query and the read is read again.
core::Status ReadUserAttributes(int fd, const std::string& path,
                                tech::file::CopyableExtendedAttributes* out) {
  std::string names;
  for (;;) {
    const ssize_t size = BlockingCall([&] { return flistxattr(fd, nullptr, 0); });
    // A file system without extended attributes counts as a file that has none, not as a failure.
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return core::Status();
    if (size < 0) {
      return ErrorToStatus(errno,
                           core::StrCat("Could not list the extended attributes of ", path));
    }
    names.resize(static_cast<size_t>(size));
    const ssize_t got =
        BlockingCall([&] { return flistxattr(fd, names.data(), names.size()); });
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) {
      return ErrorToStatus(errno,
                           core::StrCat("Could not list the extended attributes of ", path));
    }
    names.resize(static_cast<size_t>(got));
    break;
  }
  // The list is a run of names, each ended by a NUL. For "user.a" and "user.bc", `at` goes 0, 7,
  // 15, and 15 is the size of the list, which ends the loop.
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (!core::StartsWith(name, kUserAttributePrefix)) continue;
    std::string value;
    for (;;) {
      const ssize_t size = BlockingCall([&] { return fgetxattr(fd, name.c_str(), nullptr, 0); });
      if (size < 0 && errno == ENODATA) break;  // removed meanwhile
      if (size < 0) {
        return ErrorToStatus(
            errno, core::StrCat("Could not read extended attribute ", name, " of ", path));
      }
      value.resize(static_cast<size_t>(size));
      const ssize_t got = BlockingCall(
          [&] { return fgetxattr(fd, name.c_str(), value.data(), value.size()); });
      if (got < 0 && errno == ERANGE) continue;
      // The attribute was removed between the size query and the read, so it is left out like one
      // removed before the query.
      if (got < 0 && errno == ENODATA) break;
      if (got < 0) {
        return ErrorToStatus(
            errno, core::StrCat("Could not read extended attribute ", name, " of ", path));
      }
      // The value may have shrunk since the size query; only the bytes read now count.
      value.resize(static_cast<size_t>(got));
      tech::file::ExtendedAttribute* attribute = out->add_attributes();
      attribute->set_name(name);
      attribute->set_value(value);
      break;
    }
  }
  return core::Status();
}

}  // namespace

// Turns an errno into the canonical status that callers receive, with two exceptions made before
// the general mapping. A name that is too long cannot belong to an existing file, so it reads as
// not found; a bad descriptor means the stream's own descriptor was closed behind its back, so it
// is an internal error.
core::Status ErrorToStatus(int error_number, std::string_view message) {
  if (error_number == ENAMETOOLONG) {
    return core::NotFoundError(core::StrCat(message, ": ", strerror(ENAMETOOLONG)));
  }
  if (error_number == EBADF) {
    return core::InternalError(core::StrCat(message, ": File descriptor unexpectedly closed"));
  }
  core::Status status = util::ErrnoToCanonicalStatus(error_number, message);
  // Errors that the mapping does not know are logged, at most once in five seconds, so that a loop
  // of failures does not flood the log.
  if (status.code() == core::StatusCode::kUnknown) {
    LOG_EVERY_N_SEC(INFO, 5) << "Converted posix error " << error_number << " to UNKNOWN";
  }
  return status;
}

// Turns the result of a stat call, its `rc` and errno, into a FileStat. A null `stat` only asks
// whether the call succeeded. Owner and group are looked up only when the stat mask asks for them;
// the other fields are filled whatever the mask.
core::Status PopulateStat(int rc, int error_number, std::string_view path, const struct stat& st,
                          FileStat* stat, const Options& options) {
  if (rc != 0) {
    const std::string message = core::StrCat("Stat failed for ", path);
    // ENOTDIR means that a parent in the path is no directory, so nothing can exist at the path.
    if (error_number == ENOTDIR) return core::NotFoundError(message);
    return ErrorToStatus(error_number, message);
  }
  if (stat == nullptr) return core::Status();
  stat->length = st.st_size;
  stat->mtime = st.st_mtim.tv_sec;
  // The same time as mtime but in nanoseconds: 5 seconds and 7 nanoseconds give 5000000007. The
  // cast comes before the product so that it is computed in 64 bits.
  stat->properties.set_mtime_nsecs(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                   st.st_mtim.tv_nsec);
  stat->attributes = (st.st_mode & S_ISVTX) != 0 ? Attr_t::STICKY : Attr_t::NONE;
  stat->mode = st.st_mode;
  stat->identifier = static_cast<int64_t>(st.st_ino);
  const uint64_t mask = options.stat().statmask();
  if ((mask & tech::file::STAT_OWNER) != 0) {
    stat->owner = UserName(st.st_uid);
    // An id without a name is reported as its decimal number, so an owner that was asked for is
    // not left empty; the group below works alike.
    if (stat->owner.empty()) stat->owner = std::to_string(st.st_uid);
  }
  if ((mask & tech::file::STAT_GROUP) != 0 && !LookupGroupNameByGID(st.st_gid, &stat->group)) {
    stat->group = std::to_string(st.st_gid);
  }
  return core::Status();
}

LocalFile::LocalFile(std::string_view name, std::string_view mode, const Options& options)
    : File(name), mode_(mode) {
  // Size returns -1 for these files, Seek skips its check against the end, and Stat refuses when
  // the length is asked for.
  sys_file_ = core::StartsWith(name, "/sys/");
  const tech::file::OpenOptions& open = options.open_file();
  options_.access_pattern = open.access_pattern();
  options_.cache_policy = open.cache_policy();
  // Without a mode in the options permissions_ keeps its initial value; a mode that is set is
  // passed to open for files it creates.
  if (open.stat().has_mode()) permissions_ = static_cast<int32_t>(open.stat().mode());
  options_.fail_if_exists = open.fail_if_exists();
  options_.direct_io = open.direct_io();
  options_.noatime = open.noatime();
}

LocalFile::LocalFile(std::string_view mode, std::string_view name, uint32_t permissions,
                     const FileOpenOptions& options)
    : File(name), mode_(mode), permissions_(static_cast<int32_t>(permissions)), options_(options) {}

LocalFile::~LocalFile() {
  // A file deleted while open still gives its stream back.
  if (internal_file_ != nullptr) fclose(internal_file_);
}

bool LocalFile::writable() const {
  const OpenMode parsed = ParseOpenMode(mode_);
  if (parsed.valid) return parsed.write;
  // A mode that goes to fopen unchanged ("wx", "r+e", ...): fopen reads the same two signs.
  return (!mode_.empty() && (mode_[0] == 'a' || mode_[0] == 'w')) ||
         mode_.find('+') != std::string::npos;
}

// Keeps the failure in the file error space for GetCurrentErrorMessage and GetCurrentErrorCode.
// The status is built before the lock is taken, which keeps the locked part to one assignment.
void LocalFile::SetCurrentError(int error_number, std::string_view context) {
  core::Status status =
      CanonicalStatusToFileStatus(util::ErrnoToCanonicalStatus(error_number, context));
  core::MutexLock lock(&error_mu_);
  current_error_ = status;
}

std::string LocalFile::GetCurrentErrorMessage() {
  core::ReaderMutexLock lock(&error_mu_);
  // Copied while the lock is held, because another thread may replace the status, and its text,
  // right after.
  return std::string(current_error_.message());
}

int LocalFile::GetCurrentErrorCode() {
  core::ReaderMutexLock lock(&error_mu_);
  // The code comes from the error-space payload that the status carries, not from its canonical
  // code.
  return util::status_internal::ErrorSpacePayload::Retrieve(current_error_).code;
}

void LocalFile::ClearError() {
  core::MutexLock lock(&error_mu_);
  current_error_ = core::Status();
}

bool LocalFile::Open() { return InternalOpen(nullptr, true).ok(); }

// With an op the failure is reported there, so nothing is logged; without one this behaves like
// Open.
bool LocalFile::OpenWithOp(Operation* op) { return InternalOpen(op, op == nullptr).ok(); }

// Opens the stream, by open and fdopen when the mode has known flags and by fopen otherwise, then
// sets its buffer and rejects directories. With an op, failures are put in op; without one, failed
// system calls are kept as the current error. A failed open leaves internal_file_ null, so that it
// can be tried again, except that a stream which was already open stays as it is.
core::Status LocalFile::InternalOpen(Operation* op, bool log) {
  if (op != nullptr) op->ClearError();
  if (internal_file_ != nullptr) {
    if (op != nullptr) {
      op->set_status(core::UnknownError("Can't open an open file"));
    } else if (log) {
      LOG(ERROR) << "Can't open an open file: " << filename();
    }
    return core::FailedPreconditionError(core::StrCat("Can't open an open file: ", filename()));
  }
  std::optional<int> flags = ModeFlags(mode_);
  // The option works by adding O_EXCL to the flags for open, so a mode that goes to fopen has no
  // place to carry it and is refused.
  if (options_.fail_if_exists && !flags) {
    const std::string message = core::StrCat("'fail_if_exists' is incompatible with mode: ", mode_);
    if (op != nullptr) {
      op->set_status(core::UnimplementedError(message));
    } else if (log) {
      LOG(ERROR) << message;
    }
    return core::UnimplementedError(message);
  }
  // Takes the errno as an argument because the logging and cleanup between the failure and this
  // report can change errno.
  auto open_failed = [&](int error_number) {
    if (op != nullptr) {
      op->set_status(util::ErrnoToCanonicalStatus(error_number, filename()));
    } else {
      if (log && !core::StartsWith(Basename(filename()), ".attr.")) {
        LOG(INFO) << "Could not open local file:" << filename() << " mode:" << mode_
                  << " error = " << strerror(error_number);
      }
      SetCurrentError(error_number, "open");
    }
    return ErrorToStatus(error_number, core::StrCat("open failed for ", filename()));
  };
  bool osync = false;
  if (!flags) {
    // fopen has no parameter for permissions, so a request for particular ones is refused here and
    // not silently dropped.
    if (permissions_ != kDefaultPermissions) {
      if (op != nullptr) {
        op->set_status(core::InvalidArgumentError(core::StrCat("open failed for ", filename())));
      }
      SetCurrentError(EINVAL, "open");
      return core::InvalidArgumentError(core::StrCat("open failed for ", filename()));
    }
    // Every stream is close-on-exec ("e").
    internal_file_ = BlockingCall([&] { return fopen(filename().c_str(), (mode_ + "e").c_str()); });
    if (internal_file_ == nullptr) return open_failed(errno);
    SetStreamBuffer();
  } else {
    // Close-on-exec is set in the open call itself, so a process started by another thread in the
    // meantime cannot inherit the descriptor.
    int all = *flags | O_CLOEXEC;
    if (options_.direct_io) all |= O_DIRECT;
    if (options_.noatime) all |= O_NOATIME;
    if (options_.fail_if_exists) all |= O_EXCL;
    if (OsyncName(filename())) {
      all |= O_SYNC;
      osync = true;
    }
    // The kernel applies the umask to this value, and it matters only when the call creates the
    // file.
    const int permissions = permissions_ == kDefaultPermissions ? 0666 : permissions_;
    const int descriptor =
        BlockingCall([&] { return open(filename().c_str(), all, permissions); });
    if (descriptor < 0) return open_failed(errno);
    // Creation and truncation have already been done by open; fdopen only wraps the descriptor and
    // does not truncate again for "w".
    internal_file_ = BlockingCall([&] { return fdopen(descriptor, mode_.c_str()); });
    if (internal_file_ == nullptr) {
      // Until fdopen succeeds the descriptor belongs to this method, so it is closed by hand;
      // errno is saved first because close may change it.
      const int error_number = errno;
      BlockingCall([&] { return close(descriptor); });
      return open_failed(error_number);
    }
    SetStreamBuffer();
    if (mode_.find('+') == std::string::npos || osync) {
      osync_ = osync;
      // An append stream is moved to the end, so that Tell and the start position in SharedWrite
      // give the place where the next bytes go. An "a+" stream gets this only when its name
      // matches the O_SYNC pattern.
      if ((*flags & O_APPEND) != 0) {
        const int64_t size = Size();
        if (size < 0 || !Seek(size, Defaults()).ok()) {
          const int error_number = ErrnoOr(EIO);
          if (log) LOG(ERROR) << "Seek(Size()) failed: " << strerror(error_number);
          BlockingCall([&] { return fclose(internal_file_); });
          internal_file_ = nullptr;
          osync_ = false;
          return open_failed(error_number);
        }
      }
    }
  }
  // Checked on the open descriptor, not on the path, so the answer is about the very file that was
  // opened. Opening a directory for reading succeeds, which is why it has to be turned away here.
  struct stat st;
  int error_number = 0;
  if (BlockingCall([&] { return fstat(fd(), &st); }) != 0) {
    error_number = errno;
    if (op != nullptr) {
      op->set_status(util::ErrnoToCanonicalStatus(error_number, filename()));
    } else {
      if (log) LOG(ERROR) << "Can't open " << filename() << " because it could not be fstat()'d";
      SetCurrentError(error_number, "fstat");
    }
  } else if (S_ISDIR(st.st_mode)) {
    error_number = EISDIR;
    if (op != nullptr) {
      op->set_status(util::ErrnoToCanonicalStatus(error_number, filename()));
    } else {
      if (log) LOG(ERROR) << "Can't open " << filename() << " because it's a directory.";
      SetCurrentError(error_number, "open");
    }
  }
  if (error_number != 0) {
    // The stream owns the descriptor, so fclose releases both.
    BlockingCall([&] { return fclose(internal_file_); });
    internal_file_ = nullptr;
    osync_ = false;
    return ErrorToStatus(error_number, "Open failed");
  }
  // Flush skips fsync for anything but a regular file, since pipes and the like do not support it.
  special_file_ = !S_ISREG(st.st_mode);
  InitAccessPattern();
  return core::Status();
}

// Gives a writable stream a full buffer of 65536 bytes; a read-only stream keeps the library's
// own. It has to run before any other operation on the stream, as setvbuf requires, and the buffer
// has to outlive the stream.
void LocalFile::SetStreamBuffer() {
  if (!writable()) return;
  stream_buffer_.reset(new char[kStreamBufferBytes]);
  setvbuf(internal_file_, stream_buffer_.get(), _IOFBF, kStreamBufferBytes);
}

// Passes the access pattern to the kernel as advice. It is only a hint, so no outcome makes the
// open fail.
void LocalFile::InitAccessPattern() {
  const int pattern = options_.access_pattern;
  if (pattern == tech::file::ACCESS_NONE) return;
  util_os_core_buffer_cache::AdviseResult result = util_os_core_buffer_cache::FAILURE;
  // Patterns 1 to 3 are cast directly to AdviseAttribute, so the two enumerations must agree on
  // these values. Other values keep the FAILURE set above and are only logged.
  if (pattern >= 1 && pattern <= 3) {
    result = util_os_core_buffer_cache::Fadvise(
        fd(), 0, 0, static_cast<util_os_core_buffer_cache::AdviseAttribute>(pattern));
  }
  if (result == util_os_core_buffer_cache::SUCCESS) return;
  if (result == util_os_core_buffer_cache::UNSUPPORTED) {
    options_.access_pattern = tech::file::ACCESS_NONE;
    return;
  }
  VLOG(2) << "Error calling Fadvise: " << filename() << " pattern:" << pattern
          << " error = " << strerror(errno);
}

// Closes the stream and deletes the object, also when it returns an error, so the pointer must not
// be used afterwards. A file that was never opened gives OK. Of several failures one is returned:
// that of fclose first, then an earlier stream error, then the cache advice.
core::Status LocalFile::Close(const Options&) {
  core::Status status;
  if (internal_file_ != nullptr) {
    // Advice needs the descriptor and ferror needs the stream, so both are asked before fclose
    // ends them; their results wait until it is known whether fclose worked.
    int advice_error = 0;
    if (options_.cache_policy == tech::file::UNCACHED) {
      const auto result =
          util_os_core_buffer_cache::Fadvise(fd(), 0, 0, util_os_core_buffer_cache::DONTNEED);
      if (result == util_os_core_buffer_cache::FAILURE) advice_error = errno;
    }
    const bool stream_error = writable() && ferror(internal_file_) != 0;
    const int closed = BlockingCall([&] { return fclose(internal_file_); });
    if (closed != 0) {
      // fclose writes out the remaining buffer, so lost data, such as on a full disk, may show
      // only here.
      status = ErrorToStatus(ErrnoOr(EIO), "fclose");
    } else if (stream_error) {
      status = core::UnknownError("ferror");
    } else if (advice_error != 0) {
      status = ErrorToStatus(advice_error, "Fadvise");
    }
    internal_file_ = nullptr;
    osync_ = false;
  }
  delete this;
  return status;
}

// ---- Reads.

core::Status LocalFile::SharedRead(int64_t position, core::Cord* out, int64_t length,
                                   const Options& options) {
  // A negative position reads from the stream at its current place; otherwise pread is used and
  // the stream's place does not move. Bytes go to `out` piece by piece, so on an error `out` keeps
  // what was read before. With partial reads allowed, one successful read is enough.
  const bool partial = options.read().allow_partial_reads();
  if (position >= 0 && writable() &&
      BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    return core::InternalError("Couldn't flush read/write file before reading.");
  }
  int64_t remaining = length;
  int64_t appended = 0;
  int64_t at = position;
  while (remaining > 0) {
    // With the default limit a length of 5000000 is read in pieces of 2097152, 2097152 and 805696
    // bytes. Pieces of up to 256 bytes use the stack and need no allocation.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, ReadBufferLimit()));
    char stack_buffer[256];
    std::unique_ptr<char[]> heap_buffer;
    char* buffer = stack_buffer;
    if (n > sizeof(stack_buffer)) {
      heap_buffer.reset(new char[n]);
      buffer = heap_buffer.get();
    }
    size_t filled = 0;
    int error_number = 0;
    while (filled < n) {
      if (position < 0) {
        // Clears an end-of-file mark left by an earlier read, so that bytes added to the file
        // since then are found, and makes the ferror check below speak of this fread alone.
        clearerr(internal_file_);
        const size_t got =
            BlockingCall([&] { return fread(buffer + filled, 1, n - filled, internal_file_); });
        if (got == 0) {
          if (ferror(internal_file_) != 0) error_number = ErrnoOr(EIO);
          break;
        }
        filled += got;
      } else {
        const ssize_t got = BlockingCall([&] { return pread(fd(), buffer + filled, n - filled, at); });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_number = ErrnoOr(EIO);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
        at += got;
      }
      if (partial) break;
    }
    // An error after some bytes does not lose them: they are appended, and the next round tries to
    // read again and reports the error if it comes back with nothing.
    if (error_number != 0 && filled == 0) {
      return util::ErrnoToCanonicalStatus(error_number,
                                          core::StrCat("Failed to read chunk from ", filename()));
    }
    // The end of the file. If 100 bytes are asked for and 60 are left, the first round appends 60
    // and the second ends here with "Requested 100 bytes but only read 60.", so callers get both
    // the data and OUT_OF_RANGE.
    if (filled == 0) {
      return core::OutOfRangeError(
          core::Substitute("Requested $0 bytes but only read $1.", length, appended));
    }
    // A buffer less than half full is copied, so that the Cord does not hold on to a large
    // allocation for a few bytes; the original is freed at the end of the round.
    if (heap_buffer == nullptr || filled < n / 2) {
      out->Append(std::string_view(buffer, filled));
    } else {
      // The buffer joins the Cord as it is; the Cord frees it.
      strings::CordByteSink sink(out);
      sink.AppendExternalMemory(std::string_view(buffer, filled), heap_buffer.release(),
                                &FreeBuffer);
    }
    appended += static_cast<int64_t>(filled);
    if (partial) return core::Status();
    remaining -= static_cast<int64_t>(filled);
  }
  return core::Status();
}

core::Status LocalFile::Read(core::Cord* out, int64_t length, const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (length < 0) {
    return core::InvalidArgumentError(core::Substitute(
        "Number of bytes to be read must be nonnegative but was $0", length));
  }
  // Asking for nothing succeeds even at the end of the file, where any longer read gives
  // OUT_OF_RANGE.
  if (length == 0) return core::Status();
  return SharedRead(-1, out, length, options);
}

core::Status LocalFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                              const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  int64_t to_read = 0;
  core::Status status = ValidatePReadBounds(offset, length, std::numeric_limits<int64_t>::max(),
                                            &to_read, options);
  // The status of the bounds check is kept while the allowed part is read, so a request can
  // deliver bytes and still return that status. An error from the read itself takes precedence.
  if (to_read > 0) {
    core::Status read = SharedRead(offset, out, to_read, options);
    if (!read.ok()) return read;
  }
  return status;
}

// Reads from the stream's position and returns the number of bytes, which is short at the end of
// the file and 0 when nothing is left. It returns -1 for bad arguments, for a file that is not
// open and for an error before the first byte.
int64_t LocalFile::Read(void* buffer, size_t length) {
  if (buffer == nullptr || static_cast<int64_t>(length) < 0) {
    LOG(ERROR) << "Bad read arguments.  Buff: " << buffer << " length: " << length
               << " file: " << filename();
    return -1;
  }
  if (internal_file_ == nullptr) return -1;
  constexpr size_t kPiece = 2147483647;
  size_t done = 0;
  while (done < length) {
    // Longer reads are cut into pieces: a length of 3000000000 takes one of 2147483647 bytes and
    // one of 852516353.
    const size_t want = std::min(length - done, kPiece);
    clearerr(internal_file_);
    const size_t got = BlockingCall(
        [&] { return fread(static_cast<char*>(buffer) + done, 1, want, internal_file_); });
    done += got;
    if (got < want) {
      if (ferror(internal_file_) != 0) {
        // The error is recorded even when some bytes were read and their count is returned, so
        // callers can tell a failure from the end of the file.
        SetCurrentError(ErrnoOr(EIO), "read");
        if (done == 0) return -1;
      }
      break;
    }
  }
  if (options_.cache_policy == tech::file::UNCACHED) {
    // The stream now stands just after the bytes read, so they span from end - done to end. If
    // ftello fails with -1, MarkDontNeed rounds the end to 0 and does nothing.
    const int64_t end = ftello(internal_file_);
    MarkDontNeed(end - static_cast<int64_t>(done), end);
  }
  return static_cast<int64_t>(done);
}

// Reads at `offset` without moving the stream's position. The end of the file just gives a smaller
// count, with no error recorded.
int64_t LocalFile::PRead(int64_t offset, void* buffer, int64_t length) {
  if (buffer == nullptr || offset < 0 || length < 0) {
    LOG(ERROR) << "Bad PRead arguments.  position: " << offset << " buffer: " << buffer
               << " size: " << length << " file: " << filename();
    return -1;
  }
  if (internal_file_ == nullptr) {
    LOG(ERROR) << "Can't PRead on an un-open file: " << filename();
    return -1;
  }
  // pread goes past the stream buffer, so bytes written but not yet flushed would be missing from
  // the result.
  if (writable() && BlockingCall([&] { return fflush(internal_file_); }) != 0) return -1;
  int64_t done = 0;
  while (done < length) {
    const ssize_t got = BlockingCall([&] {
      return pread(fd(), static_cast<char*>(buffer) + done, static_cast<size_t>(length - done),
                   offset + done);
    });
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0) {
      // Bytes already read win over the error: the caller gets the short count and no error is
      // recorded. Only a failure before the first byte gives -1.
      if (done > 0) break;
      const int error_number = errno;
      LOG(ERROR) << "Could not read to " << offset << " , " << length << ": "
                 << strerror(error_number);
      SetCurrentError(error_number, "pread");
      return -1;
    }
    done += got;
  }
  if (options_.cache_policy == tech::file::UNCACHED) MarkDontNeed(offset, offset + done);
  return done;
}

core::Status LocalProcFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                                  const Options& options) {
  // These files are read by seeking the stream and then reading from it, so the mutex makes the
  // two one step; another PRead seeking in between would hand this one the wrong bytes. The stream
  // is left after the bytes read, unlike after LocalFile's PRead.
  core::MutexLock lock(&pread_mu_);
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (offset < 0) return core::InvalidArgumentError("Seek position must be non-negative");
  // The kernel reports no size for these files, so the position is not checked against one: a
  // read past the end finds nothing, which Read reports.
  if (BlockingCall([&] { return fseeko(internal_file_, offset, SEEK_SET); }) != 0) {
    const int error_number = errno;
    SetCurrentError(error_number, "lseek");
    return ErrorToStatus(error_number, "lseek");
  }
  return Read(out, length, options);
}

int64_t LocalProcFile::PRead(int64_t offset, void* buffer, int64_t length) {
  core::MutexLock lock(&pread_mu_);
  if (internal_file_ == nullptr) return -1;
  if (BlockingCall([&] { return fseeko(internal_file_, offset, SEEK_SET); }) != 0) {
    const int error_number = errno;
    LOG(ERROR) << "Could not read to " << offset << " , " << length << ": "
               << strerror(error_number);
    SetCurrentError(error_number, "read");
    return -1;
  }
  // Returns the bytes that one fread delivers. A short count or 0 stands for the end of the file
  // and for a failed read alike, and no error is recorded for either.
  return static_cast<int64_t>(BlockingCall(
      [&] { return fread(buffer, 1, static_cast<size_t>(length), internal_file_); }));
}

// ---- Writes.

core::Status LocalFile::SharedWrite(int64_t position, const core::Cord& data,
                                    int64_t* bytes_written, const Options& options) {
  // Set before anything can fail, so each error return leaves -1, even when part of the data has
  // already been written.
  if (bytes_written != nullptr) *bytes_written = -1;
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  // Read before the loop, because fwrite moves the position. It only serves the cache advice
  // below, which is skipped when ftello gives -1, as it does on a pipe.
  const int64_t start = position >= 0 ? position : ftello(internal_file_);
  if (data.empty()) {
    if (bytes_written != nullptr) *bytes_written = 0;
    return core::Status();
  }
  // When set, the loops end after one successful write, so at most the first chunk goes out and
  // bytes_written tells how much of it did.
  const bool partial = options.write().allow_partial_writes();
  int64_t written = 0;
  int error_number = 0;
  for (std::string_view chunk : data.Chunks()) {
    size_t at = 0;
    while (at < chunk.size() && error_number == 0) {
      size_t n = 0;
      if (position < 0) {
        n = BlockingCall(
            [&] { return fwrite(chunk.data() + at, 1, chunk.size() - at, internal_file_); });
        if (n == 0) error_number = ErrnoOr(EIO);
      } else {
        const ssize_t got = BlockingCall([&] {
          // `written` counts across chunks: chunks of 10 and 20 bytes at position 100 go to
          // offsets 100 and 110, and the rest of a short write follows directly after its first
          // part.
          return pwrite(fd(), chunk.data() + at, chunk.size() - at, position + written);
        });
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_number = ErrnoOr(EIO);
        n = got > 0 ? static_cast<size_t>(got) : 0;
      }
      at += n;
      written += static_cast<int64_t>(n);
      if (partial) break;
    }
    if (partial || error_number != 0) break;
  }
  // O_SYNC acts on the write calls of the descriptor, while fwrite may only fill the stream's
  // buffer. The flush hands the bytes to the kernel, so that the write is synchronous for the
  // caller as well.
  if (error_number == 0 && position < 0 && osync_ &&
      BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    error_number = ErrnoOr(EIO);
  }
  if (error_number != 0) {
    SetCurrentError(error_number, "LocalFile::SharedWrite");
    return ErrorToStatus(error_number, "LocalFile::SharedWrite");
  }
  if (start >= 0 && options_.cache_policy == tech::file::UNCACHED) {
    // The advice starts at 0, not at `start`: pages still dirty are not dropped by such advice, so
    // pages from earlier writes are covered again once they may have been written back.
    MarkDontNeed(0, start + written);
  }
  if (bytes_written != nullptr) *bytes_written = written;
  return core::Status();
}

core::Status LocalFile::SharedWrite(int64_t position, const void* buffer, size_t length,
                                    int64_t* bytes_written, const Options& options) {
  // With no bytes nothing is handed to the Cord and the release function never runs, so the flag
  // starts out true.
  bool released = length == 0;
  core::Status status;
  {
    core::Cord data;
    if (length != 0) {
      // The caller's bytes, without a copy; the Cord must let go of them before we return.
      strings::CordByteSink sink(&data);
      sink.AppendExternalMemory(std::string_view(static_cast<const char*>(buffer), length),
                                &released, [](void* flag) { *static_cast<bool*>(flag) = true; });
    }
    status = SharedWrite(position, data, bytes_written, options);
  }
  // Placed after the inner block because the Cord drops the caller's bytes at the latest when it
  // is destroyed there. A Cord still holding them would point into memory that the caller may free
  // next.
  CHECK(released) << "SharedWrite hung on to the Cord!";
  return status;
}

core::Status LocalFile::Write(const core::Cord& data, int64_t* bytes_written,
                              const Options& options) {
  if (internal_file_ == nullptr) {
    if (bytes_written != nullptr) *bytes_written = -1;
    return core::FailedPreconditionError("Can't Write to an unopened file");
  }
  return SharedWrite(-1, data, bytes_written, options);
}

int64_t LocalFile::Write(const void* data, size_t length) {
  if (static_cast<int64_t>(length) < 0 || (data == nullptr && length != 0)) {
    LOG(ERROR) << "Bad write arguments.  Buff: " << data << " length: " << length
               << " file: " << filename();
    return -1;
  }
  if (internal_file_ == nullptr) return -1;
  // Stays -1 unless the whole write succeeds. The status can be dropped because SharedWrite has
  // already recorded its failure as the current error.
  int64_t written = -1;
  (void)SharedWrite(-1, data, length, &written, Defaults());
  return written;
}

core::Status LocalFile::PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                               const Options& options) {
  if (bytes_written != nullptr) *bytes_written = -1;
  if (internal_file_ == nullptr) {
    return core::FailedPreconditionError("Can't PWrite to an unopened file");
  }
  // Bytes waiting in the stream go out before the positioned write. Left in the buffer they would
  // be written later and could overwrite the newer bytes from this call.
  if (BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    return ErrorToStatus(ErrnoOr(EIO), "pwrite");
  }
  return SharedWrite(offset, data, bytes_written, options);
}

int64_t LocalFile::PWrite(int64_t offset, const void* data, int64_t length) {
  if (data == nullptr || offset < 0 || length < 0) {
    LOG(ERROR) << "Bad PWrite arguments.  position: " << offset << " buffer: " << data
               << " size: " << length << " file: " << filename();
    return -1;
  }
  if (internal_file_ == nullptr) return -1;
  if (BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    const int error_number = ErrnoOr(EIO);
    // The Cord form only returns a failed flush; this form returns just -1, so it records the
    // error for the caller to ask for.
    SetCurrentError(error_number, "LocalFile::PWrite");
    LOG(ERROR) << util::StatusToString(ErrorToStatus(error_number, "pwrite"));
    return -1;
  }
  int64_t written = -1;
  (void)SharedWrite(offset, data, static_cast<size_t>(length), &written, Defaults());
  return written;
}

// Hands the stream's buffer to the kernel and, only for the FROM_MACHINE type, also waits until
// the data is on the device. Failures are returned but not recorded as the current error.
core::Status LocalFile::Flush(const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  core::Status status;
  // The stream's error flag stays set until it is cleared, so an earlier failed write still fails
  // this flush even if fflush has nothing to do. errno may then be 0, and EIO is reported.
  if (BlockingCall([&] { return fflush(internal_file_); }) != 0 || ferror(internal_file_) != 0) {
    status = util::ErrnoToCanonicalStatus(ErrnoOr(EIO), "fflush");
  }
  // With osync_ the descriptor was opened with O_SYNC, so the fflush above has already waited for
  // the device.
  if (options.flush().flush_type() == tech::file::FlushOptions::FROM_MACHINE && status.ok() &&
      !special_file_ && !osync_ && BlockingCall([&] { return fsync(fd()); }) != 0) {
    status = util::ErrnoToCanonicalStatus(errno, core::StrCat("fsync failed on ", filename()));
  }
  return status;
}

// ---- Positioning, size and stat.

core::Status LocalFile::Seek(int64_t position, const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("Can't seek on an un-open file.");
  if (position < 0) return core::InvalidArgumentError("Seek position must be non-negative");
  if (!sys_file_) {
    // Size flushes a writable stream, so bytes still in the buffer count. In a file of 100 bytes
    // position 100 is allowed and 101 is out of range.
    const int64_t size = Size();
    if (size < 0 || position > size) return core::OutOfRangeError("Attempt to seek past eof");
  }
  if (fseeko(internal_file_, position, SEEK_SET) != 0) {
    const int error_number = errno;
    SetCurrentError(error_number, "lseek");
    return ErrorToStatus(error_number, "lseek");
  }
  return core::Status();
}

core::Status LocalFile::Tell(int64_t* position, const Options&) {
  if (internal_file_ == nullptr) {
    *position = -1;
    return core::FailedPreconditionError("LocalFile::Tell: file not open");
  }
  // Includes bytes still in the stream's buffer, so it is the caller's logical position and can be
  // ahead of the descriptor's.
  const off_t at = ftello(internal_file_);
  if (at < 0) {
    *position = -1;
    return ErrorToStatus(errno, "Tell failed");
  }
  *position = at;
  return core::Status();
}

// True only once a read has met the end: standing exactly at the end after a full read does not
// set it, and a successful seek clears it. A file that is not open counts as ended, so read loops
// stop.
bool LocalFile::eof() { return internal_file_ == nullptr || feof(internal_file_) != 0; }

core::Status LocalFile::Truncate(int64_t length, const Options&) {
  if (internal_file_ == nullptr) return ErrorToStatus(EBADF, "file is not open");
  if (length < 0) {
    return ErrorToStatus(EINVAL, core::StrCat("Can't truncate file ", filename(),
                                              " to negative size ", length));
  }
  // Bytes left in the buffer would be written after the cut and make the file longer again. The
  // stream's position does not move, so a write beyond the new end leaves a gap that reads as
  // zeros.
  core::Status status = Flush(Defaults());
  if (!status.ok()) return status;
  if (BlockingCall([&] { return ftruncate(fd(), length); }) != 0) {
    return ErrorToStatus(errno, "ftruncate failed");
  }
  return core::Status();
}

bool LocalFile::Truncate(int64_t length) {
  core::Status status = Truncate(length, Defaults());
  if (status.ok()) return true;
  // The status form only returns its failure, so this form records it, moved to the file error
  // space like the other current errors.
  core::Status recorded = CanonicalStatusToFileStatus(status);
  core::MutexLock lock(&error_mu_);
  current_error_ = recorded;
  return false;
}

bool LocalFile::Resize(int64_t length, Operation*) { return Truncate(length); }

int64_t LocalFile::Size() {
  if (internal_file_ == nullptr || sys_file_) return -1;
  // fstat knows only what the kernel has received, so buffered bytes are flushed first to be
  // counted. That makes Size, and Seek through it, write to the file system.
  if (writable()) {
    core::Status status = Flush(Defaults());
    if (!status.ok()) {
      LOG(WARNING) << "Could not flush file " << filename() << ": "
                   << util::StatusToString(status);
      return -1;
    }
  }
  struct stat st;
  if (BlockingCall([&] { return fstat(fd(), &st); }) != 0) {
    LOG(WARNING) << "Could not find file size: " << strerror(errno);
    return -1;
  }
  return st.st_size;
}

core::Status LocalFile::Stat(FileStat* stat, const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  // Only the length depends on buffered bytes, so a request without it avoids the flush and also
  // works for /sys/ files.
  if ((options.stat().statmask() & tech::file::STAT_LENGTH) != 0) {
    if (sys_file_) {
      return core::InvalidArgumentError(core::StrCat("Stat unsupported for ", filename()));
    }
    if (writable()) {
      core::Status status = Flush(Defaults());
      if (!status.ok()) return status;
    }
  }
  struct stat st;
  const int rc = BlockingCall([&] { return fstat(fd(), &st); });
  return PopulateStat(rc, errno, filename(), st, stat, options);
}

core::Status LocalFile::Stat(tech::file::StatProto* stat, const Options& options) {
  FileStat record;
  core::Status status = Stat(&record, options);
  // Converted on failure too, so `stat` then receives whatever the record holds and the returned
  // status decides whether it may be used.
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  if (!status.ok() || stat == nullptr) return status;
  const auto& types = options.stat().extended_attributes_types();
  // Reading the attributes takes several more system calls, so it is done only when the options
  // name this type.
  if (std::find(types.begin(), types.end(), tech::file::kCopyableExtendedAttributesUrl) ==
      types.end()) {
    return status;
  }
  tech::file::CopyableExtendedAttributes attributes;
  status = ReadUserAttributes(fd(), filename(), &attributes);
  if (!status.ok()) return status;
  msg::Any* entry = stat->add_extended_attributes();
  entry->set_type_url(tech::file::kCopyableExtendedAttributesUrl);
  entry->set_value(attributes.SerializeAsString());
  return status;
}

// Writes back attributes in the form that Stat returns, so the two together copy them from file to
// file. Entries of other types and names outside "user." are skipped without an error. It stops at
// the first failure, and attributes set before that stay set.
core::Status LocalFile::SetExtendedAttributes(const tech::file::StatProto& stat) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  for (const msg::Any& entry : stat.extended_attributes()) {
    if (entry.type_url() != tech::file::kCopyableExtendedAttributesUrl) continue;
    tech::file::CopyableExtendedAttributes attributes;
    if (!attributes.ParseFromString(entry.value())) {
      return core::InvalidArgumentError(
          core::StrCat("Unreadable extended attributes given for ", filename()));
    }
    for (const tech::file::ExtendedAttribute& attribute : attributes.attributes()) {
      if (!core::StartsWith(attribute.name(), kUserAttributePrefix)) continue;
      const std::string& value = attribute.value();
      if (BlockingCall([&] {
            // Flags of 0 create the attribute or replace its value, so applying the same set twice
            // gives the same result.
            return fsetxattr(fd(), attribute.name().c_str(), value.data(), value.size(), 0);
          }) != 0) {
        return ErrorToStatus(errno, core::StrCat("Could not set extended attribute ",
                                                 attribute.name(), " on ", filename()));
      }
    }
  }
  return core::Status();
}

strings::MemBlock* LocalFile::TryMMap(int64_t offset, int64_t size) {
  if (internal_file_ == nullptr) {
    LOG(ERROR) << "internal_file_ is NULL. Failing TryMMap";
    return nullptr;
  }
  // mmap needs a start on a page boundary, so the mapping begins earlier and grows by the same
  // amount. With pages of 4096, offset 5000 and size 100 give r = 904, start = 4096 and length =
  // 1004.
  const int64_t page = getpagesize();
  const int64_t r = offset % page;
  const int64_t start = offset - r;
  const int64_t length = size + r;
  if (length < 0 || start < 0 || start >= std::numeric_limits<int64_t>::max() - length) {
    LOG(ERROR) << core::Substitute("Offset/size out of range for mmap. Tried offset/size ($0, $1) ",
                                   start, length);
    return nullptr;
  }
  // A mapping reaching past the end of the file would fault on the first access there.
  struct stat st;
  if (BlockingCall([&] { return fstat(fd(), &st); }) != 0 || offset + size > st.st_size) {
    return nullptr;
  }
  void* address = BlockingCall(
      [&] { return mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd(), start); });
  if (address == MAP_FAILED) {
    const int error_number = errno;
    LOG(INFO) << "Mmap error: " << strerror(error_number);
    SetCurrentError(error_number, "mmap");
    return nullptr;
  }
  auto* block = new strings::MMappedMemBlock(address, static_cast<size_t>(length));
  // Hides the r bytes that were mapped only for alignment, so the block begins at `offset`; in the
  // example above 904 of 1004 bytes are dropped and 100 remain.
  block->DiscardPrefix(static_cast<size_t>(r));
  return block;
}

// Advises the kernel to drop cached pages between `start` and `end`, widened down to whole pages
// at the start and cut down at the end. With pages of 4096, 5000 to 10000 becomes 4096 to 8192,
// and 0 to 3000 becomes nothing. The page holding the end stays cached, as a sequential caller
// needs it next. A failure is only logged.
void LocalFile::MarkDontNeed(int64_t start, int64_t end) {
  const int64_t page = getpagesize();
  end -= end % page;
  if (end <= 0) return;
  start = std::max<int64_t>(start - start % page, 0);
  if (start >= end) return;
  const auto result = util_os_core_buffer_cache::Fadvise(fd(), start, end - start,
                                                         util_os_core_buffer_cache::DONTNEED);
  if (result != util_os_core_buffer_cache::SUCCESS) {
    VLOG(1) << "Could not drop cached pages of " << filename() << ": " << strerror(errno);
  }
}

// Removes the name, not the object: an open stream goes on working on the unnamed file until it is
// closed. The failure goes to op when there is one and to the current error otherwise.
bool LocalFile::DeleteWithOp(Operation* op) {
  if (BlockingCall([&] { return unlink(filename().c_str()); }) == 0) return true;
  const int error_number = errno;
  if (op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, "unlink"));
  } else {
    SetCurrentError(error_number, "unlink");
  }
  return false;
}

LocalFileFactory* NewFactory() {
  const std::string pattern = FLAGS_osync_files_re;
  // Once a pattern is compiled, later changes of the flag have no effect; while the flag is empty,
  // the next call looks again. The compiled pattern is never freed, so OsyncName can use it as
  // long as the program runs.
  if (osync_pattern == nullptr && !pattern.empty()) {
    auto* compiled = new regex_t;
    // OsyncName asks only whether a name matches and passes no array for match positions, so
    // REG_NOSUB leaves them out.
    const int rc = regcomp(compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char message[1000];
      regerror(rc, compiled, message, sizeof(message));
      // A bad pattern ends the program at start-up of the factory, so files that should be
      // synchronous are not quietly opened without O_SYNC.
      LOG(FATAL) << "Bad RE \"" << pattern << "\": " << message;
    }
    osync_pattern = compiled;
  }
  return new LocalFileFactory;
}

}  // namespace localfile
}  // namespace file
