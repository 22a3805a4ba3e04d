#include "file/localfile/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/commandlineflags.h"
#include "base/nsscache.h"
#include "base/vornel_initializer.h"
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
#include "util/glob/glob.h"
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

extern const char VornelFileLocalFileLinked;
const char VornelFileLocalFileLinked = 0;

namespace file {
namespace localfile {

namespace {

constexpr int32_t kDefaultPermissions = 0x7fffffff;

// The compiled --osync_files_re; written once by the first NewFactory, read-only afterwards.
regex_t* osync_pattern = nullptr;

bool OsyncName(const std::string& name) {
  return osync_pattern != nullptr && regexec(osync_pattern, name.c_str(), 0, nullptr, 0) == 0;
}

// The open flags of a recognised mode; nullopt for a mode that goes to fopen unchanged.
std::optional<int> ModeFlags(std::string_view mode) {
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

size_t ReadBufferLimit() {
  return std::max<uint64_t>(core::GetFlag(FLAGS_localfile_max_read_buffer_size), 65536);
}

void FreeBuffer(void* buffer) { delete[] static_cast<char*>(buffer); }

}  // namespace

core::Status ErrorToStatus(int error_number, std::string_view message) {
  if (error_number == ENAMETOOLONG) {
    return core::NotFoundError(core::StrCat(message, ": ", strerror(ENAMETOOLONG)));
  }
  if (error_number == EBADF) {
    return core::InternalError(core::StrCat(message, ": File descriptor unexpectedly closed"));
  }
  core::Status status = util::ErrnoToCanonicalStatus(error_number, message);
  if (status.code() == core::StatusCode::kUnknown) {
    LOG_EVERY_N_SEC(INFO, 5) << "Converted posix error " << error_number << " to UNKNOWN";
  }
  return status;
}

core::Status PopulateStat(int rc, int error_number, std::string_view path, const struct stat& st,
                          FileStat* stat, const Options& options) {
  if (rc != 0) {
    const std::string message = core::StrCat("Stat failed for ", path);
    if (error_number == ENOTDIR) return core::NotFoundError(message);
    return ErrorToStatus(error_number, message);
  }
  if (stat == nullptr) return core::Status();
  stat->length = st.st_size;
  stat->mtime = st.st_mtim.tv_sec;
  stat->properties.set_mtime_nsecs(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                   st.st_mtim.tv_nsec);
  stat->attributes = (st.st_mode & S_ISVTX) != 0 ? Attr_t::STICKY : Attr_t::NONE;
  stat->mode = st.st_mode;
  stat->identifier = static_cast<int64_t>(st.st_ino);
  const uint64_t mask = options.stat().statmask();
  if ((mask & tech::file::STAT_OWNER) != 0) {
    stat->owner = UserName(st.st_uid);
    if (stat->owner.empty()) stat->owner = std::to_string(st.st_uid);
  }
  if ((mask & tech::file::STAT_GROUP) != 0 && !LookupGroupNameByGID(st.st_gid, &stat->group)) {
    stat->group = std::to_string(st.st_gid);
  }
  return core::Status();
}

LocalFile::LocalFile(std::string_view name, std::string_view mode, const Options& options)
    : File(name), mode_(mode) {
  sys_file_ = core::StartsWith(name, "/sys/");
  const tech::file::OpenOptions& open = options.open_file();
  options_.access_pattern = open.access_pattern();
  options_.cache_policy = open.cache_policy();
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
  return (!mode_.empty() && (mode_[0] == 'a' || mode_[0] == 'w')) ||
         (mode_.size() > 1 && mode_[1] == '+');
}

void LocalFile::SetCurrentError(int error_number, std::string_view context) {
  core::Status status =
      CanonicalStatusToFileStatus(util::ErrnoToCanonicalStatus(error_number, context));
  core::MutexLock lock(&error_mu_);
  current_error_ = status;
}

std::string LocalFile::GetCurrentErrorMessage() {
  core::ReaderMutexLock lock(&error_mu_);
  return std::string(current_error_.message());
}

int LocalFile::GetCurrentErrorCode() {
  core::ReaderMutexLock lock(&error_mu_);
  return util::status_internal::ErrorSpacePayload::Retrieve(current_error_).code;
}

void LocalFile::ClearError() {
  core::MutexLock lock(&error_mu_);
  current_error_ = core::Status();
}

bool LocalFile::Open() { return InternalOpen(nullptr, true).ok(); }

bool LocalFile::OpenWithOp(Operation* op) { return InternalOpen(op, op == nullptr).ok(); }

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
  if (options_.fail_if_exists && !flags) {
    const std::string message = core::StrCat("'fail_if_exists' is incompatible with mode: ", mode_);
    if (op != nullptr) {
      op->set_status(core::UnimplementedError(message));
    } else if (log) {
      LOG(ERROR) << message;
    }
    return core::UnimplementedError(message);
  }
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
  } else {
    int all = *flags | O_CLOEXEC;
    if (options_.direct_io) all |= O_DIRECT;
    if (options_.noatime) all |= O_NOATIME;
    if (options_.fail_if_exists) all |= O_EXCL;
    if (OsyncName(filename())) {
      all |= O_SYNC;
      osync = true;
    }
    const int permissions = permissions_ == kDefaultPermissions ? 0666 : permissions_;
    const int descriptor =
        BlockingCall([&] { return open(filename().c_str(), all, permissions); });
    if (descriptor < 0) return open_failed(errno);
    internal_file_ = BlockingCall([&] { return fdopen(descriptor, mode_.c_str()); });
    if (internal_file_ == nullptr) {
      const int error_number = errno;
      BlockingCall([&] { return close(descriptor); });
      return open_failed(error_number);
    }
    if (mode_.find('+') == std::string::npos || osync) {
      osync_ = osync;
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
    BlockingCall([&] { return fclose(internal_file_); });
    internal_file_ = nullptr;
    osync_ = false;
    return ErrorToStatus(error_number, "Open failed");
  }
  special_file_ = !S_ISREG(st.st_mode);
  InitAccessPattern();
  return core::Status();
}

void LocalFile::InitAccessPattern() {
  const int pattern = options_.access_pattern;
  if (pattern == tech::file::ACCESS_NONE) return;
  util_os_core_buffer_cache::AdviseResult result = util_os_core_buffer_cache::FAILURE;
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

core::Status LocalFile::Close(const Options&) {
  core::Status status;
  if (internal_file_ != nullptr) {
    int advice_error = 0;
    if (options_.cache_policy == tech::file::UNCACHED) {
      const auto result =
          util_os_core_buffer_cache::Fadvise(fd(), 0, 0, util_os_core_buffer_cache::DONTNEED);
      if (result == util_os_core_buffer_cache::FAILURE) advice_error = errno;
    }
    const bool stream_error = writable() && ferror(internal_file_) != 0;
    const int closed = BlockingCall([&] { return fclose(internal_file_); });
    if (closed != 0) {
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
  const bool partial = options.read().allow_partial_reads();
  if (position >= 0 && ParseOpenMode(mode_).write &&
      BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    return core::InternalError("Couldn't flush read/write file before reading.");
  }
  int64_t remaining = length;
  int64_t appended = 0;
  int64_t at = position;
  while (remaining > 0) {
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
    if (error_number != 0 && filled == 0) {
      return util::ErrnoToCanonicalStatus(error_number,
                                          core::StrCat("Failed to read chunk from ", filename()));
    }
    if (filled == 0) {
      return core::OutOfRangeError(
          core::Substitute("Requested $0 bytes but only read $1.", length, appended));
    }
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
  if (length == 0) return core::Status();
  return SharedRead(-1, out, length, options);
}

core::Status LocalFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                              const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  int64_t to_read = 0;
  core::Status status = ValidatePReadBounds(offset, length, std::numeric_limits<int64_t>::max(),
                                            &to_read, options);
  if (to_read > 0) {
    core::Status read = SharedRead(offset, out, to_read, options);
    if (!read.ok()) return read;
  }
  return status;
}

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
    const size_t want = std::min(length - done, kPiece);
    clearerr(internal_file_);
    const size_t got = BlockingCall(
        [&] { return fread(static_cast<char*>(buffer) + done, 1, want, internal_file_); });
    done += got;
    if (got < want) {
      if (ferror(internal_file_) != 0) {
        SetCurrentError(ErrnoOr(EIO), "read");
        if (done == 0) return -1;
      }
      break;
    }
  }
  if (options_.cache_policy == tech::file::UNCACHED) {
    const int64_t end = ftello(internal_file_);
    MarkDontNeed(end - static_cast<int64_t>(done), end);
  }
  return static_cast<int64_t>(done);
}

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
  if ((!mode_.empty() && (mode_[0] == 'a' || mode_[0] == 'w')) ||
      core::StartsWith(mode_, "r+") || core::StartsWith(mode_, "rb+")) {
    if (BlockingCall([&] { return fflush(internal_file_); }) != 0) return -1;
  }
  int64_t done = 0;
  while (done < length) {
    const ssize_t got = BlockingCall([&] {
      return pread(fd(), static_cast<char*>(buffer) + done, static_cast<size_t>(length - done),
                   offset + done);
    });
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    if (got < 0) {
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
  core::MutexLock lock(&pread_mu_);
  core::Status status = Seek(offset, options);
  if (!status.ok()) return status;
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
  return static_cast<int64_t>(BlockingCall(
      [&] { return fread(buffer, 1, static_cast<size_t>(length), internal_file_); }));
}

// ---- Writes.

core::Status LocalFile::SharedWrite(int64_t position, const core::Cord& data,
                                    int64_t* bytes_written, const Options& options) {
  if (bytes_written != nullptr) *bytes_written = -1;
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  const int64_t start = position >= 0 ? position : ftello(internal_file_);
  if (data.empty()) {
    if (bytes_written != nullptr) *bytes_written = 0;
    return core::Status();
  }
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
  if (error_number == 0 && position < 0 && osync_ &&
      BlockingCall([&] { return fflush(internal_file_); }) != 0) {
    error_number = ErrnoOr(EIO);
  }
  if (error_number != 0) {
    SetCurrentError(error_number, "LocalFile::SharedWrite");
    return ErrorToStatus(error_number, "LocalFile::SharedWrite");
  }
  if (start >= 0 && options_.cache_policy == tech::file::UNCACHED) {
    MarkDontNeed(0, start + written);
  }
  if (bytes_written != nullptr) *bytes_written = written;
  return core::Status();
}

core::Status LocalFile::SharedWrite(int64_t position, const void* buffer, size_t length,
                                    int64_t* bytes_written, const Options& options) {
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
    SetCurrentError(error_number, "LocalFile::PWrite");
    LOG(ERROR) << util::StatusToString(ErrorToStatus(error_number, "pwrite"));
    return -1;
  }
  int64_t written = -1;
  (void)SharedWrite(offset, data, static_cast<size_t>(length), &written, Defaults());
  return written;
}

core::Status LocalFile::Flush(const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  core::Status status;
  if (BlockingCall([&] { return fflush(internal_file_); }) != 0 || ferror(internal_file_) != 0) {
    status = util::ErrnoToCanonicalStatus(ErrnoOr(EIO), "fflush");
  }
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
  const off_t at = ftello(internal_file_);
  if (at < 0) {
    *position = -1;
    return ErrorToStatus(errno, "Tell failed");
  }
  *position = at;
  return core::Status();
}

bool LocalFile::eof() { return internal_file_ == nullptr || feof(internal_file_) != 0; }

core::Status LocalFile::Truncate(int64_t length, const Options&) {
  if (internal_file_ == nullptr) return ErrorToStatus(EBADF, "file is not open");
  if (length < 0) {
    return ErrorToStatus(EINVAL, core::StrCat("Can't truncate file ", filename(),
                                              " to negative size ", length));
  }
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
  core::Status recorded = CanonicalStatusToFileStatus(status);
  core::MutexLock lock(&error_mu_);
  current_error_ = recorded;
  return false;
}

bool LocalFile::Resize(int64_t length, Operation*) { return Truncate(length); }

int64_t LocalFile::Size() {
  if (internal_file_ == nullptr || sys_file_) return -1;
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
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  return status;
}

strings::MemBlock* LocalFile::TryMMap(int64_t offset, int64_t size) {
  if (internal_file_ == nullptr) {
    LOG(ERROR) << "internal_file_ is NULL. Failing TryMMap";
    return nullptr;
  }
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
  block->DiscardPrefix(static_cast<size_t>(r));
  return block;
}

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

// ---- The factory.

LocalFileFactory* NewFactory() {
  const std::string pattern = FLAGS_osync_files_re;
  if (osync_pattern == nullptr && !pattern.empty()) {
    auto* compiled = new regex_t;
    const int rc = regcomp(compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
      char message[1000];
      regerror(rc, compiled, message, sizeof(message));
      LOG(FATAL) << "Bad RE \"" << pattern << "\": " << message;
    }
    osync_pattern = compiled;
  }
  return new LocalFileFactory;
}

core::Status LocalFileFactory::Open(std::string_view path, std::string_view mode, File** f,
                                    const Options& options) {
  *f = nullptr;
  const std::string name = File::CanonicalizeFileName(path);
  if (options.open_file().has_stat()) {
    const auto& stat = options.open_file().stat();
    if (stat.immutable() || stat.protected_() || stat.sticky()) {
      return core::InvalidArgumentError(
          "options.open_file().stat() requests are incompatible with localfile.  See "
          "LocalFileFactory::Open.");
    }
  }
  LocalFile* file = core::StartsWith(name, "/proc/") ? new LocalProcFile(name, mode, options)
                                                    : new LocalFile(name, mode, options);
  core::Status status = file->InternalOpen(nullptr, false);
  if (!status.ok()) {
    (void)file->Close(Defaults());
    return status;
  }
  *f = file;
  return core::Status();
}

File* LocalFileFactory::Create(const char* path, const char* mode) {
  return CreateFullySpecified(path, mode, Attr_t::DEFAULT, FileOpenOptions::kPermissionsNotGiven,
                              nullptr);
}

File* LocalFileFactory::CreateFullySpecified(const char* path, const char* mode,
                                             Attr_t attributes, unsigned permissions,
                                             const char* group) {
  FileOpenOptions options;
  options.attributes = attributes;
  options.permissions = permissions;
  options.group = group == nullptr ? "" : group;
  return CreateWithOptions(path, mode, options);
}

File* LocalFileFactory::CreateWithOptions(const char* path, const char* mode,
                                          const FileOpenOptions& options) {
  if (!options.group.empty() || options.attributes != Attr_t::DEFAULT) {
    LOG(ERROR) << "Cannot set group or attributes for file \"" << path << "\"";
    if (options.operation != nullptr) {
      options.operation->set_status(
          core::UnimplementedError(core::StrCat("Cannot set group or attributes on ", path)));
    }
    return nullptr;
  }
  std::string_view m(mode);
  if (!m.empty() && m[0] == '=') m.remove_prefix(1);
  if (core::StartsWith(path, "/proc/")) {
    return new LocalProcFile(m, path, options.permissions, FileOpenOptions());
  }
  return new LocalFile(m, path, options.permissions, options);
}

core::Status LocalFileFactory::Rename(std::string_view from, std::string_view to,
                                      const Options& options) {
  FileFactory* target = nullptr;
  core::Status status = FileFactory::Find(to, &target, options);
  if (!status.ok()) return status;
  if (!target->SameAs(to, this)) {
    return core::InvalidArgumentError(core::StrCat("Cannot rename between '", from, "' and '", to,
                                                   "' because those are on different filesystems."));
  }
  const std::string from_name(from), to_name(to);
  if (options.rename_options().overwrite()) {
    if (IsDirectory(to, options).ok()) {
      return core::AlreadyExistsError(core::StrCat("Can't overwrite: ", to, " is a directory"));
    }
    if (rename(from_name.c_str(), to_name.c_str()) != 0) {
      return ErrorToStatus(errno, "Rename failed: rename");
    }
    return core::Status();
  }
  // Without overwrite the kernel refuses an existing target itself, so a file created after any
  // test of ours is never replaced.
  if (renameat2(AT_FDCWD, from_name.c_str(), AT_FDCWD, to_name.c_str(), RENAME_NOREPLACE) == 0) {
    return core::Status();
  }
  const int error_number = errno;
  if (error_number == EEXIST) {
    return core::AlreadyExistsError(core::StrCat("Rename failed: ", to, " exists"));
  }
  if (error_number != EINVAL && error_number != ENOSYS) {
    return ErrorToStatus(error_number, "Rename failed: rename");
  }
  // A file system without the flag: test, then rename.
  status = Exists(to, options);
  if (status.ok()) return core::AlreadyExistsError(core::StrCat("Rename failed: ", to, " exists"));
  if (status.code() != core::StatusCode::kNotFound) return status;
  if (rename(from_name.c_str(), to_name.c_str()) != 0) {
    return ErrorToStatus(errno, "Rename failed: rename");
  }
  return core::Status();
}

core::Status LocalFileFactory::CreateDir(std::string_view path, const Options& options) {
  const auto& stat = options.create_dir().stat();
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!stat.owner().empty() && !LookupUIDByName(stat.owner(), &uid)) {
    return ErrorToStatus(EINVAL, core::StrCat("CreateDir: lookup of user '", stat.owner(), "' failed"));
  }
  if (!stat.group().empty() && !LookupGIDByGroupName(stat.group(), &gid)) {
    return ErrorToStatus(EINVAL,
                         core::StrCat("CreateDir: lookup of group '", stat.group(), "' failed"));
  }
  mode_t mode = stat.has_mode() ? (stat.mode() & 0777) : 0777;
  if (stat.has_sticky() && stat.sticky()) mode |= 01000;
  const std::string name(path);
  if (mkdir(name.c_str(), mode) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::CreateDir mkdir failed on ", path));
  }
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      chown(name.c_str(), uid, gid) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::CreateDir chown failed on ", path));
  }
  return core::Status();
}

bool LocalFileFactory::Match(const char* pattern, std::vector<std::string>* matches,
                             MatchType type) {
  const size_t first = matches->size();
  std::string exact;
  if (util::GlobUnescape(pattern, &exact)) {
    if (access(exact.c_str(), F_OK) == 0) matches->push_back(exact);
    return true;
  }
  std::string_view glob(pattern);
  std::string dir;
  if (glob.size() < 2 || glob.substr(glob.size() - 2) != "/*" ||
      !util::GlobUnescape(glob.substr(0, glob.size() - 2), &dir)) {
    LOG(ERROR) << "Unsupported local pattern: " << pattern;
    return false;
  }
  core::StatusOr<std::deque<DirectoryEntry>> entries = GetDirectory(dir);
  if (!entries.ok()) return false;
  for (const DirectoryEntry& entry : *entries) matches->push_back(JoinPath(dir, entry.name));
  FilterMatches(pattern, matches, type, static_cast<int>(first));
  return true;
}

core::Status LocalFileFactory::Stat(std::string_view path, FileStat* stat,
                                    const Options& options) {
  const std::string name(path);
  struct stat st;
  const int rc = BlockingCall([&] { return ::stat(name.c_str(), &st); });
  return PopulateStat(rc, errno, path, st, stat, options);
}

core::Status LocalFileFactory::Stat(std::string_view path, tech::file::StatProto* stat,
                                    const Options& options) {
  FileStat record;
  core::Status status = Stat(path, &record, options);
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  return status;
}

bool LocalFileFactory::StatWithOp(const char* path, FileStat* stat, Operation* op) {
  core::Status status = Stat(path, stat, Defaults());
  if (op != nullptr && !status.ok()) op->set_status(status);
  return status.ok();
}

core::Status LocalFileFactory::FSStat(std::string_view path, tech::file::FSStat* stat,
                                      const Options&) {
  const std::string name(path);
  struct statfs fs;
  if (BlockingCall([&] { return statfs(name.c_str(), &fs); }) != 0) {
    return ErrorToStatus(errno, core::StrCat("Localfile::FSStat statfs failed on ", path));
  }
  const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  stat->mutable_total_bytes()->set_low_bits(block * fs.f_blocks);
  stat->mutable_used_bytes()->set_low_bits(block * (fs.f_blocks - fs.f_bfree));
  stat->mutable_available_bytes()->set_low_bits(block * fs.f_bavail);
  return core::Status();
}

bool LocalFileFactory::Statfs(const char* path, int64_t* total, int64_t* used,
                              int64_t* available) {
  struct statfs fs;
  if (BlockingCall([&] { return statfs(path, &fs); }) != 0) return false;
  const uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  *total = static_cast<int64_t>((block * fs.f_blocks) >> 10);
  *used = static_cast<int64_t>((block * (fs.f_blocks - fs.f_bfree)) >> 10);
  *available = static_cast<int64_t>((block * fs.f_bavail) >> 10);
  return true;
}

bool LocalFileFactory::DeleteDirWithOp(const std::string& path, Operation* op) {
  if (rmdir(path.c_str()) == 0) return true;
  const int error_number = errno;
  if (op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, core::StrCat("rmdir ", path)));
  } else {
    LOG(ERROR) << "Couldn't delete directory '" << path << "': " << strerror(error_number);
  }
  return false;
}

