/*
 * Sends asynchronous writes to one file strictly one after another. Insert queues an operation,
 * TryIssueLocked moves the front one into active_, and ExecuteNoLock starts it with the pipe
 * itself as completion handler; Finish then runs the caller's callback and issues the next. mu_
 * guards the state but is released around file calls and callbacks, which may come back into the
 * pipe. A completion that arrives while its thread is still inside ExecuteNoLock leaves its
 * follow-up work on a thread-local stack instead of recursing.
 */
#include "file/base/aio_pipe.h"

#include <utility>

#include "base/commandlineflags.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "file/base/file.h"
#include "util/iobuffer/iobuffer.h"

extern const char VornelFileAIOPipeLinked;
const char VornelFileAIOPipeLinked = 0;

VORNEL_DEFINE_int32(aiopipe_log, 0, "Logging level for AIOPipe");

namespace {

// What a thread still has to do after a completion arrived inside ExecuteNoLock: execute a pipe's
// active operation, or tell a waiting caller that admission may now succeed.
struct FollowUp {
  // One of the two is set, the other null.
  AIOPipe* pipe;
  AsyncIO* waiter;
};

// Both are per thread and shared by the pipes that run on it.
thread_local bool is_executing = false;
thread_local std::vector<FollowUp> aio_finish_stack;

int64_t ReadableBytes(IOBuffer* data) {
  return data == nullptr ? 0 : static_cast<int64_t>(data->read_position()->Available());
}

const void* Address(const void* p) { return p; }

}  // namespace

const char* AIOPipe::OpTypeName(OpType type) {
  switch (type) {
    case NOP:
      return "nop";
    case PWRITE_ASYNC:
      return "PWriteAsync";
    case APPEND_ASYNC:
      return "AppendAsync";
    case FLUSH:
      return "Flush";
    case CLOSE:
      return "Close";
  }
  return "unknown";
}

AIOPipe::AIOPipe(File* file, int max_ops, int64_t memory_budget)
    : file_(file), memory_budget_(memory_budget), max_ops_(max_ops) {
  CHECK(max_ops_ >= 0);
  CHECK(file->SupportsAsyncWrite());
  (void)file->Tell(&position_, file::Defaults());
}

AIOPipe::~AIOPipe() {
  // A second Close would queue an operation that is no longer issued after the first, and waiting
  // for it would not end; hence the check.
  if (IsOpen()) Close(/*wait=*/true, nullptr);
}

bool AIOPipe::IsOpen() const {
  core::MutexLock lock(&mu_);
  return open_;
}

// The pipe keeps the pointers, so data and position must live until done is called. *position is
// filled when the operation is executed, because the writes before it decide where it lands.
bool AIOPipe::AppendAsync(IOBuffer* data, int64_t* position, AsyncIO* done,
                          const ControlArgs& control) {
  CHECK(data != nullptr);
  CHECK(ReadableBytes(data) != 0) << "!data->IsEmpty()";
  Op op;
  op.type = APPEND_ASYNC;
  op.data = data;
  op.position = position;
  op.callback = done;
  return Insert(&op, control);
}

void AIOPipe::Flush(bool wait, AsyncIO* done) { Sync(wait, done, FLUSH); }

void AIOPipe::Close(bool wait, AsyncIO* done) {
  Sync(wait, done, CLOSE);
  core::MutexLock lock(&mu_);
  open_ = false;
  cond_.SignalAll();  // waiting insertions are refused now
}

void AIOPipe::Sync(bool wait, AsyncIO* done, OpType type) {
  Op op;
  op.type = type;
  AsyncIOWatcher* watcher = wait ? new AsyncIOWatcher : nullptr;
  // With wait, the watcher takes the place of done, which is then not called.
  op.callback = wait ? watcher : done;
  ControlArgs control;
  control.size = 0;
  control.action = BACK;
  // FORCE passes by the limits, so Flush and Close get in even when the pipe is full or sealed.
  control.mode = FORCE;
  CHECK(Insert(&op, control)) << "Insert(&op, control)";
  if (watcher != nullptr) {
    watcher->Wait();
    watcher->Abandon();
  }
}

// The active operation no longer counts towards max_ops_, but its bytes stay in pending_bytes_
// until it finishes. With a budget of 100 and 60 pending, 40 more fit and 41 wait; an operation of
// 150 gets in once nothing is pending, as it could not otherwise.
bool AIOPipe::AdmissibleLocked(int32_t size) const {
  return accepting_ && static_cast<int64_t>(queue_.size()) + 1 <= max_ops_ &&
         (pending_bytes_ == 0 || pending_bytes_ + size <= memory_budget_);
}

