// Log files: one file object per severity, writing records into a file named after program,
// host, user, severity, start time and process id, headed by a fixed text, flushed in batches,
// rotated at --max_log_size MiB and paused while the disk is full. A file that cannot be opened is
// tried again at the next record; only the process's first such failure is told on standard error.
//
// A LogFileObject is not thread-safe: its owner (a log-file record, log_file_sink.h) serialises
// every call with the record's mutex. LoggingDirectories and TempDirectories are thread-safe;
// the *Unsafe functions take no lock, for failure handlers.
#ifndef BASE_LOG_FILE_H_
#define BASE_LOG_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/log_severity.h"
#include "core/time/time.h"
#include "core/time/time_zone.h"

namespace base_logging {

// The writer behind one severity's log file; the threaded logger wraps the file writer with this
// interface.
class Logger {
 public:
  virtual ~Logger();
  // Writes one record; `timestamp` is in seconds since the epoch.
  virtual void Write(bool force_flush, long timestamp, const char* message, int message_len) = 0;
  virtual void Flush() = 0;
  // The current file's length in bytes.
  virtual uint64_t LogSize() = 0;

 private:
  virtual void UnusedKeyMethod();
};

namespace logging_internal {

// Severity index: below 0 gives 0, 4 or more gives 2 (ERROR).
int SeverityIndex(int severity);
// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for anything else.
const char* SeverityName(int severity);

// The directories for log files, computed once: --log_dir alone when set, else
// base::internal::TempDirectories(); a relative one joined to the working directory of that moment
// (under --chroot: of the moment after the root changed, see below). Logging's initialisation
// computes them, before the process starts threads.
std::vector<std::string> LoggingDirectories();
// Under --chroot, once: joins the relative directories to the working directory of this moment,
// which is the new root once ChangeRootAndUser changed it (and the start's when the user may not
// change it). ChangeRootAndUser calls it, before the process starts threads.
void ResolveLoggingDirectoriesAfterRootChange();
// The same vector without locking or computing; empty before the first LoggingDirectories().
const std::vector<std::string>& LoggingDirectoriesUnsafe();

class LogFileObject {
 public:
  // `base_filename` null: the name is built from the program, host, user and severity and the
  // file goes into the first usable logging directory. Non-null and empty: nothing is written.
  LogFileObject(core::LogSeverity severity, const char* base_filename, core::TimeZone tz);
  LogFileObject(const LogFileObject&) = delete;
  LogFileObject& operator=(const LogFileObject&) = delete;
  ~LogFileObject();

  void Write(bool force_flush, long timestamp, const char* message, int message_len);
  void Flush();
  // fflush without the stdio lock; for failure handlers.
  void FlushUnsafe();
  // Drops what the stream holds unwritten, without writing it: in a child made by fork() those
  // bytes are the parent's records, which the parent writes itself. Takes no lock.
  void DropUnwrittenInForkedChild();
  uint64_t file_length() const { return file_length_; }
  const std::string& filename() const { return filename_; }

  // The header of a file created at `t`.
  std::string TestOnlyFileHeaderString(core::Time t) const;
  void TestOnlySetFileLength(uint64_t length) { file_length_ = length; }

 private:
  bool CreateLogfile(const std::string& time_pid_string);
  void FlushLocked(core::Time now);
  // Tells of the open file's first failed write on standard error (the file-size limit, a full
  // disk): the records that follow it may be lost.
  void NoteWriteFailure(int error);
  // After a failed write: drops what the stream still holds (the rest of the record the write cut,
  // which written later would join another record's line) and tells of the failure.
  void DropAfterWriteFailure(int error);

  const bool base_filename_selected_;
  std::string base_filename_;
  std::string symlink_basename_;
  std::string filename_;
  std::string symlink_path_;
  bool symlink_basename_set_ = false;
  std::string filename_extension_;
  int file_mode_ = 0;
  FILE* file_ = nullptr;
  const core::LogSeverity severity_;
  uint32_t bytes_since_flush_ = 0;
  uint64_t file_length_ = 0;  // 64 bits: a file may grow past 4 GiB before rotating
  const core::TimeZone tz_;
  core::Time next_flush_time_ = core::InfinitePast();
  core::Time created_at_ = core::InfinitePast();
  bool stop_writing_ = false;
  bool write_failure_reported_ = false;  // for the open file
  // A write failed since the last record: the file may end inside one, and the next record
  // begins a line of its own.
  bool cut_ = false;
};

}  // namespace logging_internal
}  // namespace base_logging

namespace base {
namespace internal {

// TEST_TMPDIR, TMPDIR, TMP (each when set and non-empty), "/export/hda3/tmp" and "/tmp", each
// ending in "/".
std::vector<std::string> TempDirectories();

}  // namespace internal
}  // namespace base

#endif  // BASE_LOG_FILE_H_
