#include "file/localfile/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/nsscache.h"
#include "base/vornel_initializer.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "file/base/error_space.h"
#include "file/base/helpers.h"
#include "file/base/path.h"
#include "util/glob/glob.h"
#include "util/task/errno_mapping.h"
#include "util/task/internal/status_internal.h"

extern const char VornelFileLocalFileLinked;
const char VornelFileLocalFileLinked = 0;

namespace file {
namespace localfile {

namespace {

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
  if (mode.size() == 1) return base(mode[0]);
  if (mode.size() == 2) {
    if (mode[1] == 'b' || mode[1] == 't') return base(mode[0]);
    if (mode[1] == '+') return plus(mode[0]);
    return std::nullopt;
  }
  if (mode.size() == 3) {
    std::string_view tail = mode.substr(1);
    if (tail == "b+" || tail == "+b" || tail == "t+" || tail == "+t") return plus(mode[0]);
  }
  return std::nullopt;
}

bool Writable(std::string_view mode) {
  return (!mode.empty() && (mode[0] == 'a' || mode[0] == 'w')) ||
         (mode.size() > 1 && mode[1] == '+');
}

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
  if (options.open_file().stat().has_mode()) permissions_ = static_cast<int>(options.open_file().stat().mode());
  fail_if_exists_ = options.open_file().fail_if_exists();
}

LocalFile::~LocalFile() {
  // A file deleted while open still gives its stream back.
  if (internal_file_ != nullptr) fclose(internal_file_);
}

void LocalFile::SetCurrentError(int error_number, std::string_view context) {
  core::Status status = CanonicalStatusToFileStatus(util::ErrnoToCanonicalStatus(error_number, context));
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

bool LocalFile::Open() { return InternalOpen(true).ok(); }

core::Status LocalFile::InternalOpen(bool log) {
  if (internal_file_ != nullptr) {
    if (log) LOG(ERROR) << "Can't open an open file: " << filename();
    return core::FailedPreconditionError(core::StrCat("Can't open an open file: ", filename()));
  }
  std::optional<int> flags = ModeFlags(mode_);
  if (fail_if_exists_ && !flags) {
    const std::string message = core::StrCat("'fail_if_exists' is incompatible with mode: ", mode_);
    if (log) LOG(ERROR) << message;
    return core::UnimplementedError(message);
  }
  auto open_failed = [&](int error_number) {
    if (log && !core::StartsWith(Basename(filename()), ".attr.")) {
      LOG(INFO) << "Could not open local file:" << filename() << " mode:" << mode_
                << " error = " << strerror(error_number);
    }
    SetCurrentError(error_number, "open");
    return ErrorToStatus(error_number, core::StrCat("open failed for ", filename()));
  };
  if (!flags) {
    if (permissions_ != 0x7fffffff) {
      SetCurrentError(EINVAL, "open");
      return core::InvalidArgumentError(core::StrCat("open failed for ", filename()));
    }
    // Every stream is close-on-exec ("e").
    internal_file_ = fopen(filename().c_str(), (mode_ + "e").c_str());
    if (internal_file_ == nullptr) return open_failed(errno);
  } else {
    int all = *flags | O_CLOEXEC | (fail_if_exists_ ? O_EXCL : 0);
    int fd = open(filename().c_str(), all, permissions_ == 0x7fffffff ? 0666 : permissions_);
    if (fd < 0) return open_failed(errno);
    internal_file_ = fdopen(fd, mode_.c_str());
    if (internal_file_ == nullptr) {
      int error_number = errno;
      close(fd);
      return open_failed(error_number);
    }
    if ((*flags & O_APPEND) != 0 && mode_.find('+') == std::string::npos) {
      const int64_t size = Size();
      if (size < 0 || !Seek(size, Defaults()).ok()) {
        int error_number = errno;
        if (log) LOG(ERROR) << "Seek(Size()) failed: " << strerror(error_number);
        fclose(internal_file_);
        internal_file_ = nullptr;
        return open_failed(error_number);
      }
    }
  }
  struct stat st;
  int error_number = 0;
  if (fstat(fd(), &st) != 0) {
    error_number = errno;
    if (log) LOG(ERROR) << "Can't open " << filename() << " because it could not be fstat()'d";
    SetCurrentError(error_number, "fstat");
  } else if (S_ISDIR(st.st_mode)) {
    error_number = EISDIR;
    if (log) LOG(ERROR) << "Can't open " << filename() << " because it's a directory.";
    SetCurrentError(error_number, "open");
  }
  if (error_number != 0) {
    fclose(internal_file_);
    internal_file_ = nullptr;
    return ErrorToStatus(error_number, "Open failed");
  }
  special_file_ = !S_ISREG(st.st_mode);
  return core::Status();
}

core::Status LocalFile::Close(const Options&) {
  core::Status status;
  if (internal_file_ != nullptr) {
    const bool stream_error = Writable(mode_) && ferror(internal_file_) != 0;
    if (fclose(internal_file_) != 0) {
      status = ErrorToStatus(errno, "fclose");
    } else if (stream_error) {
      status = core::UnknownError("ferror");
    }
    internal_file_ = nullptr;
  }
  delete this;
  return status;
}

core::Status LocalFile::Read(core::Cord* out, int64_t length, const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (length < 0) return core::InvalidArgumentError("negative length");
  std::string buffer(static_cast<size_t>(length), '\0');
  const size_t n = fread(buffer.data(), 1, buffer.size(), internal_file_);
  buffer.resize(n);
  out->Append(std::move(buffer));
  if (n == static_cast<size_t>(length)) return core::Status();
  if (ferror(internal_file_) != 0) {
    int error_number = errno;
    clearerr(internal_file_);
    SetCurrentError(error_number, "read");
    return ErrorToStatus(error_number, core::StrCat("read failed for ", filename()));
  }
  return core::OutOfRangeError(core::StrCat("End of file reached in ", filename()));
}

core::Status LocalFile::Write(const core::Cord& data, int64_t* bytes_written, const Options&) {
  if (bytes_written != nullptr) *bytes_written = -1;
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  int64_t written = 0;
  for (std::string_view chunk : data.Chunks()) {
    const size_t n = fwrite(chunk.data(), 1, chunk.size(), internal_file_);
    written += static_cast<int64_t>(n);
    if (n != chunk.size()) {
      int error_number = errno;
      if (bytes_written != nullptr) *bytes_written = written == 0 ? -1 : written;
      SetCurrentError(error_number, "write");
      return ErrorToStatus(error_number, core::StrCat("write failed for ", filename()));
    }
  }
  if (bytes_written != nullptr) *bytes_written = written;
  return core::Status();
}

core::Status LocalFile::Flush(const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (fflush(internal_file_) != 0) return ErrorToStatus(errno, "fflush");
  if (options.flush().flush_type() == tech::file::FlushOptions::FROM_MACHINE &&
      fsync(fd()) != 0) {
    return ErrorToStatus(errno, "fsync");
  }
  return core::Status();
}

core::Status LocalFile::Seek(int64_t position, const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (fseeko(internal_file_, position, SEEK_SET) != 0) return ErrorToStatus(errno, "fseeko");
  return core::Status();
}

core::Status LocalFile::Tell(int64_t* position, const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  const off_t at = ftello(internal_file_);
  if (at < 0) return ErrorToStatus(errno, "ftello");
  *position = at;
  return core::Status();
}

bool LocalFile::eof() { return internal_file_ == nullptr || feof(internal_file_) != 0; }

core::Status LocalFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                              const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  const int64_t size = Size();
  int64_t to_read = 0;
  core::Status status = ValidatePReadBounds(offset, length, size, &to_read, options);
  if (to_read == 0) return status;
  std::string buffer(static_cast<size_t>(to_read), '\0');
  int64_t done = 0;
  while (done < to_read) {
    const ssize_t n = pread(fd(), buffer.data() + done, static_cast<size_t>(to_read - done),
                            offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error_number = errno;
      SetCurrentError(error_number, "pread");
      buffer.resize(static_cast<size_t>(done));
      out->Append(std::move(buffer));
      return ErrorToStatus(error_number, core::StrCat("pread failed for ", filename()));
    }
    if (n == 0) break;
    done += n;
  }
  buffer.resize(static_cast<size_t>(done));
  out->Append(std::move(buffer));
  if (done < to_read && status.ok()) {
    return core::OutOfRangeError(core::StrCat("End of file reached in ", filename()));
  }
  return status;
}

core::Status LocalFile::PWrite(int64_t offset, const core::Cord& data, int64_t* bytes_written,
                               const Options& options) {
  if (bytes_written != nullptr) *bytes_written = -1;
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  const int64_t size = Size();
  core::Status status = ValidatePWriteBounds(offset, size, data, bytes_written, options);
  if (!status.ok() || data.empty()) return status;
  int64_t done = 0;
  for (std::string_view chunk : data.Chunks()) {
    size_t at = 0;
    while (at < chunk.size()) {
      const ssize_t n = pwrite(fd(), chunk.data() + at, chunk.size() - at, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int error_number = n < 0 ? errno : EIO;
        SetCurrentError(error_number, "pwrite");
        if (bytes_written != nullptr) *bytes_written = done == 0 ? -1 : done;
        return ErrorToStatus(error_number, core::StrCat("pwrite failed for ", filename()));
      }
      at += static_cast<size_t>(n);
      done += n;
    }
  }
  if (bytes_written != nullptr) *bytes_written = done;
  return core::Status();
}

core::Status LocalFile::Truncate(int64_t length, const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (fflush(internal_file_) != 0) return ErrorToStatus(errno, "fflush");
  if (ftruncate(fd(), length) != 0) return ErrorToStatus(errno, "ftruncate");
  return core::Status();
}

int64_t LocalFile::Size() {
  if (internal_file_ == nullptr) return -1;
  fflush(internal_file_);
  struct stat st;
  if (fstat(fd(), &st) != 0) return -1;
  // Special files report no meaningful size.
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

core::Status LocalFile::Stat(FileStat* stat, const Options& options) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  fflush(internal_file_);
  struct stat st;
  const int rc = fstat(fd(), &st);
  return PopulateStat(rc, errno, filename(), st, stat, options);
}

core::Status LocalFile::Stat(tech::file::StatProto* stat, const Options& options) {
  FileStat record;
  core::Status status = Stat(&record, options);
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  return status;
}

core::Status LocalProcFile::PRead(int64_t offset, core::Cord* out, int64_t length,
                                  const Options&) {
  if (internal_file_ == nullptr) return core::FailedPreconditionError("internal file not open");
  if (length < 0 || offset < 0) return core::InvalidArgumentError("negative offset or length");
  core::MutexLock lock(&pread_mu_);
  if (fseeko(internal_file_, offset, SEEK_SET) != 0) return ErrorToStatus(errno, "fseeko");
  return LocalFile::Read(out, length, Defaults());
}

// ---- The factory.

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
  core::Status status = file->InternalOpen(false);
  if (!status.ok()) {
    (void)file->Close(Defaults());
    return status;
  }
  *f = file;
  return core::Status();
}