core::Status LocalFileFactory::Delete(std::string_view path, const Options&) {
  const std::string name(path);
  if (rmdir(name.c_str()) == 0) return core::Status();
  const int rmdir_error = errno;
  if (unlink(name.c_str()) == 0) return core::Status();
  int error_number = errno;
  if (error_number == EISDIR) error_number = rmdir_error;
  return ErrorToStatus(error_number, core::StrCat("Delete failed: ", path));
}

namespace {

core::Status SnapshotDisallowed() {
  return core::UnimplementedError(
      "Snapshot operation is disallowed on localfile by default. To use it in test, set "
      "--allow_localfile_snapshot to true ");
}

// The refusals that come before any copy; OK when the snapshot may go ahead.
core::Status SnapshotPreconditions(std::string_view source, std::string_view destination) {
  if (!FLAGS_allow_localfile_snapshot) return SnapshotDisallowed();
  if (core::IsNotFound(Exists(source, Defaults()))) {
    return core::NotFoundError(core::StrCat("Source path ", source, " does not exist"));
  }
  if (Exists(destination, Defaults()).ok()) {
    return core::AlreadyExistsError(core::StrCat("Destination ", destination, " already exists"));
  }
  const std::string parent(Dirname(destination));
  if (core::IsNotFound(Exists(parent, Defaults()))) {
    return core::NotFoundError(core::StrCat("Destination parent ", parent, " does not exist"));
  }
  return core::Status();
}

}  // namespace

