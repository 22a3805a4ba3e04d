#include "base/log_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/build_data.h"
#include "base/commandlineflags.h"
#include "base/init_vornel_flags.h"
#include "base/log_file_flags.h"
#include "base/nsscache.h"
#include "core/base/internal/strerror.h"
#include "core/flags/flag.h"
#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"

namespace base_logging {

Logger::~Logger() = default;
void Logger::UnusedKeyMethod() {}

namespace logging_internal {

namespace {

constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr int kDefaultFileMode = 0664;
constexpr uint32_t kFlushAfterBytes = 999999;
constexpr int kFadviseShift = 18;  // advise the page cache every 256 KiB
constexpr int kMiBShift = 20;
// How many numbered names a log file tries after its own name is taken (".2" to ".100").
constexpr int kMaxTakenNames = 100;

// Set by the first failure to open a log file: one message tells of it, not one per record.
std::atomic<bool> open_failure_reported{false};

// Whether this is the process's first failure to open a log file, which is worth a message.
bool FirstOpenFailure() { return !open_failure_reported.exchange(true, std::memory_order_relaxed); }

// A write that failed for want of space on the file system (a full disk, a spent quota).
bool OutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

core::Mutex directories_mutex;
std::vector<std::string>* logging_directories = nullptr;  // never freed
// The directories that ResolveLoggingDirectoriesAfterRootChange replaced, kept for a reader that
// took them without the lock.
std::vector<std::string>* superseded_directories = nullptr;
const std::vector<std::string> kNoDirectories;

// The node name from uname; empty when uname fails.
std::string NodeName() {
  struct utsname buf;
  if (uname(&buf) != 0) return "";
  return buf.nodename;
}

// The node name taken once per process for headers; "(unknown)" when uname fails. The first
// caller may hand over the node name it has just read, which then serves instead of another uname.
const std::string& HeaderHostName(const std::string* just_read = nullptr) {
  static const std::string* name = [just_read] {
    std::string node = just_read != nullptr ? *just_read : NodeName();
    return new std::string(node.empty() ? "(unknown)" : node);
  }();
  return *name;
}

// `dir` joined to the working directory when it is relative, without its leading "./"
// components ("." alone is the working directory itself); as it is when the working directory
// cannot be read. The logging directories are resolved so at the start, from the thread that
// starts the process: a file made later on another thread must not follow a working directory that
// some other thread has moved for a moment (the JVM moves it into its performance-data directory
// while it starts, and removes every file there that is not one of its own).
std::string FromWorkingDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return dir;
  size_t start = 0;
  while (dir.compare(start, 1, ".") == 0 && (start + 1 == dir.size() || dir[start + 1] == '/')) {
    ++start;
    while (start < dir.size() && dir[start] == '/') ++start;
  }
  std::string full = cwd;
  if (full.back() != '/') full += '/';
  return full + dir.substr(start);
}

}  // namespace

int SeverityIndex(int severity) {
  if (severity < 0) return 0;
  if (severity >= 4) return 2;
  return severity;
}

const char* SeverityName(int severity) {
  if (severity < 0 || severity > 3) return "UNKNOWN";
  return kSeverityNames[severity];
}

namespace {

// Sets the directories up once; directories_mutex held.
void ComputeLoggingDirectoriesLocked() {
  if (logging_directories != nullptr) return;
  const std::string log_dir = core::GetFlag(FLAGS_log_dir);
  logging_directories = log_dir.empty()
                            ? new std::vector<std::string>(base::internal::TempDirectories())
                            : new std::vector<std::string>{log_dir};
  // Under --chroot the root changes after this, and a relative directory then means one below
  // the new root, where the process's working directory is "/": ChangeRootAndUser resolves them.
  if (core::GetFlag(FLAGS_chroot).empty()) {
    for (std::string& dir : *logging_directories) dir = FromWorkingDirectory(dir);
  }
}

}  // namespace

std::vector<std::string> LoggingDirectories() {
  core::MutexLock lock(&directories_mutex);
  ComputeLoggingDirectoriesLocked();
  return *logging_directories;
}

void ResolveLoggingDirectoriesAfterRootChange() {
  if (core::GetFlag(FLAGS_chroot).empty()) return;
  core::MutexLock lock(&directories_mutex);
  ComputeLoggingDirectoriesLocked();
  if (superseded_directories != nullptr) return;  // resolved already
  // A new vector: a crash report may be reading the old one (LoggingDirectoriesUnsafe), which
  // therefore stays.
  auto* resolved = new std::vector<std::string>(*logging_directories);
  for (std::string& dir : *resolved) dir = FromWorkingDirectory(dir);
  superseded_directories = logging_directories;
  logging_directories = resolved;
}

const std::vector<std::string>& LoggingDirectoriesUnsafe() {
  return logging_directories == nullptr ? kNoDirectories : *logging_directories;
}

LogFileObject::LogFileObject(core::LogSeverity severity, const char* base_filename,
                             core::TimeZone tz)
    : base_filename_selected_(base_filename != nullptr),
      base_filename_(base_filename != nullptr ? base_filename : ""),
      severity_(severity),
      tz_(tz) {}

LogFileObject::~LogFileObject() {
  if (file_ != nullptr) fclose(file_);
}

std::string LogFileObject::TestOnlyFileHeaderString(core::Time t) const {
  std::string header = core::FormatTime("Log file created at: %Y/%m/%d %H:%M:%S", t, tz_);
  header += "\nRunning on machine: ";
  header += HeaderHostName();
  header += "\nBinary: ";
  header += BuildData::Timestamp();
  header += "\nBinary: Built at ";
  header += BuildData::BuildInfo();
  header += "\nBinary: Built for ";
  header += BuildData::VPlatform();
  header += "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return header;
}

bool LogFileObject::CreateLogfile(const std::string& time_pid_string) {
  filename_.clear();
  const std::string first_path = base_filename_ + filename_extension_ + time_pid_string;
  const int mode = file_mode_ != 0 ? file_mode_ : kDefaultFileMode;
  // Close-on-exec and append from the start: fdopen then neither sets the mode nor seeks.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND;
  std::string path = first_path;
  int fd = open(path.c_str(), kFlags, mode);
  // The name is another process's when it had our PID in the same second: the first process of
  // each new PID namespace is 1, so successive starts in containers meet there. Its file stays
  // its own, and ours takes the next free number after the name.
  for (int n = 2; fd == -1 && errno == EEXIST && n <= kMaxTakenNames; ++n) {
    path = core::StrCat(first_path, ".", n);
    fd = open(path.c_str(), kFlags, mode);
  }
  if (fd == -1) {
    const int error = errno;
    if (FirstOpenFailure()) {
      fprintf(stderr, "Could not open the log file '%s': %s\n", first_path.c_str(),
              core::base_internal::StrError(error).c_str());
    }
    return false;
  }
  if (file_mode_ != 0) chmod(path.c_str(), static_cast<mode_t>(file_mode_));
  file_ = fdopen(fd, "a");
  if (file_ == nullptr) {
    if (FirstOpenFailure()) {
      fprintf(stderr, "Could not fdopen the log file '%s': %s\n", path.c_str(),
              core::base_internal::StrError(errno).c_str());
    }
    close(fd);
    unlink(path.c_str());
    return false;
  }

  if (!symlink_basename_set_) {
    symlink_basename_ = base::ProgramInvocationShortName();
    symlink_basename_set_ = true;
  }
  if (!symlink_basename_.empty()) {
    const std::string link_name =
        symlink_basename_ + "." + SeverityName(static_cast<int>(severity_));
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string target = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string link_path = dir + link_name;
    unlink(link_path.c_str());
    if (symlink(target.c_str(), link_path.c_str()) == 0) {
      symlink_path_ = link_path;
    } else {
      symlink_path_.clear();
    }
    const std::string log_link = core::GetFlag(FLAGS_log_link);
    if (!log_link.empty()) {
      const std::string extra = log_link + "/" + link_name;
      unlink(extra.c_str());
      // The link lives in another directory, so a path relative to ours would not lead back.
      std::string full_path = path;
      char cwd[PATH_MAX];
      if (path[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr) {
        full_path = core::StrCat(cwd, "/", path);
      }
      if (symlink(full_path.c_str(), extra.c_str()) != 0) {
        // An extra link is a convenience; the file itself is open.
      }
    }
  }
  filename_ = path;
  write_failure_reported_ = false;
  cut_ = false;
  return true;
}

void LogFileObject::NoteWriteFailure(int error) {
  if (write_failure_reported_) return;
  write_failure_reported_ = true;
  fprintf(stderr, "Could not write the log file '%s': %s\n", filename_.c_str(),
          core::base_internal::StrError(error).c_str());
}

void LogFileObject::DropAfterWriteFailure(int error) {
  __fpurge(file_);
  clearerr(file_);
  cut_ = true;
  // Out of space, the records the stream held are lost: the length towards rotation is what the
  // file holds, or a full disk would rotate into one empty file after another. At the file-size
  // limit the counted length stays, so that rotation starts a file with room again.
  struct stat st;
  if (OutOfSpace(error) && fstat(fileno(file_), &st) == 0) {
    file_length_ = static_cast<uint64_t>(st.st_size);
  }
  NoteWriteFailure(error);
}

void LogFileObject::FlushLocked(core::Time now) {
  if (file_ != nullptr && fflush(file_) != 0) DropAfterWriteFailure(errno);
  bytes_since_flush_ = 0;
  next_flush_time_ = now + core::Seconds(core::GetFlag(FLAGS_logbufsecs));
}

void LogFileObject::Flush() { FlushLocked(core::Now()); }

void LogFileObject::FlushUnsafe() {
  if (file_ != nullptr) fflush_unlocked(file_);
}

void LogFileObject::DropUnwrittenInForkedChild() {
  if (file_ != nullptr) __fpurge(file_);
  bytes_since_flush_ = 0;
}

void LogFileObject::Write(bool force_flush, long timestamp, const char* message, int message_len) {
  if (base_filename_selected_ && base_filename_.empty()) return;
  const core::Time stamp = core::FromUnixSeconds(timestamp);

  int max_mb = core::GetFlag(FLAGS_max_log_size);
  if (max_mb < 2) max_mb = 1;
  if ((file_length_ >> kMiBShift) >= static_cast<uint64_t>(max_mb) &&
      stamp > created_at_ + core::Seconds(1)) {
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
    filename_.clear();
    created_at_ = core::InfinitePast();
    file_length_ = 0;
    bytes_since_flush_ = 0;
  }

  if (file_ != nullptr && stop_writing_) {
    if (core::Now() < next_flush_time_) return;
  } else if (file_ == nullptr) {
    const std::string time_pid =
        core::FormatTime("%Y%m%d-%H%M%S.", stamp, tz_) + std::to_string(getpid());
    if (base_filename_selected_) {
      if (!CreateLogfile(time_pid)) return;
    } else {
      std::string user = MyUserName();
      if (user.empty()) user = "invalid-user";
      const std::string node = NodeName();
      HeaderHostName(&node);
      const std::string stem = std::string(base::ProgramInvocationShortName()) + "." + node + "." +
                               user + ".log." + SeverityName(static_cast<int>(severity_)) + ".";
      bool opened = false;
      // The directories that are not there, each with the reason, for the message below.
      std::string missing;
      for (const std::string& dir : LoggingDirectories()) {
        if (access(dir.c_str(), F_OK) != 0) {
          missing += core::StrCat(missing.empty() ? "" : "; ", dir, ": ",
                                  core::base_internal::StrError(errno));
          continue;
        }
        base_filename_ = dir;
        if (base_filename_.empty() || base_filename_.back() != '/') base_filename_ += '/';
        base_filename_ += stem;
        if (CreateLogfile(time_pid)) {
          opened = true;
          break;
        }
      }
      if (!opened) {
        if (FirstOpenFailure()) {
          if (missing.empty()) {
            fputs("Could not open any log file.\n", stderr);
          } else {
            fprintf(stderr, "Could not open any log file: %s\n", missing.c_str());
          }
        }
        created_at_ = stamp;
        return;
      }
    }
    const std::string header = TestOnlyFileHeaderString(stamp);
    fwrite(header.data(), 1, header.size(), file_);
    file_length_ += header.size();
    bytes_since_flush_ += static_cast<uint32_t>(header.size());
    created_at_ = stamp;
  }

  if (cut_) {
    // Space again after a failed write: whatever part of a record the file ends with, this
    // record starts on the next line.
    cut_ = false;
    fputc('\n', file_);
    ++file_length_;
    ++bytes_since_flush_;
  }
  errno = 0;
  const size_t written = fwrite(message, 1, static_cast<size_t>(message_len), file_);
  const int error = errno;
  const bool failed = written != static_cast<size_t>(message_len);
  if (failed) DropAfterWriteFailure(error);
  if (core::GetFlag(FLAGS_stop_logging_if_full_disk) && error == ENOSPC) {
    stop_writing_ = true;
    return;
  }
  stop_writing_ = false;
  if (!failed || !OutOfSpace(error)) file_length_ += static_cast<uint64_t>(message_len);
  bytes_since_flush_ += static_cast<uint32_t>(message_len);

  const core::Time now = core::Now();
  if (!force_flush && bytes_since_flush_ <= kFlushAfterBytes && now < next_flush_time_) return;
  const uint32_t flushed = bytes_since_flush_;
  FlushLocked(now);
  if ((file_length_ >> kFadviseShift) > ((file_length_ - flushed) >> kFadviseShift)) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const off_t len = static_cast<off_t>(file_length_ & ~(page - 1));
    posix_fadvise(fileno(file_), 0, len, POSIX_FADV_DONTNEED);
  }
}

}  // namespace logging_internal
}  // namespace base_logging

namespace base {
namespace internal {

std::vector<std::string> TempDirectories() {
  std::vector<std::string> dirs;
  auto add = [&dirs](const char* dir) {
    if (dir == nullptr || *dir == '\0') return;
    std::string d = dir;
    if (d.back() != '/') d += '/';
    dirs.push_back(d);
  };
  add(getenv("TEST_TMPDIR"));
  add(getenv("TMPDIR"));
  add(getenv("TMP"));
  add("/export/hda3/tmp");
  add("/tmp");
  return dirs;
}

}  // namespace internal
}  // namespace base
