// The record file writer: carries the framed bytes of a RecordWriter into its file, either one
// frame (a header and a record written directly) or one buffer of frames with the offsets of its
// frames. Each write is an IO that runs synchronously or travels through an AIOPipe and completes
// later. The writer keeps the file position, counts the bytes in flight against a budget, makes
// writers wait (or reports them busy) while the budget is used up, remembers a failed write until
// the record writer sees it, and can move to a new file once a size limit is passed.
//
// Invariants: write_position_ is the file position after every completed write (a failed write
// does not move it, so the next write starts there again, seeking back when the file's own
// position moved); in_flight_ counts the bytes of issued asynchronous writes not yet completed.
// After every successful synchronous write the file's own buffer is flushed (no fsync), so the
// bytes are in the operating system's hands when AppendData returns.
//
// Synchronous mode (no pipe: no asynchronous budget, or a file without asynchronous writes) takes
// no lock. In asynchronous mode the mutex guards the flags, in_flight_, write_position_, the
// waiting set and dead_file_, and is taken before the pipe's own. A completion never calls the
// next-file source, closes a file or calls waiting callers with the mutex held.
#ifndef FILE_RECORDIO_FILE_WRITER_H_
#define FILE_RECORDIO_FILE_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/container/flat_hash_set.h"
#include "core/status/status.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "file/base/aio_pipe.h"
#include "file/base/async_io.h"
#include "file/base/file.h"
#include "file/recordio/record_writer.h"

namespace recordio {

class RecordWriter::FileWriter {
 public:
  // A newly opened file to continue in, or null.
  using NextFileSource = std::function<File*()>;

  // Owns `file`. A pipe (at most 10 queued operations, `aio_budget` bytes) exists only when the
  // budget is positive and the file writes asynchronously.
  FileWriter(File* file, int64_t aio_budget, Concurrency c, RecordWriter* owner);
  // Closes what is left open; a failed close is logged at ERROR.
  ~FileWriter();

  // Writes header + record (exactly one of `header` and `offsets` given). With record_alloc > 0
  // the record memory (new[] of that many bytes) passes to the writer unless the result is BUSY.
  // FAILURE (0), DONE (1) or BUSY (2).
  int AppendData(const char* header, int header_size, const char* record, int record_size,
                 int record_alloc, const std::vector<int>* offsets, bool wait, AsyncIO* done,
                 RecordIO::Tag tag);
  core::Status Flush();
  core::Status Close(const file::Options& options);
  const std::string& GetFileName() const;
  bool has_pipe() const { return pipe_ != nullptr; }

  // Once the write position passes `limit` (> 0), the writer continues in the file `source`
  // gives, rewriting there the frames of the last write that started at or past the limit.
  void SetFileSizeLimit(int64_t limit, NextFileSource source);

  // The end of every write.
  void FinishWrite(IO* io, bool lock, bool ok, int64_t offset, int64_t written);

 private:
  friend class RecordWriter::IO;

  // Runs one synchronous write; false when it failed.
  bool WriteSync(const char* header, int header_size, const char* record, int record_size,
                 int record_alloc, const std::vector<int>* offsets);
  void RaiseErrorLocked();
  void SwitchFileLocked(IO* io, int64_t offset, File* new_file, int64_t limit);
  // Issues `io` at the write position: synchronously, or through the pipe.
  void ReissueLocked(IO* io);
  void ReissueQueueLocked(const std::deque<AIOPipe::Op>& queue);
  void Lock();
  void Unlock();

  const int64_t aio_budget_;
  std::unique_ptr<AIOPipe> pipe_;
  std::unique_ptr<core::Mutex> mu_;  // with the pipe only
  core::CondVar cond_;
  core::flat_hash_set<AsyncIO*> waiting_;
  bool error_ = false;
  bool in_finish_ = false;
  int64_t write_position_ = 0;
  int64_t in_flight_ = 0;
  File* file_;                    // owned
  File* dead_file_ = nullptr;     // owned; closed when the switching completion ends
  core::Status last_failure_;     // of the last failed synchronous step
  int64_t file_size_limit_ = 0;
  NextFileSource next_file_;
  std::string name_;
};

class RecordWriter::IO : public AsyncIO {
 public:
  // A synchronous IO refers to the record and offsets; an asynchronous one copies them unless it
  // owns the record (record_alloc > 0).
  IO(bool async, const char* header, int header_size, const char* record, int record_size,
     int record_alloc, const std::vector<int>* offsets, FileWriter* writer);
  ~IO() override;

  void Finish(int status, int64_t length) override;

 private:
  friend class RecordWriter::FileWriter;

  void IssueLocked(int64_t offset);
  void IssueSync();
  void PrepareIOB();
  // Chooses what to write again in a new file after a write that ended at `offset` + its bytes
  // passed `limit`; false when nothing.
  bool Advance(int64_t offset, int64_t limit);
  int start() const { return offsets_ != nullptr ? (*offsets_)[first_] : 0; }

  const bool async_;
  char header_[RecordIO::kHeaderSize];
  int header_size_ = 0;
  const char* record_;
  int record_size_;
  int record_alloc_;
  const std::vector<int>* offsets_ = nullptr;
  std::vector<int> owned_offsets_;
  size_t first_ = 0;
  std::unique_ptr<IOBuffer> iob_;
  int64_t file_offset_ = -1;
  int32_t bytes_to_write_ = -1;
  FileWriter* const writer_;
};

}  // namespace recordio

#endif  // FILE_RECORDIO_FILE_WRITER_H_
