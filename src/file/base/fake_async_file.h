// For tests: a string-backed file that writes asynchronously, completing each PWriteAsync inline
// (inside the call), later on a test's request, on a thread of its own, or refusing to start it.
// The synchronous operations are those of MutableStrFile. A write can be made to fail (status -1,
// nothing written) or to come up short. It records the spread of stack addresses at which
// PWriteAsync was entered, to show that inline completions do not nest.
//
// Thread safety: PWriteAsync and the completion controls may run on different threads; the
// synchronous operations belong to one thread at a time, as for any file.
#ifndef FILE_BASE_FAKE_ASYNC_FILE_H_
#define FILE_BASE_FAKE_ASYNC_FILE_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "file/base/async_io.h"
#include "file/memfile/mutable_str_file.h"

class IOBuffer;

namespace file_testing {

class FakeAsyncFile : public MutableStrFile {
 public:
  enum class Mode { kInline, kDeferred, kThread, kRefuse };

  // Over *data (not owned), positioned at its end.
  FakeAsyncFile(std::string_view name, std::string* data, Mode mode);
  ~FakeAsyncFile() override;

  bool SupportsAsyncWrite() const override { return true; }
  bool PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                   AsyncIO* done) override;

  void set_mode(Mode mode);
  // The next `n` writes complete with status -1 and nothing written.
  void FailNextWrites(int n);
  // The next write writes `shortfall` bytes fewer than it was given.
  void ShortenNextWrite(int64_t shortfall);
  // Deferred mode: completes the oldest started write; false when none is waiting.
  bool CompleteNext();
  int deferred() const;
  int started() const;
  // The bytes of the stack the PWriteAsync calls were entered at (highest minus lowest address).
  uintptr_t stack_spread() const;
  // Thread mode: waits until every started write has completed.
  void Drain();

 private:
  struct Request {
    int64_t offset;
    std::string bytes;
    int64_t* bytes_written;
    AsyncIO* done;
  };
  void Complete(Request request);
  void ThreadLoop();

  mutable core::Mutex mu_;
  core::CondVar cond_;
  Mode mode_;
  int fail_next_ = 0;
  int64_t shortfall_ = 0;
  int started_ = 0;
  int completed_ = 0;
  uintptr_t lowest_ = UINTPTR_MAX;
  uintptr_t highest_ = 0;
  std::deque<Request> deferred_;
  std::deque<Request> for_thread_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace file_testing

#endif  // FILE_BASE_FAKE_ASYNC_FILE_H_
