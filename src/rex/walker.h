// Regexp::Walker: the one traversal of a Regexp tree.
//
// A walk visits the tree in post-order with an explicit stack (a deque on the heap), never by
// recursion, so its call-stack use does not grow with the tree's depth. A value of type T flows
// down and up: each node receives its parent's pre-visit value (the parent argument), produces
// its own pre-visit value before its children are visited, and produces its result from the
// children's results in PostVisit.
//
// Every walk has a budget of node visits. Once it is spent, each node not yet visited gets
// ShortVisit instead of PreVisit, its children and PostVisit, and stopped_early() reports it.
// With the copy shortcut on, a child that is the same node as its left neighbour is not walked
// again: its result is Copy of the neighbour's, which keeps expanded repetitions cheap.
//
// A walker belongs to the thread that runs it. The stack is empty between walks.
#ifndef REX_WALKER_H_
#define REX_WALKER_H_

#include <deque>

#include "core/log/log.h"
#include "rex/regexp.h"

namespace rex {

// One entry of a walk's stack.
template <typename T>
struct WalkState {
  WalkState(Regexp* re, T parent)
      : re(re), n(-1), parent_arg(parent), pre_arg(), child_arg(), child_args(nullptr) {}

  Regexp* re;     // the node
  int n;          // children handled so far; -1 until the node is pre-visited
  T parent_arg;   // the parent's pre-visit value
  T pre_arg;      // this node's pre-visit value
  T child_arg;    // the child result of a node with exactly one child
  T* child_args;  // &child_arg, an owned array for two or more children, or null for none
};

template <typename T>
class Regexp::Walker {
 public:
  // The budget of Walk.
  static constexpr int kDefaultMaxVisits = 1000000;

  Walker() = default;
  virtual ~Walker();

  // Called before the children; setting *stop makes the returned value the node's result and
  // skips its children and PostVisit. The default returns the parent argument.
  virtual T PreVisit(Regexp* re, T parent_arg, bool* stop);
  // Called after the children with their results. The default returns the pre-visit value.
  virtual T PostVisit(Regexp* re, T parent_arg, T pre_arg, T* child_args, int nchild_args);
  // The result of a child that is the same node as its left neighbour. The default returns arg.
  virtual T Copy(T arg);
  // The result of a node visited after the budget ran out.
  virtual T ShortVisit(Regexp* re, T parent_arg) = 0;

  // Walks with the standard budget of 1,000,000 visits and the copy shortcut on.
  T Walk(Regexp* re, T top_arg);
  // Walks with the given budget and the copy shortcut off, for walks whose cost must track the
  // size of the expanded tree.
  T WalkExponential(Regexp* re, T top_arg, int max_visits);

  // Whether the last walk ran out of its budget.
  bool stopped_early() const { return stopped_early_; }

  // Empties the stack, logging when anything was left on it.
  void Reset();

 private:
  T WalkInternal(Regexp* re, T top_arg, bool use_copy);

  std::deque<WalkState<T>> stack_;
  bool stopped_early_ = false;
  int max_visits_ = kDefaultMaxVisits;

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
};

template <typename T>
T Regexp::Walker<T>::PreVisit(Regexp*, T parent_arg, bool*) {
  return parent_arg;
}

template <typename T>
T Regexp::Walker<T>::PostVisit(Regexp*, T, T pre_arg, T*, int) {
  return pre_arg;
}

template <typename T>
T Regexp::Walker<T>::Copy(T arg) {
  return arg;
}

template <typename T>
Regexp::Walker<T>::~Walker() {
  Reset();
}

template <typename T>
void Regexp::Walker<T>::Reset() {
  if (stack_.empty()) return;
  LOG(ERROR) << "Stack not empty.";
  while (!stack_.empty()) {
    WalkState<T>& s = stack_.back();
    if (s.re->nsub() > 1) delete[] s.child_args;
    stack_.pop_back();
  }
}

template <typename T>
T Regexp::Walker<T>::Walk(Regexp* re, T top_arg) {
  max_visits_ = kDefaultMaxVisits;
  return WalkInternal(re, top_arg, true);
}

template <typename T>
T Regexp::Walker<T>::WalkExponential(Regexp* re, T top_arg, int max_visits) {
  max_visits_ = max_visits;
  return WalkInternal(re, top_arg, false);
}

template <typename T>
T Regexp::Walker<T>::WalkInternal(Regexp* re, T top_arg, bool use_copy) {
  Reset();
  stopped_early_ = false;
  if (re == nullptr) {
    LOG(ERROR) << "Walk NULL";
    return top_arg;
  }

  stack_.push_back(WalkState<T>(re, top_arg));
  for (;;) {
    WalkState<T>* s = &stack_.back();
    Regexp* node = s->re;
    T t{};
    if (s->n == -1) {
      if (--max_visits_ < 0) {
        stopped_early_ = true;
        t = ShortVisit(node, s->parent_arg);
      } else {
        bool stop = false;
        s->pre_arg = PreVisit(node, s->parent_arg, &stop);
        if (stop) {
          t = s->pre_arg;
        } else {
          s->n = 0;
          s->child_args = nullptr;
          if (node->nsub() == 1) s->child_args = &s->child_arg;
          if (node->nsub() > 1) s->child_args = new T[node->nsub()];
          continue;
        }
      }
    } else if (s->n < node->nsub()) {
      Regexp** sub = node->sub();
      if (use_copy && s->n > 0 && sub[s->n - 1] == sub[s->n]) {
        s->child_args[s->n] = Copy(s->child_args[s->n - 1]);
        s->n++;
      } else {
        stack_.push_back(WalkState<T>(sub[s->n], s->pre_arg));
      }
      continue;
    } else {
      t = PostVisit(node, s->parent_arg, s->pre_arg, s->child_args, s->n);
      if (node->nsub() > 1) delete[] s->child_args;
    }

    // Hand the result to the parent.
    stack_.pop_back();
    if (stack_.empty()) return t;
    WalkState<T>* parent = &stack_.back();
    parent->child_args[parent->n] = t;
    parent->n++;
  }
}

}  // namespace rex

#endif  // REX_WALKER_H_
