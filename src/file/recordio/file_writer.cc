/*
 * Appends records to a file, directly or through an AIOPipe, and moves to a new file once a size
 * limit is passed. AppendData wraps each write in an IO, and both routes end in FinishWrite, which
 * advances write_position_, records failures and starts a switch. write_position_ covers finished
 * bytes and in_flight_ the queued ones; mu_ guards them and exists only together with the pipe. A
 * failed queued write is remembered in error_ and reported by a later AppendData or Flush.
 */
#include "file/recordio/file_writer.h"

#include <cstring>
#include <deque>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "file/base/helpers.h"
#include "util/iobuffer/iobuffer.h"

namespace recordio {
namespace {

// The pipe's queue length.
constexpr int kMaxQueuedOps = 10;
// The IOBuffer settings of an asynchronous write.
constexpr int32_t kIOBufferMaxBlock = 64;
constexpr int32_t kIOBufferHeadroom = 16;

}  // namespace

RecordWriter::FileWriter::FileWriter(File* file, int64_t aio_budget, Concurrency,
                                     RecordWriter*)
    : aio_budget_(aio_budget), file_(file), name_(file->filename()) {
  // Both conditions are needed for asynchronous writing. Otherwise pipe_ and mu_ stay null, Lock
  // and Unlock do nothing, and each write finishes inside AppendData.
  if (aio_budget_ > 0 && file->SupportsAsyncWrite()) {
    mu_ = std::make_unique<core::Mutex>();
    pipe_ = std::make_unique<AIOPipe>(file, kMaxQueuedOps, aio_budget_);
  }
  (void)file->Tell(&write_position_, file::Defaults());
}

RecordWriter::FileWriter::~FileWriter() {
  // All three are null after an explicit Close, so the file is not closed a second time.
  if (pipe_ == nullptr && file_ == nullptr && dead_file_ == nullptr) return;
  core::Status status = Close(file::Defaults());
  if (!status.ok()) LOG(ERROR) << "Failed to close " << name_ << ": " << status;
}

void RecordWriter::FileWriter::Lock() {
  if (mu_ != nullptr) mu_->Lock();
}

void RecordWriter::FileWriter::Unlock() {
  if (mu_ != nullptr) mu_->Unlock();
}

const std::string& RecordWriter::FileWriter::GetFileName() const { return name_; }

void RecordWriter::FileWriter::SetFileSizeLimit(int64_t limit, NextFileSource source) {
  Lock();
  // A limit of 0 or less turns switching off, as FinishWrite compares only against a positive one.
  file_size_limit_ = limit;
  next_file_ = std::move(source);
  Unlock();
}

int RecordWriter::FileWriter::AppendData(const char* header, int header_size, const char* record,
                                         int record_size, int record_alloc,
                                         const std::vector<int>* offsets, bool wait,
                                         AsyncIO* done, RecordIO::Tag) {
  // A write is either one record with its header or a block of records with their offsets and no
  // header.
  CHECK((offsets != nullptr) == (header == nullptr))
      << "(offsets != nullptr) == (header == nullptr)";
  // Summed in 64 bits so that two large int sizes cannot overflow.
  const int64_t size = static_cast<int64_t>(header_size) + record_size;
  // Record memory handed over and not written is freed here: the caller gives it up on
  // every result but BUSY.
  auto refuse = [&] {
    // A positive record_alloc marks memory from new[] that was handed over; otherwise the record
    // still belongs to the caller.
    if (record_alloc > 0) delete[] record;
    return FAILURE;
  };
  if (pipe_ == nullptr) {
    return WriteSync(header, header_size, record, record_size, record_alloc, offsets) ? DONE
                                                                                     : FAILURE;
  }
  // A write larger than the whole budget would wait forever, even with nothing in flight. The pipe
  // is drained first so that this write lands after the queued ones.
  if (size > aio_budget_) {
    if (!Flush().ok()) return refuse();
    const bool ok = WriteSync(header, header_size, record, record_size, record_alloc, offsets);
    // The direct write went around the pipe, whose own append position has to catch up.
    pipe_->AdvanceAppendPosition(write_position_);
    return ok ? DONE : FAILURE;
  }
  int64_t offset;
  {
    core::MutexLock lock(mu_.get());
    if (wait) {
      while (in_finish_ || in_flight_ + size > aio_budget_) cond_.Wait(mu_.get());
    } else if (in_finish_ || in_flight_ + size > aio_budget_) {
      // Registered under the same lock as the test for room, so a completion cannot free room
      // unnoticed in between.
      if (done != nullptr) waiting_.insert(done);
      return BUSY;
    }
    // An earlier queued write failed. The error is reported once, at the cost of this record, and
    // the next call starts afresh.
    if (error_) {
      error_ = false;
      return refuse();
    }
    // Queued bytes land first: with write_position_ 1000 and 300 in flight, this write is due at
    // 1300.
    offset = write_position_ + in_flight_;
    in_flight_ += size;
  }
  auto* io = new IO(/*async=*/true, header, header_size, record, record_size, record_alloc,
                    offsets, this);
  // The completion deletes the IO and may already have run when this returns, so io must not be
  // touched afterwards.
  io->IssueLocked(offset);
  return DONE;
}

bool RecordWriter::FileWriter::WriteSync(const char* header, int header_size, const char* record,
                                         int record_size, int record_alloc,
                                         const std::vector<int>* offsets) {
  Lock();
  // Cleared so that the value read below comes from this write alone; IssueSync returns nothing
  // and reports failure through error_.
  error_ = false;
  Unlock();
  IO io(/*async=*/false, header, header_size, record, record_size, record_alloc, offsets, this);
  io.IssueSync();
  Lock();
  const bool failed = std::exchange(error_, false);
  Unlock();
  return !failed;
}

void RecordWriter::FileWriter::FinishWrite(IO* io, bool lock, bool ok, int64_t offset,
                                           int64_t written) {
  if (lock) Lock();
  // Holds off AppendData while the mutex is released around next_file_(), so no offset is worked
  // out against a file about to be replaced.
  in_finish_ = true;
  // Taken before any switch, because SwitchFileLocked requires dead_file_ to be empty. The file is
  // closed at the end, outside the lock.
  File* const dead = std::exchange(dead_file_, nullptr);
  const int64_t room = aio_budget_ - in_flight_;
  bool switching = false;
  // A failed write leaves the position alone, so the next synchronous write seeks back and
  // overwrites whatever part of it landed.
  if (ok) write_position_ = offset + written;
  if (ok && written == io->bytes_to_write_) {
    if (io->async_) {
      in_flight_ -= written;
      CHECK(in_flight_ >= 0);
    }
    // Reaching the limit exactly does not switch: with a limit of 100, 60 + 40 stays and 60 + 41
    // switches.
    if (file_size_limit_ > 0 && write_position_ > file_size_limit_) {
      if (FLAGS_logiolog >= 0) {
        LOG(INFO) << "Exceeded length limit for " << name_ << ": " << offset << " + " << written
                  << " > " << file_size_limit_;
      }
      // The IO is kept alive here, since the switch may have to write part of it again.
      switching = true;
    } else if (io->async_) {
      delete io;
    }
  } else {
    VLOG(1) << "FinishWrite for " << name_ << ": Write failed: ok=" << (ok ? "T" : "F")
            << ", written=" << written << ", io->bytes_to_write_=" << io->bytes_to_write_;
    RaiseErrorLocked();
    if (io->async_) delete io;
  }
  if (switching) {
    if (lock) Unlock();
    File* const new_file = next_file_ ? next_file_() : nullptr;
    if (new_file == nullptr) {
      VLOG(1) << "FinishWrite for " << name_ << ": Failed to switch to new file";
      if (io->async_) delete io;
    } else if (FLAGS_logiolog >= 0) {
      LOG(INFO) << "Opened new file: " << new_file->filename();
    }
    if (lock) Lock();
    if (new_file != nullptr) {
      SwitchFileLocked(io, offset, new_file, file_size_limit_);
    } else {
      RaiseErrorLocked();
    }
  }
  in_finish_ = false;
  std::vector<AsyncIO*> waiters;
  // Waiters are called only if room grew: with a budget of 100 and 90 in flight, finishing 40
  // raises it from 10 to 50.
  if (aio_budget_ - in_flight_ > room) {
    waiters.assign(waiting_.begin(), waiting_.end());
    waiting_.clear();
  }
  // Writers waiting for the completion to end are woken even when it freed no room.
  cond_.SignalAll();
  if (lock) Unlock();
  if (dead != nullptr) {
    CHECK(dead->Close(file::Defaults()).ok()) << "dead_file->Close(file::Defaults()) is OK";
  }
  // Called without the mutex, so a waiter can call AppendData again. Finish(0, 0) only announces
  // room; the record refused with BUSY was never taken.
  for (AsyncIO* waiter : waiters) waiter->Finish(0, 0);
}

void RecordWriter::FileWriter::RaiseErrorLocked() {
  error_ = true;
  if (pipe_ == nullptr) return;
  // All queued appends are given up with the failed one, since their offsets counted on its bytes.
  in_flight_ = 0;
  pipe_->Seal();
  std::deque<AIOPipe::Op> queue;
  AIOPipe::Stat stat;
  stat.queue = &queue;
  pipe_->GetStatus(&stat);
  pipe_->Clear();
  bool allow_more = true;
  for (const AIOPipe::Op& op : queue) {
    CHECK(allow_more) << "unexpected operations after a flush";
    switch (op.type) {
      case AIOPipe::APPEND_ASYNC:
        delete static_cast<IO*>(op.callback);  // its write is dropped
        break;
      case AIOPipe::FLUSH:
      case AIOPipe::CLOSE:
        // A flush or close is put back so that its callback is not lost. It must be the last
        // entry, or the CHECK above fails.
        pipe_->Sync(/*wait=*/false, op.callback, op.type);
        allow_more = false;
        break;
      case AIOPipe::PWRITE_ASYNC:
        LOG(FATAL) << "unexpected AIOPipe operation type";
        break;
      default:
        LOG(FATAL) << "invalid AIOPipe operation type";
    }
  }
  pipe_->Unseal();
}

void RecordWriter::FileWriter::ReissueLocked(IO* io) {
  if (!io->async_) {
    io->IssueSync();
    return;
  }
  // Issued before in_flight_ grows, because IssueLocked recomputes bytes_to_write_, which can
  // shrink when only later records are rewritten.
  io->IssueLocked(write_position_ + in_flight_);
  in_flight_ += io->bytes_to_write_;
}

void RecordWriter::FileWriter::ReissueQueueLocked(const std::deque<AIOPipe::Op>& queue) {
  for (const AIOPipe::Op& op : queue) {
    switch (op.type) {
      case AIOPipe::APPEND_ASYNC: {
        IO* io = static_cast<IO*>(op.callback);
        // in_flight_ is not raised here, as it still counts these bytes from their first append.
        io->IssueLocked(io->file_offset_);  // the pipe appends at its own position
        break;
      }
      case AIOPipe::FLUSH:
      case AIOPipe::CLOSE:
        pipe_->Sync(/*wait=*/false, op.callback, op.type);
        break;
      case AIOPipe::PWRITE_ASYNC:
        LOG(FATAL) << "unexpected AIOPipe operation type " << static_cast<int>(op.type);
        break;
      default:
        LOG(FATAL) << "invalid AIOPipe operation type " << static_cast<int>(op.type);
    }
  }
}

void RecordWriter::FileWriter::SwitchFileLocked(IO* io, int64_t offset, File* new_file,
                                                int64_t limit) {
  int64_t baseline = -1;
  (void)new_file->Tell(&baseline, file::Defaults());
  write_position_ = baseline;
  // With a start at or past the limit, the rewritten records would overrun it again and force
  // another switch.
  CHECK(baseline < limit) << "baseline_ < file_size_limit";
  std::deque<AIOPipe::Op> queue;
  if (pipe_ != nullptr) {
    CHECK(dead_file_ == nullptr);
    CHECK(new_file->SupportsAsyncWrite());
    // The old file is parked rather than closed, since this runs inside the completion of a write
    // to it; a later FinishWrite or Close closes it.
    dead_file_ = file_;
    file_ = new_file;
    pipe_->Seal();
    AIOPipe::Stat stat;
    stat.queue = &queue;
    pipe_->GetStatus(&stat);
    CHECK(!stat.has_active_op);
    pipe_->Clear();
    pipe_->Redirect(new_file);
  } else {
    CHECK(file_->Close(file::Defaults()).ok()) << "file_->Close(file::Defaults()) is OK";
    file_ = new_file;
  }
  name_ = new_file->filename();
  // offset is the write's place in the old file. The rewrite goes ahead of the saved queue, which
  // keeps the records in order.
  if (io->Advance(offset, limit)) {
    ReissueLocked(io);
  } else if (io->async_) {
    delete io;
  }
  ReissueQueueLocked(queue);
  if (pipe_ != nullptr) pipe_->Unseal();
}

core::Status RecordWriter::FileWriter::Flush() {
  core::Status status;
  if (pipe_ != nullptr) {
    pipe_->Flush(/*wait=*/true, nullptr);
    bool failed;
    {
      core::MutexLock lock(mu_.get());
      // Reading the error also clears it, so one failure is reported by one call.
      failed = std::exchange(error_, false);
    }
    if (failed) {
      // last_failure_ is set only by synchronous writes, so a failure in the pipe may have no
      // status of its own to return.
      status = !last_failure_.ok()
                   ? last_failure_
                   : core::UnknownError(core::StrCat(name_, ": Lost status from preceding AIO"));
    }
  } else {
    status = file_->Flush(file::Defaults());
  }
  VLOG(2) << "Flush: " << name_ << ": " << status;
  return status;
}

core::Status RecordWriter::FileWriter::Close(const file::Options& options) {
  if (pipe_ != nullptr) {
    // Waits before the files are closed, because completions still use them and may even switch
    // files.
    pipe_->Close(/*wait=*/true, nullptr);
    pipe_.reset();
  }
  core::Status result;
  if (dead_file_ != nullptr) {
    result = std::exchange(dead_file_, nullptr)->Close(options);
  }
  if (file_ != nullptr) {
    core::Status closed = std::exchange(file_, nullptr)->Close(options);
    // The first error wins, but both files are closed either way.
    if (result.ok()) result = closed;
  }
  return result;
}

RecordWriter::IO::IO(bool async, const char* header, int header_size, const char* record,
                     int record_size, int record_alloc, const std::vector<int>* offsets,
                     FileWriter* writer)
    : async_(async),
      record_(record),
      record_size_(record_size),
      record_alloc_(record_alloc),
      writer_(writer) {
  CHECK(record != nullptr);
  CHECK(record_size > 0);
  if (record_alloc > 0) CHECK(record_alloc >= record_size);
  if (header != nullptr) {
    CHECK(header_size > 0);
    CHECK(header_size <= static_cast<int>(sizeof(header_)));
    // Copied in both modes, so the caller's header need not outlive the call.
    std::memcpy(header_, header, static_cast<size_t>(header_size));
    header_size_ = header_size;
  }
  // A queued write outlives the call, so a borrowed record is copied. Setting record_alloc_ makes
  // the destructor free the copy; a synchronous write just borrows.
  if (async && record_alloc <= 0) {
    char* copy = new char[static_cast<size_t>(record_size)];
    std::memcpy(copy, record, static_cast<size_t>(record_size));
    record_ = copy;
    record_alloc_ = record_size;
  }
  if (async && offsets != nullptr) {
    owned_offsets_ = *offsets;
    offsets_ = &owned_offsets_;
  } else {
    offsets_ = offsets;
  }
}

RecordWriter::IO::~IO() {
  if (record_alloc_ > 0) delete[] record_;
}

void RecordWriter::IO::Finish(int status, int64_t length) {
  writer_->FinishWrite(this, /*lock=*/true, status == 0, file_offset_, length);
}

void RecordWriter::IO::PrepareIOB() {
  if (iob_ == nullptr) iob_ = std::make_unique<IOBuffer>(kIOBufferMaxBlock, kIOBufferHeadroom, 0);
  iob_->Clear();
  if (header_size_ > 0) iob_->AppendRawBlock(header_, static_cast<size_t>(header_size_));
  iob_->AppendRawBlock(record_ + start(), static_cast<size_t>(record_size_ - start()));
}

void RecordWriter::IO::IssueLocked(int64_t offset) {
  file_offset_ = offset;
  PrepareIOB();
  // Set before the append, as the completion compares its byte count with this and may run before
  // AppendAsync returns.
  bytes_to_write_ = static_cast<int32_t>(iob_->size());
  AIOPipe::ControlArgs control;
  control.size = record_alloc_ + header_size_;
  control.action = AIOPipe::BACK;
  control.mode = AIOPipe::FORCE;
  CHECK(writer_->pipe_->AppendAsync(iob_.get(), &file_offset_, this, control))
      << "pipe->AppendAsync(iob_, &file_offset_, this, control)";
}

void RecordWriter::IO::IssueSync() {
  FileWriter* const w = writer_;
  bytes_to_write_ = 0;
  file_offset_ = w->write_position_;
  File* const file = w->file_;
  int64_t position = -1;
  (void)file->Tell(&position, file::Defaults());
  // The two differ, for example, after a failed write that moved the file but not write_position_.
  if (position != file_offset_) {
    core::Status status = file->Seek(file_offset_, file::Defaults());
    if (!status.ok()) {
      w->last_failure_ = status;
      w->FinishWrite(this, /*lock=*/false, /*ok=*/false, file_offset_, 0);
      return;
    }
  }
  auto failed = [&](const core::Status& status, int64_t written) {
    LOG(WARNING) << "Write error: " << status << " in file " << w->name_;
    w->last_failure_ = status;
    w->FinishWrite(this, /*lock=*/false, /*ok=*/false, file_offset_, written);
  };
  if (header_size_ > 0) {
    // Grows piece by piece, so on a failure it holds only the bytes attempted so far.
    bytes_to_write_ += header_size_;
    core::Status status = file::WriteString(
        file, std::string_view(header_, static_cast<size_t>(header_size_)), file::Defaults());
    if (!status.ok()) return failed(status, 0);
  }
  const int begin = start();
  bytes_to_write_ += record_size_ - begin;
  core::Status status = file::WriteString(
      file, std::string_view(record_ + begin, static_cast<size_t>(record_size_ - begin)),
      file::Defaults());
  if (!status.ok()) return failed(status, header_size_);
  // The bytes leave the file's own buffer now, so that a dying process loses only what the
  // record writer still holds.
  status = file->Flush(file::Defaults());
  if (!status.ok()) return failed(status, header_size_);
  // Must come last: a switch can call IssueSync again on this same IO and overwrite its fields.
  w->FinishWrite(this, /*lock=*/false, /*ok=*/true, file_offset_, bytes_to_write_);
}

bool RecordWriter::IO::Advance(int64_t offset, int64_t limit) {
  const bool log = FLAGS_logiolog >= 0;
  if (offsets_ != nullptr) {
    const size_t count = offsets_->size();
    for (size_t j = first_; j < count; ++j) {
      // Offsets are taken relative to the first record of this write. With offsets 0, 40 and 80, a
      // write at 1000 and a limit of 1050, the records start at 1000, 1040 and 1080. Only the
      // third is rewritten; the second crosses the limit but stays.
      const int64_t position = offset + (*offsets_)[j] - (*offsets_)[first_];
      if (FLAGS_logiolog > 0) LOG(INFO) << "  record " << j << " at " << position;
      if (position >= limit) {
        if (log) {
          LOG(INFO) << "Rewriting " << count - j << " out of " << count
                    << "; new length: " << record_size_ - (*offsets_)[j];
        }
        first_ = j;
        return true;
      }
    }
    if (log) LOG(INFO) << "Rewriting none of " << count << " records";
    return false;
  }
  // A lone record is judged by its start. If the previous one ended exactly at a limit of 100,
  // this one starts at 100 and moves to the new file.
  if (offset < limit) {
    if (log) LOG(INFO) << "Not rewriting unbuffered record";
    return false;
  }
  if (log) LOG(INFO) << "Rewriting unbuffered record of size " << record_size_;
  return true;
}

}  // namespace recordio