core::Status LocalFileFactory::DoSnapshot(std::string_view source, std::string_view destination,
                                          bool op_reporting) {
  core::Status status = SnapshotPreconditions(source, destination);
  if (!status.ok()) return status;
  if (!IsDirectory(source, Defaults()).ok()) {
    status = Copy(source, destination, nullptr, Defaults());
    if (!status.ok() && op_reporting) {
      LOG(ERROR) << "Failed to copy a file " << source << " to " << destination;
    }
    return status;
  }
  status = file::CreateDir(destination, Defaults());
  if (!status.ok() && !op_reporting) return status;
  std::vector<std::string> files;
  File::DFListFileAndDir(std::string(source), MATCH_DEFAULT, &files, nullptr, nullptr);
  for (const std::string& f : files) {
    if (!core::StartsWith(f, source)) {
      status = core::UnknownError(
          core::StrCat("Unexpected error, ", f, " is not under a subdir of ", source));
      if (op_reporting) LOG(ERROR) << util::StatusToString(status);
      return status;
    }
    const std::string target = core::StrCat(destination, f.substr(source.size()));
    status = RecursivelyCreateDir(Dirname(target), Defaults());
    if (status.ok()) status = Copy(f, target, nullptr, Defaults());
    if (!status.ok()) {
      if (op_reporting) LOG(ERROR) << "Failed to copy a file from " << f << " to " << target;
      return status;
    }
  }
  return core::Status();
}

