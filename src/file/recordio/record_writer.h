// RecordWriter writes a sequence of records (serialised messages) into an open File as a record
// file (record_format.h). Small records wait in a pending batch of the writer's own and are
// packed into group frames; an encoder frames them into a memory buffer, and the buffer goes to
// the file through the record file writer (file_writer.h), synchronously or, when the writer was
// given an asynchronous budget and the file writes asynchronously, through an operation pipe.
//
// Durability: a record is in the file once a later record, the close or the destructor has
// pushed it out. Whatever the writer has handed to the file was flushed out of the file's own
// buffer (no fsync), so a process that dies loses only the records the writer still holds: the
// pending batch (at most 1011 bytes) and the encoder buffer (its budget).
//
// The writer owns the File it is given and closes it when it is closed. A writer is used by one
// thread at a time. The process-wide counter total_buffer_size (exported as
// "record-writer-total-buffer-size") holds the sum of the budgets of all live writers.
#ifndef FILE_RECORDIO_RECORD_WRITER_H_
#define FILE_RECORDIO_RECORD_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/commandlineflags.h"
#include "core/status/status.h"
#include "file/base/async_io.h"
#include "file/base/file.h"
#include "file/base/options.h"
#include "file/recordio/record_format.h"
#include "stats/io/internal/exported_variable.h"

VORNEL_DECLARE_int32(record_writer_default_buffer_size);
VORNEL_DECLARE_int32(logiolog);

namespace msg {
class MessageLite;
}  // namespace msg

namespace recordio {

extern stats::ExportedAtomicCounter total_buffer_size;

class RecordWriterBuffer;

class RecordWriter {
 public:
  // The result of every write step. BUSY only in asynchronous mode: no room in flight, retry
  // later (the caller's completion is called with Finish(0, 0) when room frees).
  enum TryWriteResult : int { FAILURE = 0, DONE = 1, BUSY = 2 };
  enum Concurrency : int { SINGLE_WRITER = 0 };

  class FileWriter;
  class IO;

  // Over `f` with the budget --record_writer_default_buffer_size, all of it for the encoder
  // buffer: every write is synchronous.
  explicit RecordWriter(File* f);
  // With `aio_request` bytes of the budget for asynchronous writes (negative: decided from the
  // budget); they are used only when `f` writes asynchronously.
  RecordWriter(File* f, int memory_budget, int aio_request);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  // Closes an open writer; a failed close is logged at ERROR.
  ~RecordWriter();

  // Serialises `message` and writes it as one record. With `wait`, blocks until the write is
  // admitted; otherwise a BUSY result asks the caller to retry once `done` is called.
  TryWriteResult WriteProtocolMessageInternal(const msg::MessageLite& message, bool wait,
                                              AsyncIO* done);
  // Writes out everything held and closes the file; the first failure. A closed writer answers
  // OK.
  core::Status CloseWithStatus(const file::Options& options);

  // Fills the 12 header bytes at `out`; false (logged) for a record above the maximum size.
  bool FormatHeader(RecordIO::Tag tag, char* out, const char* data, int len) const;
  // FormatHeader without the size test; `len` must be within 0..kMaxRecordSize.
  void PopulateHeader(RecordIO::Tag tag, char* out, const char* data, int len) const;

  // The budget split: the encoder buffer and the bytes that may be in flight asynchronously.
  int buf_size() const { return buf_size_; }
  int aio_budget() const { return aio_budget_; }

 private:
  static constexpr int kPendingLimit = RecordIO::kMaxGroupBytes;

  void Init(File* f, int memory_budget, int aio_budget, Concurrency c);
  void ApportionBudget(int memory_budget, int aio_request, File* f);
  TryWriteResult WriteRecordInternalSlow(const void* data, int len, bool wait, AsyncIO* done);
  // Hands the part of the pending batch the encoder has not taken yet to AddRecords.
  TryWriteResult AddPending(bool wait, AsyncIO* done);
  void ClearPending();

  std::unique_ptr<FileWriter> file_writer_;
  std::unique_ptr<RecordIO::Encoder> encoder_;
  int max_record_size_ = RecordIO::kMaxRecordSize;
  std::string scratch_;
  // The pending batch: records back to back in data, their lengths in order.
  std::unique_ptr<char[]> pending_data_;
  std::unique_ptr<int32_t[]> pending_lengths_;
  int pending_records_ = 0;
  int pending_bytes_ = 0;
  int taken_records_ = 0;  // the front of the batch the encoder took before a BUSY
  int taken_bytes_ = 0;
  int buf_size_ = 0;
  int aio_budget_ = 0;
  const int memory_budget_;
};

// The encoder: frames runs of records into a buffer.
class RecordIO::Encoder {
 public:
  virtual ~Encoder() = default;
  // Bytes held.
  virtual int buffered() = 0;
  // Frames `count` records (data back to back, lengths in order); *consumed says how many were
  // fully taken.
  virtual RecordWriter::TryWriteResult AddRecords(const char* data, const int32_t* lengths,
                                                  int count, bool wait, AsyncIO* done,
                                                  int* consumed) = 0;
  // Hands the buffered frames to the file writer.
  virtual RecordWriter::TryWriteResult WriteBuffered(bool wait, AsyncIO* done) = 0;
};

// Groups records of at most 255 bytes (at most 1011 bytes and 1011 records a group); larger ones
// and lone records become single frames.
class RecordIO::DefaultEncoder : public RecordIO::Encoder {
 public:
  DefaultEncoder(RecordWriter* writer, RecordWriter::FileWriter* file_writer, int buf_size);
  ~DefaultEncoder() override;
  int buffered() override;
  RecordWriter::TryWriteResult AddRecords(const char* data, const int32_t* lengths, int count,
                                          bool wait, AsyncIO* done, int* consumed) override;
  RecordWriter::TryWriteResult WriteBuffered(bool wait, AsyncIO* done) override;

 private:
  std::unique_ptr<RecordWriterBuffer> buffer_;
};

}  // namespace recordio

#endif  // FILE_RECORDIO_RECORD_WRITER_H_
