// ClosureThread: a Thread whose Run calls a move-only callable given at construction.
//
// Header-only so that the thread library can use it without linking the file layer. The callable
// is destroyed with the object, before the Thread base. Thread safety is Thread's.
#ifndef FILE_CLOSURE_THREAD_H_
#define FILE_CLOSURE_THREAD_H_

#include <string_view>
#include <utility>

#include "thread/callable.h"
#include "thread/thread.h"

class ClosureThread : public Thread {
 public:
  ClosureThread(const thread::Options& options, std::string_view name_prefix,
                thread::Callable body)
      : Thread(options, name_prefix), body_(std::move(body)) {}

 protected:
  void Run() override {
    if (body_) body_();
  }

 private:
  thread::Callable body_;
};

#endif  // FILE_CLOSURE_THREAD_H_
