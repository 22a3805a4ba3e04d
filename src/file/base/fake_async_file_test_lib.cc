/*
 * Runs each accepted write through Complete, which applies an armed failure or shortfall, writes
 * the bytes and finishes the AsyncIO; the mode only decides when and on which thread that happens.
 * PWriteAsync copies the bytes first, so a queued request does not need the IOBuffer later. One
 * mutex guards the mode, the queues and the counters, and it is released around PWrite and Finish,
 * so a completion can start another write on the same file.
 */
#include "file/base/fake_async_file.h"

#include <utility>

#include "core/log/check.h"
#include "util/iobuffer/iobuffer.h"

namespace file_testing {

FakeAsyncFile::FakeAsyncFile(std::string_view name, std::string* data, Mode mode)
    : MutableStrFile(name, data, DO_NOT_TAKE_OWNERSHIP), mode_(mode) {
  thread_ = std::thread([this] { ThreadLoop(); });
}

// Writes queued for the thread are still completed before the join returns; deferred ones that
// nobody completed are dropped without a Finish.
FakeAsyncFile::~FakeAsyncFile() {
  {
    core::MutexLock lock(&mu_);
    stop_ = true;
    cond_.SignalAll();
  }
  thread_.join();
}

void FakeAsyncFile::set_mode(Mode mode) {
  core::MutexLock lock(&mu_);
  mode_ = mode;
}

void FakeAsyncFile::FailNextWrites(int n) {
  core::MutexLock lock(&mu_);
  fail_next_ = n;
}

void FakeAsyncFile::ShortenNextWrite(int64_t shortfall) {
  core::MutexLock lock(&mu_);
  shortfall_ = shortfall;
}

bool FakeAsyncFile::PWriteAsync(int64_t offset, IOBuffer* data, int64_t* bytes_written,
                                AsyncIO* done) {
  const char here = 0;
  Request request{offset, "", bytes_written, done};
  DataPositionBase* in = data->read_position();
  while (in->Available() > 0) {
    std::string_view chunk = in->Peek();
    request.bytes.append(chunk);
    in->Skip(chunk.size());
  }
  Mode mode;
  {
    core::MutexLock lock(&mu_);
    const auto address = reinterpret_cast<uintptr_t>(&here);
    lowest_ = std::min(lowest_, address);
    highest_ = std::max(highest_, address);
    mode = mode_;
    // A refused write is not counted in started_, so Drain does not wait for it.
    if (mode == Mode::kRefuse) return false;
    ++started_;
    if (mode == Mode::kDeferred) {
      deferred_.push_back(std::move(request));
      return true;
    }
    if (mode == Mode::kThread) {
      for_thread_.push_back(std::move(request));
      cond_.SignalAll();
      return true;
    }
  }
  // Called outside the lock scope because Complete takes mu_ itself.
  Complete(std::move(request));
  return true;
}

void FakeAsyncFile::Complete(Request request) {
  int status = 0;
  int64_t length = static_cast<int64_t>(request.bytes.size());
  {
    core::MutexLock lock(&mu_);
    // A failure is used up before a shortfall, which then waits for the next write that does not
    // fail. A shortfall of 3 turns 10 bytes into 7 with status 0; one of 20 writes nothing.
    if (fail_next_ > 0) {
      --fail_next_;
      status = -1;
      length = 0;
    } else if (shortfall_ > 0) {
      length = std::max<int64_t>(0, length - shortfall_);
      shortfall_ = 0;
    }
  }
  if (length > 0) {
    CHECK(PWrite(request.offset, request.bytes.data(), length) == length);
  }
  if (request.bytes_written != nullptr) *request.bytes_written = length;
  request.done->Finish(status, length);
  core::MutexLock lock(&mu_);
  // Counted only after Finish has returned, so the callbacks have run by the time Drain lets its
  // caller go on.
  ++completed_;
  cond_.SignalAll();
}

bool FakeAsyncFile::CompleteNext() {
  Request request;
  {
    core::MutexLock lock(&mu_);
    if (deferred_.empty()) return false;
    request = std::move(deferred_.front());
    deferred_.pop_front();
  }
  Complete(std::move(request));
  return true;
}

int FakeAsyncFile::deferred() const {
  core::MutexLock lock(&mu_);
  return static_cast<int>(deferred_.size());
}

int FakeAsyncFile::started() const {
  core::MutexLock lock(&mu_);
  return started_;
}

uintptr_t FakeAsyncFile::stack_spread() const {
  core::MutexLock lock(&mu_);
  // Before the first call lowest_ is UINTPTR_MAX and highest_ is 0; the test gives 0 instead of a
  // wrapped difference.
  return highest_ >= lowest_ ? highest_ - lowest_ : 0;
}

// Deferred writes are left out, since they move only through CompleteNext: with 5 started and 2
// deferred, this waits for 3 completions.
void FakeAsyncFile::Drain() {
  core::MutexLock lock(&mu_);
  while (completed_ < started_ - static_cast<int>(deferred_.size())) cond_.Wait(&mu_);
}

void FakeAsyncFile::ThreadLoop() {
  core::MutexLock lock(&mu_);
  while (true) {
    while (!stop_ && for_thread_.empty()) cond_.Wait(&mu_);
    if (for_thread_.empty()) return;
    Request request = std::move(for_thread_.front());
    for_thread_.pop_front();
    // Complete needs the lock free; it is taken again afterwards because the loop condition reads
    // shared state and the MutexLock releases it on return.
    mu_.Unlock();
    Complete(std::move(request));
    mu_.Lock();
  }
}

}  // namespace file_testing
