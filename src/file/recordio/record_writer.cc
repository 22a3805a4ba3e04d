/*
 * Serialises messages into records, packs short ones together, frames them and passes the framed
 * bytes to a file writer. A record first waits in the pending batch; when the next one does not
 * fit, the batch goes to the encoder, which builds frames in a RecordWriterBuffer, and that block
 * goes out when a further frame finds no room or the writer closes. A record too large for an
 * empty block bypasses it after the block has been written, so file order stays write order. A
 * BUSY result travels back up this path with the untaken data still held, so the same call can be
 * repeated.
 */
#include "file/recordio/record_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/vornel_initializer.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "file/recordio/file_writer.h"
#include "msg/message_lite.h"

// A const at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to other object files.
extern const char VornelFileRecordWriterLinked;
const char VornelFileRecordWriterLinked = 0;

VORNEL_DEFINE_int32(record_writer_default_buffer_size, 524288,
                    "Default buffer size for writing recordio files.");
VORNEL_DEFINE_int32(logiolog, 0, "verbose level for logio messages");
VORNEL_DEFINE_int32(record_reader_default_expected_record_size, 1073741823,
                    "Sets the default expected_max_record_size for RecordReader.  Thiscontrols "
                    "the size at which records are considered suspect and possibly trigger a "
                    "resync.  Larger values here may use more memory in cases of data corruption, "
                    "smaller values run the risk of user-provided data (or embedding recordio "
                    "within recordio) accidentally triggering a re-sync and corrupting a longer "
                    "series of records / inserting unexpected data into the record stream.  Can "
                    "be overridden on each RecordReader.");

namespace recordio {

// A writer adds its budget in the constructor and takes the same amount off in the destructor, so
// closing a writer does not yet lower the sum.
stats::ExportedAtomicCounter total_buffer_size;

namespace {

constexpr int kHeaderSize = RecordIO::kHeaderSize;
constexpr int kMaxGroupBytes = RecordIO::kMaxGroupBytes;
// The smallest encoder buffer: two groups of the largest size and one header.
constexpr int kMinBufferCapacity = 2 * kMaxGroupBytes + kHeaderSize;
// The scratch string is given back once it has grown to this size.
constexpr size_t kMaxKeptScratchBytes = 1000;
// The largest 32-bit int. Sizes are tested against it before they are narrowed to the int lengths
// used from there on.
constexpr size_t kMaxRecordLength = 2147483647;
// The automatic budget split.
constexpr int kSmallBudget = 0x40000;
// 0x580000 is 11 times 2^19, so the shifted divisor reaches 11 just where the fixed divisor takes
// over and the split has no jump.
constexpr int kLargeBudget = 0x580000;
constexpr int kLargeBudgetDivisor = 11;
constexpr int kBudgetDivisorShift = 19;

}  // namespace

// The encoder's buffer: frames written back to back into one memory block, with the start of
// each frame since the block was last handed to the file writer. The frame being built goes at
// free_area(), behind room for its header.
class RecordWriterBuffer {
 public:
  // The capacity may exceed the requested size: a buf_size of 1000 still allocates 2 * 1011 + 12 =
  // 2034 bytes, so that any group fits into an empty block.
  RecordWriterBuffer(RecordWriter* writer, RecordWriter::FileWriter* file_writer, int buf_size)
      : capacity_(std::max(buf_size, kMinBufferCapacity)),
        writer_(writer),
        file_writer_(file_writer),
        start_(new char[static_cast<size_t>(capacity_)]),
        pos_(start_) {}
  // Frames still buffered are dropped here, so WriteBuffered must have run before if they are to
  // reach the file.
  ~RecordWriterBuffer() { delete[] start_; }

  int buffered() const { return static_cast<int>(pos_ - start_); }
  char* free_area() const { return pos_ + kHeaderSize; }
  // Can be negative: a frame that fills the block exactly leaves -12. Comparisons with a length
  // then fail even for an empty record, which needs room for its header too.
  int free_size() const { return capacity_ - buffered() - kHeaderSize; }

  RecordWriter::TryWriteResult WriteRecord(RecordIO::Tag tag, const char* data, int len,
                                           bool wait, AsyncIO* done);
  RecordWriter::TryWriteResult WriteBuffered(bool wait, AsyncIO* done);

