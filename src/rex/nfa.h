// The NFA matcher: runs a flat program over a text in one left-to-right pass, simulating every
// thread of the automaton at once in priority order. It supports any pattern, reports any number
// of submatches, and needs memory proportional to the program, not to the text.
//
// Invariants: each thread queue holds at most one entry per instruction, in priority order; a
// thread is shared by queue entries with equal captures and counted by references; a thread whose
// count falls to zero goes on the free list with its capture array kept for reuse. The add stack
// is sized from the program's counts by opcode, so it never grows.
//
// Thread safety: one matcher serves one search on one thread; the program is only read, so any
// number of matchers may search one program at once. Construction and Search allocate.
#ifndef REX_NFA_H_
#define REX_NFA_H_

#include <deque>
#include <memory>
#include <string_view>

#include "rex/prog.h"
#include "rex/sparse_set.h"

namespace rex {

class NFA {
 public:
  explicit NFA(Prog* prog);
  ~NFA();
  NFA(const NFA&) = delete;
  NFA& operator=(const NFA&) = delete;

  // Searches text, which lies within context (a null context means the text itself). With
  // `anchored` the match must start at the text start; with `longest` the leftmost-longest match
  // wins instead of the leftmost-first one. Fills nsubmatch views (a group that did not take part
  // is a null view) and returns whether there is a match.
  bool Search(std::string_view text, std::string_view context, bool anchored, bool longest,
              std::string_view* submatch, int nsubmatch);

 private:
  struct Thread {
    union {
      int ref;       // while in use
      Thread* next;  // while on the free list
    };
    const char** capture;
  };

  // A pending instruction for AddToThreadq, or (0, t): make t the current thread again.
  struct AddState {
    int id;
    Thread* t;
  };

  typedef SparseArray<Thread*> Threadq;

  Thread* AllocThread();
  Thread* Incref(Thread* t) {
    t->ref++;
    return t;
  }
  void Decref(Thread* t);
  void CopyCapture(const char** dst, const char** src) const;

  // Adds id0 and whatever it reaches without reading a byte to q, at position p where the next
  // byte is c (-1 at the end of the text); t0 carries the captures.
  void AddToThreadq(Threadq* q, int id0, int c, std::string_view context, const char* p,
                    Thread* t0);
  // Advances every thread of runq over byte c into nextq. Returns 0, or the instruction from which
  // the highest-priority thread is certain to match the rest of the text.
  int Step(Threadq* runq, Threadq* nextq, int c, std::string_view context, const char* p);

  Prog* prog_;
  int start_;
  int ncapture_ = 0;
  bool longest_ = false;
  bool endmatch_ = false;
  const char* btext_ = nullptr;
  const char* etext_ = nullptr;
  Threadq q0_;
  Threadq q1_;
  std::unique_ptr<AddState[]> stack_;
  int nstack_;
  std::deque<Thread> arena_;
  Thread* freelist_ = nullptr;
  const char** match_ = nullptr;
  bool matched_ = false;
};

}  // namespace rex

#endif  // REX_NFA_H_