core::Status LocalFileFactory::Snapshot(std::string_view source, std::string_view destination,
                                        const Options&) {
  return DoSnapshot(source, destination, false);
}

bool LocalFileFactory::SnapshotWithOp(const char* source, const char* destination, unsigned,
                                      unsigned, Operation* op) {
  const std::string_view from(source == nullptr ? "" : source);
  const std::string_view to(destination == nullptr ? "" : destination);
  core::Status status = SnapshotPreconditions(from, to);
  if (!status.ok()) {
    SetOpStatus(status, op);
    return false;
  }
  if (!DoSnapshot(from, to, true).ok()) {
    SetOpStatus(core::UnknownError(core::StrCat("Failed to snapshot from ", from, " to ", to)), op);
    return false;
  }
  return true;
}

bool LocalFileFactory::Snapshot(const char* source, const char* destination, unsigned dir_mask,
                                unsigned file_mask) {
  return SnapshotWithOp(source, destination, dir_mask, file_mask, nullptr);
}

core::Status SetOwnerAndGroup(std::string_view path, const char* owner, const char* group) {
  if (owner == nullptr && group == nullptr) {
    return core::InvalidArgumentError("SetOwnerAndGroup called with neither owner nor group set.");
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (owner != nullptr && !LookupUIDByName(owner, &uid)) {
    return core::FailedPreconditionError(core::StrCat("Invalid user: \"", owner, "\""));
  }
  if (group != nullptr && !LookupGIDByGroupName(group, &gid)) {
    return core::FailedPreconditionError(core::StrCat("Invalid group: \"", group, "\""));
  }
  const std::string name(path);
  if (BlockingCall([&] { return chown(name.c_str(), uid, gid); }) != 0) {
    return ErrorToStatus(errno,
                         core::StrCat("Failed to set owner and group of \"", path, "\""));
  }
  return core::Status();
}

core::Status SetMode(std::string_view path, uint32_t mode) {
  const std::string name(path);
  if (chmod(name.c_str(), mode) != 0) {
    return ErrorToStatus(errno, core::StrCat("SetMode on path ", path));
  }
  return core::Status();
}

bool SetMtimeNanosWithOpInt(std::string_view path, int64_t seconds, int nanoseconds,
                            Operation* op) {
  const std::string name(path);
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (BlockingCall([&] { return utimensat(AT_FDCWD, name.c_str(), times, 0); }) == 0) return true;
  const int error_number = errno;
  if (op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, ""));
  } else {
    LOG(ERROR) << "Couldn't set nanosec mtime on '" << path << "': " << strerror(error_number);
  }
  return false;
}

