// AIOPipe: puts the asynchronous writes to one File into a strict order. Operations are queued
// and only one is in progress at a time; the next starts when the file reports the previous one's
// completion to the pipe's Finish. Appends are written at the pipe's own append position, which
// grows by what each append really wrote, so appends land back to back in queue order. Flush and
// close markers complete when everything before them has completed.
//
// Admission is bounded by a queue length (max_ops, the active operation not counted) and a memory
// budget (the sizes of the queued and the active operations; a single operation larger than the
// budget is admitted when nothing is pending). A caller either waits for admission, is refused
// with its callback remembered (called once with Finish(0, 0) when admission may succeed), or
// forces its operation in. The pipe can be sealed (no ordinary admissions), cleared (queued
// operations dropped without callbacks) and redirected to another file.
//
// Thread safety: every member may be called on any thread. The mutex guards the queue, the active
// operation, the counts, the append position, the file, the flags and the waiting set; callbacks
// and the file's PWriteAsync always run without it. A completion that arrives on the thread that
// is starting operations (inside PWriteAsync) is not nested: it leaves a follow-up on a per-thread
// stack that the starting loop works off, so the call depth stays constant however many
// operations complete inline. While a completion's callback runs nothing new is issued, so the
// callback may seal, clear, redirect or queue operations first. Callers holding a lock of their
// own take it before the pipe's.
//
// Once the pipe is closed it admits only forced insertions: an insertion that is waiting for
// admission when Close is called, or when a close marker completes, is woken and refused (false).
// After a close marker has completed the pipe issues nothing more.
#ifndef FILE_BASE_AIO_PIPE_H_
#define FILE_BASE_AIO_PIPE_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "base/commandlineflags.h"
#include "core/container/flat_hash_set.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "file/base/async_io.h"

// Above 0 the pipe logs seal, unseal, clear and redirect; above 1 also issues, completions and
// waits.
VORNEL_DECLARE_int32(aiopipe_log);

class File;
class IOBuffer;

class AIOPipe : public AsyncIO {
 public:
  enum OpType : uint8_t { NOP = 0, PWRITE_ASYNC = 1, APPEND_ASYNC = 2, FLUSH = 3, CLOSE = 4 };
  enum Action : uint8_t { BACK = 0, FRONT = 1 };
  // WAIT blocks until admitted; REFUSE answers false instead (remembering the callback); FORCE
  // skips the admission test and is also accepted by a closed pipe.
  enum Mode : uint8_t { WAIT = 0, REFUSE = 1, FORCE = 2 };

  struct Op {
    IOBuffer* data = nullptr;           // not owned; null for markers
    AsyncIO* callback = nullptr;        // receives the completion; may be null
    int64_t offset = -1;                // of a positioned write
    int64_t* bytes_written = nullptr;   // passed through to PWriteAsync
    int64_t* position = nullptr;        // receives the offset an append starts at
    int32_t size = -1;                  // counted against the budget; -1 until admitted
    OpType type = NOP;
  };

  struct ControlArgs {
    int32_t size = -1;  // negative: the data's readable bytes
    Action action = BACK;
    Mode mode = WAIT;
    AsyncIO* callback = nullptr;  // remembered when REFUSE refuses
  };

  struct Stat {
    bool issuing_allowed = false;
    bool accepting = false;
    bool has_active_op = false;
    int32_t queue_length = 0;
    int64_t pending_bytes = 0;
    Op* active = nullptr;              // when given, receives a copy of the active operation
    std::deque<Op>* queue = nullptr;   // when given, receives a copy of the queue
  };

  // The file must support asynchronous writes; the append position starts at its Tell.
  AIOPipe(File* file, int max_ops, int64_t memory_budget);
  // Closes an open pipe and waits for the close marker; queued operations are dropped.
  ~AIOPipe() override;

  // Queues an append of the readable bytes of `data` (not empty); *position receives the offset
  // it is written at and `done` its completion.
  bool AppendAsync(IOBuffer* data, int64_t* position, AsyncIO* done, const ControlArgs& control);
  // Queue a marker (forced); with `wait`, return only once it has completed, else report to `done`.
  void Flush(bool wait, AsyncIO* done);
  // As Flush; afterwards the pipe accepts only forced insertions.
  void Close(bool wait, AsyncIO* done);
  void Sync(bool wait, AsyncIO* done, OpType type);
  // Admits *op by `control`; false when refused (REFUSE) or when the pipe has shut down.
  bool Insert(Op* op, const ControlArgs& control);

  void Seal();
  void Unseal();
  void Clear();
  // Further operations go to `outfile`, appending at its Tell.
  void Redirect(File* outfile);
  // Moves the append position forward; only while nothing is active or queued.
  void AdvanceAppendPosition(int64_t position);
  void GetStatus(Stat* stat) const;
  bool IsOpen() const;

  // The completion of the active operation, called by the file.
  void Finish(int status, int64_t length) override;

  static const char* OpTypeName(OpType type);

 private:
  bool AdmissibleLocked(int32_t size) const;
  bool TryIssueLocked();
  void ExecuteNoLock();
  void ExecuteActiveNoLock();
  void SignalAndGetCallbacksLocked(std::vector<AsyncIO*>* out);

  mutable core::Mutex mu_;
  core::CondVar cond_;
  core::flat_hash_set<AsyncIO*> waiting_;
  File* file_;
  int64_t pending_bytes_ = 0;
  int64_t position_ = 0;
  std::deque<Op> queue_;
  Op active_;
  const int64_t memory_budget_;
  const int32_t max_ops_;
  bool open_ = true;
  bool accepting_ = true;
  bool issuing_allowed_ = true;
  bool in_finish_ = false;
  bool shut_down_ = false;  // a close marker has completed
};

#endif  // FILE_BASE_AIO_PIPE_H_