 private:
  // Frames the `len` bytes at free_area().
  RecordWriter::TryWriteResult FrameInPlace(RecordIO::Tag tag, int len);

  const int capacity_;
  RecordWriter* const writer_;
  RecordWriter::FileWriter* const file_writer_;
  char* start_;
  char* pos_;
  // Positions relative to start_, in rising order, one for each frame in the block; emptied
  // together with it.
  std::vector<int> offsets_;
};

// The header goes into the 12 bytes kept free in front of the payload. If it is refused, neither
// the offset nor pos_ has changed, so the next frame overwrites the rejected bytes.
RecordWriter::TryWriteResult RecordWriterBuffer::FrameInPlace(RecordIO::Tag tag, int len) {
  if (!writer_->FormatHeader(tag, pos_, free_area(), len)) return RecordWriter::FAILURE;
  offsets_.push_back(buffered());
  pos_ += len + kHeaderSize;
  return RecordWriter::DONE;
}

RecordWriter::TryWriteResult RecordWriterBuffer::WriteRecord(RecordIO::Tag tag, const char* data,
                                                             int len, bool wait, AsyncIO* done) {
  VLOG(5) << "WRITE " << tag << ": " << len;
  // AddRecords builds a group's payload at free_area() itself; the pointer comparison recognises
  // that case and saves copying the bytes onto themselves.
  if (data == free_area()) return FrameInPlace(tag, len);
  if (len <= free_size()) {
    if (len > 0) std::memcpy(free_area(), data, static_cast<size_t>(len));
    return FrameInPlace(tag, len);
  }
  // The buffered frames must leave first, or a record written directly below would overtake them
  // in the file. If they are refused, this record has not been touched and can be offered again.
  if (buffered() > 0) {
    const RecordWriter::TryWriteResult handed = WriteBuffered(wait, done);
    if (handed != RecordWriter::DONE) return handed;
  }
  if (len <= free_size()) {
    std::memcpy(free_area(), data, static_cast<size_t>(len));
    return FrameInPlace(tag, len);
  }
  // Even the empty block is too small, so the header is built on the stack and handed over
  // together with the caller's data. If this is BUSY, a repeat comes straight back here because
  // the buffer is already empty.
  char header[kHeaderSize];
  if (!writer_->FormatHeader(tag, header, data, len)) return RecordWriter::FAILURE;
  return static_cast<RecordWriter::TryWriteResult>(file_writer_->AppendData(
      header, kHeaderSize, data, len, /*record_alloc=*/0, nullptr, wait, done, tag));
}

RecordWriter::TryWriteResult RecordWriterBuffer::WriteBuffered(bool wait, AsyncIO* done) {
  if (buffered() == 0) return RecordWriter::DONE;
  // With a pipe the block travels with the write (unless the write is refused as busy) and a
  // fresh one takes its place; without one the block is written before AppendData returns.
  const int record_alloc = file_writer_->has_pipe() ? capacity_ : 0;
  // No separate header is passed because the frames in the block carry their own; the offsets tell
  // the file writer where each begins.
  const int result = file_writer_->AppendData(nullptr, 0, start_, buffered(), record_alloc,
                                              &offsets_, wait, done, RecordIO::kSingle);
  // The block and its offsets stay as they are, so a later call offers the same frames again.
  if (result == RecordWriter::BUSY) return RecordWriter::BUSY;
  // Reached on failure as well as success: the frames of a failed write are not kept for another
  // attempt.
  offsets_.clear();
  if (record_alloc > 0) start_ = new char[static_cast<size_t>(capacity_)];
  pos_ = start_;
  return result == RecordWriter::DONE ? RecordWriter::DONE : RecordWriter::FAILURE;
}

RecordIO::DefaultEncoder::DefaultEncoder(RecordWriter* writer,
                                         RecordWriter::FileWriter* file_writer, int buf_size)
    : buffer_(std::make_unique<RecordWriterBuffer>(writer, file_writer, buf_size)) {}

RecordIO::DefaultEncoder::~DefaultEncoder() = default;

int RecordIO::DefaultEncoder::buffered() { return buffer_->buffered(); }

RecordWriter::TryWriteResult RecordIO::DefaultEncoder::WriteBuffered(bool wait, AsyncIO* done) {
  return buffer_->WriteBuffered(wait, done);
}

RecordWriter::TryWriteResult RecordIO::DefaultEncoder::AddRecords(const char* data,
                                                                  const int32_t* lengths,
                                                                  int count, bool wait,
                                                                  AsyncIO* done, int* consumed) {
  *consumed = 0;
  int i = 0;
  while (i < count) {
    // The group starting at record i.
    int end = i + 1;
    int total = lengths[i];
    if (lengths[i] <= RecordIO::kMaxGroupedRecordSize) {
      // Takes records greedily while each is short and the sum stays within 1011 bytes. Five
      // records of 255 bytes give a group of three (765; a fourth would make 1020) and a group of
      // two. The count needs its own limit because empty records add nothing to the sum.
      while (end < count && lengths[end] <= RecordIO::kMaxGroupedRecordSize &&
             total + lengths[end] <= kMaxGroupBytes && end - i < kMaxGroupBytes) {
        total += lengths[end];
        ++end;
      }
    }
    const int k = end - i;
    RecordWriter::TryWriteResult result;
    if (k == 1) {
      result = buffer_->WriteRecord(RecordIO::kSingle, data, total, wait, done);
    } else {
      // Equal lengths need one trailer byte, others one byte per record. A run of empty records
      // counts as mixed, since a shared length of 0 would not tell how many there are.
      bool equal = lengths[i] != 0;
      for (int j = i + 1; j < end && equal; ++j) equal = lengths[j] == lengths[i];
      const int payload = total + (equal ? 1 : k);
      // Flushing comes before free_area() is taken, because it moves pos_ and may replace the
      // block. A mixed payload is at most 1011 + 1011 = 2022 bytes, which is what the smallest
      // empty block has free.
      if (buffer_->free_size() < payload) {
        result = buffer_->WriteBuffered(wait, done);
        if (result != RecordWriter::DONE) return result;
      }
      char* out = buffer_->free_area();
      std::memcpy(out, data, static_cast<size_t>(total));
      if (equal) {
        // Grouped lengths are at most 255, so one unsigned byte holds them; readers must not take
        // it as signed.
        out[total] = static_cast<char>(lengths[i]);
      } else {
        for (int j = 0; j < k; ++j) out[total + j] = static_cast<char>(lengths[i + j] & 0xFF);
      }
      result = buffer_->WriteRecord(
          equal ? RecordIO::kEqualLengthGroup : RecordIO::kMixedLengthGroup, out, payload, wait,
          done);
    }
    if (result != RecordWriter::DONE) return result;
    data += total;
    i = end;
    *consumed = i;
  }
  return RecordWriter::DONE;
}

RecordWriter::RecordWriter(File* f)
    : RecordWriter(f, FLAGS_record_writer_default_buffer_size, /*aio_request=*/0) {}

RecordWriter::RecordWriter(File* f, int memory_budget, int aio_request)
    : memory_budget_(memory_budget) {
  total_buffer_size.IncrementBy(memory_budget_);
  Init(f, memory_budget, aio_request, SINGLE_WRITER);
}

RecordWriter::~RecordWriter() {
  // A null file_writer_ marks a writer that was closed explicitly, which must not be closed twice.
  if (file_writer_ != nullptr) {
    // An I/O error at close must not end a process that writes records to disk.
    core::Status status = CloseWithStatus(file::Defaults());
    if (!status.ok()) LOG(ERROR) << "CloseWithStatus() failed: " << status;
  }
  total_buffer_size.IncrementBy(-memory_budget_);
}

void RecordWriter::Init(File* f, int memory_budget, int aio_budget, Concurrency c) {
  CHECK(f != nullptr);
  CHECK(memory_budget > 0);
  // Sets buf_size_ and aio_budget_, which the file writer and the encoder are constructed from
  // below.
  ApportionBudget(memory_budget, aio_budget, f);
  max_record_size_ = RecordIO::kMaxRecordSize;
  pending_data_ = std::make_unique<char[]>(kPendingLimit);
  // As many lengths as bytes: a batch of empty records is bounded by this array and not by the
  // data.
  pending_lengths_ = std::make_unique<int32_t[]>(kPendingLimit);
  scratch_.clear();
  VLOG(1) << "Opened " << f->filename() << " with " << "SINGLE_WRITER";
  // The encoder's buffer keeps a raw pointer to the file writer, so it has to go before the file
  // writer is replaced.
  encoder_.reset();
  file_writer_ = std::make_unique<FileWriter>(f, aio_budget_, c, this);
  encoder_ = std::make_unique<RecordIO::DefaultEncoder>(this, file_writer_.get(), buf_size_);
  ClearPending();
}

void RecordWriter::ApportionBudget(int memory_budget, int aio_request, File* f) {
  const bool async = f->SupportsAsyncWrite();
  if (aio_request == 0 || !async) {
    buf_size_ = memory_budget;
  } else if (aio_request > 0) {
    buf_size_ = memory_budget - aio_request;
  } else if (memory_budget < kSmallBudget) {
    buf_size_ = memory_budget;
  } else {
    // The encoder gets one share of the budget and the rest may be in flight. For 2000000 the
    // shift gives 3, so the buffer is 666666 bytes and 1333334 remain; for 1000000 it gives 1,
    // raised to 2, which halves the budget.
    const unsigned divisor =
        memory_budget >= kLargeBudget
            ? kLargeBudgetDivisor
            : std::max(2u, static_cast<unsigned>(memory_budget) >> kBudgetDivisorShift);
    buf_size_ = static_cast<int>(static_cast<unsigned>(memory_budget) / divisor);
  }
  aio_budget_ = memory_budget - buf_size_;
  // Stops an explicit request that would leave the encoder nothing, such as 1000 bytes out of a
  // budget of 1000.
  CHECK(buf_size_ > 0);
  CHECK(aio_budget_ >= 0);
  if (aio_budget_ == 0) return;
  // An explicit request can end up here: 400 out of 1000 leaves a buffer of 600, larger than what
  // may be in flight.
  if (async && aio_budget_ < buf_size_) {
    LOG(WARNING) << "RecordWriter with AIO budget " << aio_budget_
                 << " does not write asynchronously because "
                 << " budget is not enough for double buffering ";
  }
  if (!async) {
    LOG(WARNING) << "RecordWriter with AIO budget " << aio_budget_
                 << " does not write asynchronously because " << f->filename()
                 << " does not support it";
  }
}

void RecordWriter::ClearPending() {
  pending_records_ = 0;
  pending_bytes_ = 0;
  taken_records_ = 0;
  taken_bytes_ = 0;
}

RecordWriter::TryWriteResult RecordWriter::AddPending(bool wait, AsyncIO* done) {
  int consumed = 0;
  const TryWriteResult result =
      encoder_->AddRecords(pending_data_.get() + taken_bytes_,
                           pending_lengths_.get() + taken_records_,
                           pending_records_ - taken_records_, wait, done, &consumed);
  // Remembers the groups already framed, so that the repeat starts behind them and writes no
  // record twice. On DONE the callers clear the whole batch instead.
  if (result == BUSY) {
    for (int i = 0; i < consumed; ++i) taken_bytes_ += pending_lengths_[taken_records_ + i];
    taken_records_ += consumed;
  }
  return result;
}

RecordWriter::TryWriteResult RecordWriter::WriteProtocolMessageInternal(
    const msg::MessageLite& message, bool wait, AsyncIO* done) {
  CHECK(file_writer_ != nullptr) << "write to a closed RecordWriter";
  scratch_.clear();
  TryWriteResult result = FAILURE;
  if (!message.AppendToString(&scratch_)) {
    result = FAILURE;
  } else if (scratch_.size() > kMaxRecordLength) {
    LOG(ERROR) << "Overlarge record length. " << scratch_.size() << " > " << kMaxRecordLength;
    result = FAILURE;
  } else {
    const int len = static_cast<int>(scratch_.size());
    // Both limits matter: the bytes bound the data array, the count bounds the lengths array when
    // records are empty.
    if (pending_bytes_ + len <= kPendingLimit && pending_records_ < kPendingLimit) {
      if (len > 0) std::memcpy(pending_data_.get() + pending_bytes_, scratch_.data(), len);
      pending_lengths_[pending_records_++] = len;
      pending_bytes_ += len;
      result = DONE;
    } else {
      result = WriteRecordInternalSlow(scratch_.data(), len, wait, done);
    }
  }
  scratch_.clear();
  // clear() keeps the allocation, so one large message would otherwise hold its memory for the
  // writer's lifetime.
  if (scratch_.capacity() >= kMaxKeptScratchBytes) std::string().swap(scratch_);
  if (result != FAILURE && result != DONE && result != BUSY) {
    LOG(FATAL) << "invalid TryWriteResult " << static_cast<int>(result);
  }
  return result;
}

RecordWriter::TryWriteResult RecordWriter::WriteRecordInternalSlow(const void* data, int len,
                                                                   bool wait, AsyncIO* done) {
  // Without a pipe nothing completes later, so there would be no event to tell a BUSY caller to
  // retry.
  if (!file_writer_->has_pipe()) wait = true;
  // Earlier records go to the encoder first to keep their order. On BUSY the new record has not
  // been stored, and the caller passes it again.
  if (pending_records_ > 0) {
    const TryWriteResult added = AddPending(wait, done);
    if (added != DONE) return added;
    ClearPending();
    if (len <= kPendingLimit) {
      if (len > 0) std::memcpy(pending_data_.get(), data, static_cast<size_t>(len));
      pending_lengths_[0] = len;
      pending_records_ = 1;
      pending_bytes_ = len;
      return DONE;
    }
  }
  // Only records above 1011 bytes get here, since a shorter one fits an empty batch or has just
  // started a new one. A single record is taken whole or not at all, so consumed needs no look.
  const int32_t length = len;
  int consumed = 0;
  return encoder_->AddRecords(static_cast<const char*>(data), &length, 1, wait, done, &consumed);
}

core::Status RecordWriter::CloseWithStatus(const file::Options& options) {
  if (file_writer_ == nullptr) return core::Status();
  core::Status result;
  if (pending_records_ > 0) {
    // With wait set and no completion, closing blocks until there is room. A failure here skips
    // the encoder's flush but not the closing of the file.
    if (AddPending(/*wait=*/true, nullptr) != DONE) {
      result = core::UnknownError("failed to add records to encoder");
    } else {
      ClearPending();
    }
  }
  if (result.ok() && encoder_->WriteBuffered(/*wait=*/true, nullptr) != DONE) {
    result = core::UnknownError("failed to write out records buffered by encoder");
  }
  // Runs after an earlier failure too, so the file is closed either way, while the first error is
  // the one returned.
  core::Status closed = file_writer_->Close(options);
  if (result.ok()) result = closed;
  encoder_.reset();
  file_writer_.reset();
  std::string().swap(scratch_);
  return result;
}

bool RecordWriter::FormatHeader(RecordIO::Tag tag, char* out, const char* data, int len) const {
  VLOG(5) << "FMT " << tag << ": " << len;
  // Tested before anything is written to out, and reported as a failure, whereas PopulateHeader
  // ends the process on a length out of range.
  if (len > max_record_size_) {
    LOG(ERROR) << "Record exceeds maximum record size (" << len << " > " << max_record_size_
               << ").";
    return false;
  }
  PopulateHeader(tag, out, data, len);
  return true;
}

void RecordWriter::PopulateHeader(RecordIO::Tag tag, char* out, const char* data, int len) const {
  CHECK(len >= 0);
  CHECK(len <= RecordIO::kMaxRecordSize);
  EncodeHeader(tag, data, static_cast<size_t>(len), out);
}

}  // namespace recordio

namespace {

using TotalBufferSizeVariable = ExportedMemberFunction<stats::ExportedAtomicCounter, int64_t>;

// Publishes the sum of the writers' budgets.
void ExportTotalBufferSize() {
  // A function-local static is built once however often this is called, and the object is never
  // deleted, so it stays valid through process exit.
  static auto* const exported = new TotalBufferSizeVariable(
      "record-writer-total-buffer-size", &recordio::total_buffer_size,
      &stats::ExportedAtomicCounter::value, nullptr,
      EV_DOC("Sum of the buffer sizes of all RecordWriter instances currently alive."));
  (void)exported;
}

}  // namespace

REGISTER_MODULE_INITIALIZER(recordio, { ExportTotalBufferSize(); });
REGISTER_MODULE_INITIALIZER_SEQUENCE(file, recordio);