namespace {

// The first failure of several steps that all run.
void KeepFirst(core::Status* first, const core::Status& status) {
  if (first->ok() && !status.ok()) *first = status;
}

void ReportStatus(const core::Status& status, Operation* op) {
  if (status.ok()) return;
  if (op != nullptr) {
    op->set_status(status);
  } else {
    LOG(ERROR) << util::StatusToString(status);
  }
}

void ReportUnimplementedFeature(std::string_view feature, Operation* op) {
  ReportStatus(core::UnimplementedError(core::StrCat(feature, " is not supported by localfile")),
               op);
}

}  // namespace

core::Status LocalFileFactory::SetStat(std::string_view path, tech::file::StatMask mask,
                                       const tech::file::StatProto& values,
                                       const Options& options) {
  const uint64_t bits = static_cast<uint64_t>(mask);
  constexpr uint64_t kSupported = tech::file::STAT_STICKY | tech::file::STAT_OWNER |
                                  tech::file::STAT_GROUP | tech::file::STAT_MODE |
                                  tech::file::STAT_MTIME_NSECS | tech::file::STAT_TTL_SECS;
  if ((bits & ~kSupported) != 0) {
    return core::UnimplementedError(core::StrCat(
        "Unsupported property requested in SetStat mask: ", static_cast<int64_t>(mask)));
  }
  if ((bits & tech::file::STAT_TTL_SECS) != 0 && values.ttl_secs() >= 0) {
    return core::UnimplementedError("Setting ttl_secs is not supported by localfile");
  }
  core::Status first;
  const bool owner = (bits & tech::file::STAT_OWNER) != 0;
  const bool group = (bits & tech::file::STAT_GROUP) != 0;
  if (owner || group) {
    KeepFirst(&first, SetOwnerAndGroup(path, owner ? values.owner().c_str() : nullptr,
                                       group ? values.group().c_str() : nullptr));
  }
  const bool mode = (bits & tech::file::STAT_MODE) != 0;
  const bool sticky = (bits & tech::file::STAT_STICKY) != 0;
  if (mode && sticky) {
    KeepFirst(&first, localfile::SetMode(path, (values.mode() & 0777) | (values.sticky() ? 01000 : 0)));
  } else if (mode || sticky) {
    tech::file::StatProto current;
    core::Status status = Stat(path, &current, options);
    if (!status.ok()) {
      KeepFirst(&first, status);
    } else if (mode) {
      KeepFirst(&first, localfile::SetMode(path, (values.mode() & 0777) |
                                                     (current.sticky() ? 01000 : 0)));
    } else {
      KeepFirst(&first, localfile::SetMode(path, (current.mode() & 0777) |
                                                     (values.sticky() ? 01000 : 0)));
    }
  }
  if ((bits & tech::file::STAT_MTIME_NSECS) != 0) {
    const std::string name(path);
    const int64_t nanos = values.mtime_nsecs();
    const struct timespec at = {static_cast<time_t>(nanos / 1000000000),
                                static_cast<long>(nanos % 1000000000)};
    const struct timespec times[2] = {at, at};
    if (utimensat(AT_FDCWD, name.c_str(), times, 0) != 0) {
      KeepFirst(&first, ErrorToStatus(errno, core::StrCat("SetMtimeNanos on path ", path)));
    }
  }
  return first;
}