bool AIOPipe::Insert(Op* op, const ControlArgs& control) {
  {
    core::MutexLock lock(&mu_);
    CHECK(open_ || control.mode == FORCE) << "IsOpen() || (control.mode == FORCE)";
  }
  const int32_t size =
      control.size >= 0 ? control.size : static_cast<int32_t>(ReadableBytes(op->data));
  if (size > memory_budget_) {
    LOG(WARNING) << "Operation " << OpTypeName(op->type) << " alone requiring " << size
                 << " bytes, exceeding memory budget " << memory_budget_;
  }
  op->size = size;
  mu_.Lock();
  // FRONT skips admission altogether.
  if (control.action == FRONT) {
    queue_.push_front(*op);
  } else if (control.action == BACK) {
    if (control.mode != FORCE) {
      // Checked again after each wake-up, since the signal goes to all waiters and another may
      // have taken the room.
      while (!AdmissibleLocked(size)) {
        if (shut_down_ || !open_) {
          mu_.Unlock();
          return false;
        }
        if (control.mode == REFUSE) {
          // This callback later gets Finish(0, 0), which means that a new attempt may succeed, not
          // that the operation was done.
          if (control.callback != nullptr) waiting_.insert(control.callback);
          mu_.Unlock();
          return false;
        }
        if (FLAGS_aiopipe_log > 1) {
          LOG(INFO) << "AIOPipe " << Address(this) << " waits at queue size " << queue_.size()
                    << ", pending bytes " << pending_bytes_;
        }
        cond_.Wait(&mu_);
      }
    }
    queue_.push_back(*op);
  } else {
    LOG(FATAL) << "unexpected AIOPipe action " << static_cast<int>(control.action);
  }
  pending_bytes_ += size;
  const bool issued = TryIssueLocked();
  mu_.Unlock();
  // Run after unlocking, because execution takes mu_ itself and the write may finish before it
  // returns.
  if (issued) ExecuteNoLock();
  return true;
}

bool AIOPipe::TryIssueLocked() {
  // in_finish_ holds the next operation back while the previous callback runs. Finish leaves it
  // set after a CLOSE, so nothing is issued from then on.
  if (in_finish_ || active_.type != NOP || queue_.empty()) return false;
  active_ = queue_.front();
  queue_.pop_front();
  if (FLAGS_aiopipe_log > 1) {
    LOG(INFO) << "AIOPipe " << Address(this) << " issues op " << OpTypeName(active_.type) << " @ "
              << Address(active_.callback);
  }
  return true;
}

void AIOPipe::ExecuteNoLock() {
  // Saved because a callback may insert into a pipe and enter here again; the inner call must not
  // clear the flag for the outer one.
  const bool was_executing = is_executing;
  is_executing = true;
  ExecuteActiveNoLock();
  while (!aio_finish_stack.empty()) {
    const FollowUp next = aio_finish_stack.back();
    aio_finish_stack.pop_back();
    if (next.pipe != nullptr) {
      next.pipe->ExecuteActiveNoLock();
    } else if (next.waiter != nullptr) {
      next.waiter->Finish(0, 0);
    } else {
      LOG(FATAL) << "unexpected stack type";
    }
  }
  is_executing = was_executing;
}

void AIOPipe::ExecuteActiveNoLock() {
  Op op;
  int64_t position;
  File* file;
  {
    core::MutexLock lock(&mu_);
    op = active_;
    position = position_;
    file = file_;
  }
  switch (op.type) {
    case FLUSH:
    case CLOSE:
      // No file work is needed: having reached the front means that the writes queued before are
      // finished.
      Finish(0, 0);
      return;
    case PWRITE_ASYNC:
      position = op.offset;
      break;
    case APPEND_ASYNC:
      if (op.position != nullptr) *op.position = position;
      break;
    default:
      LOG(FATAL) << "Unexpected op type " << static_cast<int>(op.type);
  }
  // A write that was refused brings no completion, so the failure is reported here to keep the
  // queue moving.
  if (!file->PWriteAsync(position, op.data, op.bytes_written, this)) Finish(-1, 0);
}

void AIOPipe::SignalAndGetCallbacksLocked(std::vector<AsyncIO*>* out) {
  cond_.SignalAll();
  out->insert(out->end(), waiting_.begin(), waiting_.end());
  waiting_.clear();
}

