// Closure: an argument-less callback object.
//
// A one-shot closure (IsRepeatable false) owns itself: its Run destroys it when the run finishes,
// and whoever holds it gives up ownership just before calling Run. A repeatable closure may run
// any number of times and stays owned by whoever made it. Destroying a one-shot closure that
// never ran is its holder's job.
#ifndef THREAD_CLOSURE_H_
#define THREAD_CLOSURE_H_

class Closure {
 public:
  Closure() = default;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  virtual ~Closure();

  virtual bool IsRepeatable() const { return false; }
  virtual void CheckIsRepeatable() const {}
  virtual void Run() = 0;
  virtual void UnusedKeyMethod();
};

#endif  // THREAD_CLOSURE_H_