bool LocalFileFactory::SetStatWithOp(const std::string& path, const SetStatOptions& values,
                                     Operation* op) {
  bool ok = true;
  auto report = [&](const core::Status& status) {
    if (status.ok()) return;
    ReportStatus(status, op);
    ok = false;
  };
  if (values.has_owner() || values.has_group()) {
    report(SetOwnerAndGroup(path, values.has_owner() ? values.owner().c_str() : nullptr,
                            values.has_group() ? values.group().c_str() : nullptr));
  }
  const bool has_attributes = values.has_attributes();
  const int32_t attributes = values.attributes();
  const bool sticky = has_attributes && attributes != static_cast<int32_t>(Attr_t::DEFAULT) &&
                      (attributes & 0x20) != 0;
  if (values.has_mode() && has_attributes) {
    report(localfile::SetMode(path, (values.mode() & 0777) | (sticky ? 01000 : 0)));
  } else if (values.has_mode() || has_attributes) {
    if (has_attributes && attributes == static_cast<int32_t>(Attr_t::DEFAULT)) {
      // Nothing to change: the refusal below is the answer.
    } else {
      FileStat current;
      core::Status status = Stat(path, &current, Defaults());
      if (!status.ok()) {
        report(status);
      } else if (values.has_mode()) {
        report(localfile::SetMode(path, (current.mode & 01000) | (values.mode() & 0777)));
      } else {
        report(localfile::SetMode(path, (current.mode & 0777) | (sticky ? 01000 : 0)));
      }
    }
  }
  if (values.has_mtime_nsecs()) {
    const int64_t nanos = values.mtime_nsecs();
    ok &= SetMtimeNanosWithOpInt(path, nanos / 1000000000, static_cast<int>(nanos % 1000000000), op);
  } else if (values.has_mtime()) {
    ok &= SetMtimeNanosWithOpInt(path, values.mtime(), 0, op);
  }
  if (has_attributes && (attributes & ~0x20) != 0) {
    if (attributes == static_cast<int32_t>(Attr_t::DEFAULT)) {
      report(core::InvalidArgumentError("Attr_t::DEFAULT is only allowed when creating a file"));
    } else {
      ReportUnimplementedFeature("Setting attributes other than sticky", op);
      ok = false;
    }
  }
  if (values.has_encoding()) {
    ReportUnimplementedFeature("Setting encoding", op);
    ok = false;
  }
  if (values.has_ttl_seconds_from_mtime() && values.ttl_seconds_from_mtime() != -1) {
    ReportUnimplementedFeature("Setting ttl_seconds_from_mtime", op);
    ok = false;
  }
  if (values.has_gc_delay_seconds()) {
    ReportUnimplementedFeature("Setting gc_delay_seconds", op);
    ok = false;
  }
  return ok;
}

