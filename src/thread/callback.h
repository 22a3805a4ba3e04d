// Callback1<Arg>: a callback object taking one argument.
//
// A repeatable callback may run any number of times and stays owned by whoever holds it; a
// one-shot one is meant to run once. Thread safety is the implementation's.
#ifndef THREAD_CALLBACK_H_
#define THREAD_CALLBACK_H_

template <typename Arg>
class Callback1 {
 public:
  Callback1() = default;
  Callback1(const Callback1&) = delete;
  Callback1& operator=(const Callback1&) = delete;
  virtual ~Callback1() = default;

  virtual bool IsRepeatable() const { return false; }
  virtual void Run(Arg arg) = 0;
};

#endif  // THREAD_CALLBACK_H_