void AIOPipe::Finish(int status, int64_t length) {
  mu_.Lock();
  if (FLAGS_aiopipe_log > 1) {
    LOG(INFO) << "AIOPipe " << Address(this) << " finishes op " << OpTypeName(active_.type)
              << " @ " << Address(active_.callback);
  }
  if (active_.type == NOP) {
    mu_.Unlock();
    return;
  }
  // The next append starts where this one ended: at position 100 a length of 40 moves it to 140.
  if (active_.type == APPEND_ASYNC) position_ += length;
  const int64_t size = active_.size >= 0 ? active_.size : ReadableBytes(active_.data);
  AsyncIO* const callback = active_.callback;
  const OpType type = active_.type;
  // Cleared after its fields are copied and before the callback, so the pipe shows no active
  // operation while the callback runs.
  active_ = Op();
  in_finish_ = true;
  if (type == CLOSE) {
    // Nothing is issued any more; insertions waiting for admission would wait for ever. Said
    // before the callback runs: a closer waiting for it may destroy the pipe as soon as it has.
    shut_down_ = true;
    cond_.SignalAll();
  }
  mu_.Unlock();

  if (callback != nullptr) callback->Finish(status, length);
  // No member may be touched from here on, as the pipe may already be destroyed.
  if (type == CLOSE) return;

  std::vector<AsyncIO*> waiters;
  mu_.Lock();
  in_finish_ = false;
  pending_bytes_ -= size;
  const bool issued = TryIssueLocked();
  SignalAndGetCallbacksLocked(&waiters);
  mu_.Unlock();

  if (is_executing) {
    if (FLAGS_aiopipe_log > 1) {
      LOG(INFO) << "Finish called inside ExecuteNoLock. Pushing follow-up "
                << "actions to aio_finish_stack.";
    }
    // The stack is taken from the end, so the waiters go in first and the pipe's next operation
    // runs before them, the same order as without the stack.
    for (AsyncIO* waiter : waiters) aio_finish_stack.push_back({nullptr, waiter});
    if (issued) aio_finish_stack.push_back({this, nullptr});
    return;
  }
  if (issued) ExecuteNoLock();
  for (AsyncIO* waiter : waiters) waiter->Finish(0, 0);
}

void AIOPipe::Seal() {
  if (FLAGS_aiopipe_log > 0) LOG(INFO) << "AIOPipe " << Address(this) << " sealed";
  core::MutexLock lock(&mu_);
  // Stops ordinary insertions at the back; what is queued goes on being written, and forced or
  // front insertions still get in.
  accepting_ = false;
}

void AIOPipe::Unseal() {
  if (FLAGS_aiopipe_log > 0) LOG(INFO) << "AIOPipe " << Address(this) << " unsealed";
  std::vector<AsyncIO*> waiters;
  {
    core::MutexLock lock(&mu_);
    accepting_ = true;
    SignalAndGetCallbacksLocked(&waiters);
  }
  // Called without the lock, since a waiter is likely to insert again.
  for (AsyncIO* waiter : waiters) waiter->Finish(0, 0);
}

void AIOPipe::Clear() {
  if (FLAGS_aiopipe_log > 0) LOG(INFO) << "AIOPipe " << Address(this) << " cleared";
  std::vector<AsyncIO*> waiters;
  {
    core::MutexLock lock(&mu_);
    queue_.clear();
    // An active write cannot be recalled, so its bytes stay counted until its Finish subtracts
    // them. The callbacks of the dropped operations are not called.
    pending_bytes_ = active_.type != NOP ? active_.size : 0;
    SignalAndGetCallbacksLocked(&waiters);
  }
  for (AsyncIO* waiter : waiters) waiter->Finish(0, 0);
}

void AIOPipe::Redirect(File* outfile) {
  CHECK(outfile != nullptr);
  CHECK(outfile->SupportsAsyncWrite());
  int64_t start = -1;
  (void)outfile->Tell(&start, file::Defaults());
  // start keeps its -1 if Tell does not set it, which ends the process here.
  CHECK(start >= 0);
  if (FLAGS_aiopipe_log > 0) {
    LOG(INFO) << "AIOPipe " << Address(this) << " redirected to " << outfile->filename()
              << " starting at " << start;
  }
  core::MutexLock lock(&mu_);
  // The file is looked up when an operation is executed, so those still queued go to the new one.
  file_ = outfile;
  position_ = start;
}

void AIOPipe::AdvanceAppendPosition(int64_t position) {
  core::MutexLock lock(&mu_);
  CHECK(position >= position_) << "pos >= position_";
  // Queued or active appends depend on the old position, so the pipe has to be idle.
  CHECK(active_.type == NOP) << "active_.type == NOP: has active operation";
  CHECK(queue_.empty()) << "queue_->empty(): has pending operation(s)";
  position_ = position;
}

void AIOPipe::GetStatus(Stat* stat) const {
  core::MutexLock lock(&mu_);
  stat->issuing_allowed = issuing_allowed_;
  stat->accepting = accepting_;
  stat->has_active_op = active_.type != NOP;
  stat->queue_length = static_cast<int32_t>(queue_.size());
  stat->pending_bytes = pending_bytes_;
  // The two pointers are set by the caller and may be null; copying under the same lock makes the
  // operations agree with the counts above.
  if (stat->active != nullptr) *stat->active = active_;
  if (stat->queue != nullptr && stat->queue != &queue_) *stat->queue = queue_;
}