bool LocalFileFactory::SetAttributesWithOp(const char* path, Attr_t attributes, Operation* op) {
  SetStatOptions values;
  values.set_attributes(static_cast<int32_t>(attributes));
  return SetStatWithOp(path, values, op);
}

bool LocalFileFactory::SetMode(const char* path, unsigned mode) { return chmod(path, mode) == 0; }

bool LocalFileFactory::SetOwner(const char* path, const char* owner) {
  core::Status status = SetOwnerAndGroup(path, owner, nullptr);
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
  return status.ok();
}

bool LocalFileFactory::SetGroup(const char* path, const char* group) {
  core::Status status = SetOwnerAndGroup(path, nullptr, group);
  if (!status.ok()) LOG(ERROR) << util::StatusToString(status);
  return status.ok();
}

bool LocalFileFactory::SetMtime(const char* path, int64_t mtime) {
  return SetMtimeNanosWithOpInt(path, mtime, 0, nullptr);
}

void LocalFileFactory::DeleteRecursivelyWithOp(const std::string& path, int* undeleted_dirs,
                                               int* undeleted_files, Operation* op) {
  FileFactory::DeleteRecursivelyWithOp(path, undeleted_dirs, undeleted_files, op);
}

bool LocalFileFactory::ExistsWithOp(const char* path, Operation* op) {
  if (access(path, F_OK) == 0) return true;
  const int error_number = errno;
  if (error_number != ENOENT && error_number != ENOTDIR && op != nullptr) {
    op->set_status(util::ErrnoToCanonicalStatus(error_number, core::StrCat("ExistsWithOp ", path)));
  }
  return false;
}

bool LocalFileFactory::IsDirectoryNoFollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace localfile

core::StatusOr<std::deque<DirectoryEntry>> GetDirectory(std::string_view path) {
  const std::string name = path.empty() ? "." : std::string(path);
  DIR* dir = opendir(name.c_str());
  if (dir == nullptr) {
    const int error_number = errno;
    if (error_number == ENOTDIR) return core::NotFoundError(std::string(path));
    return localfile::ErrorToStatus(error_number,
                                    core::StrCat("Error opening directory ", path));
  }
  std::deque<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    // readdir is safe on a stream of its own.
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      const int error_number = errno;
      closedir(dir);
      if (error_number != 0) {
        return localfile::ErrorToStatus(error_number, "Error reading entries from directory.");
      }
      return entries;
    }
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    const bool maybe_dir =
        entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
    entries.push_back({std::string(entry_name), maybe_dir ? tech::file::DIRECTORY : tech::file::FILE});
  }
}

}  // namespace file

REGISTER_MODULE_INITIALIZER(localfile, {
  FileFactory::RegisterFactory(file::localfile::NewFactory(), FileFactory::local_file);
});
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, localfile);