File* LocalFileFactory::Create(const char* path, const char* mode) {
  std::string_view m(mode);
  if (!m.empty() && m[0] == '=') m.remove_prefix(1);
  if (core::StartsWith(path, "/proc/")) return new LocalProcFile(path, m, Defaults());
  return new LocalFile(path, m, Defaults());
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

core::Status LocalFileFactory::Stat(std::string_view path, FileStat* stat,
                                    const Options& options) {
  const std::string name(path);
  struct stat st;
  const int rc = ::stat(name.c_str(), &st);
  return PopulateStat(rc, errno, path, st, stat, options);
}

core::Status LocalFileFactory::Stat(std::string_view path, tech::file::StatProto* stat,
                                    const Options& options) {
  FileStat record;
  core::Status status = Stat(path, &record, options);
  if (stat != nullptr) ConvertFileStatToStatProto(record, stat);
  return status;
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

core::Status LocalFileFactory::SetStat(std::string_view path, tech::file::StatMask mask,
                                       const tech::file::StatProto& values, const Options&) {
  constexpr uint64_t kSupported = tech::file::STAT_STICKY | tech::file::STAT_MODE;
  if ((static_cast<uint64_t>(mask) & ~kSupported) != 0) {
    return core::UnimplementedError(core::StrCat(
        "Unsupported property requested in SetStat mask: ", static_cast<int64_t>(mask)));
  }
  const std::string name(path);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    return ErrorToStatus(errno, core::StrCat("Stat failed for ", path));
  }
  mode_t mode = st.st_mode & 01777;
  if ((mask & tech::file::STAT_MODE) != 0) mode = (mode & 01000) | (values.mode() & 0777);
  if ((mask & tech::file::STAT_STICKY) != 0) {
    mode = (mode & 0777) | (values.sticky() ? 01000 : 0);
  }
  if (chmod(name.c_str(), mode) != 0) {
    return ErrorToStatus(errno, core::StrCat("SetMode on path ", path));
  }
  return core::Status();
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
  FileFactory::RegisterFactory(new file::localfile::LocalFileFactory, FileFactory::local_file);
});
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, localfile);
