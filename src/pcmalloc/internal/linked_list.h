// An intrusive, circular, doubly linked list of records that derive from TList<T>::Elem. The list
// owns nothing: records are linked and unlinked in place, without allocation. Callers lock.
#ifndef PCMALLOC_INTERNAL_LINKED_LIST_H_
#define PCMALLOC_INTERNAL_LINKED_LIST_H_

#include <cstddef>

namespace pcmalloc {
namespace pcmalloc_internal {

template <typename T>
class TList {
 public:
  class Elem {
   private:
    friend class TList;
    Elem* next_ = nullptr;
    Elem* prev_ = nullptr;
  };

  TList() { head_.next_ = head_.prev_ = &head_; }
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  bool empty() const { return head_.next_ == &head_; }
  size_t length() const {
    size_t n = 0;
    for (const Elem* e = head_.next_; e != &head_; e = e->next_) ++n;
    return n;
  }

  // The first and last records, and a record's neighbours; null past either end.
  T* first() const { return Record(head_.next_); }
  T* last() const { return Record(head_.prev_); }
  T* next(const T* e) const { return Record(static_cast<const Elem*>(e)->next_); }
  T* prev(const T* e) const { return Record(static_cast<const Elem*>(e)->prev_); }

  void prepend(T* e) { Link(&head_, e); }
  void append(T* e) { Link(head_.prev_, e); }
  void InsertAfter(T* at, T* e) { Link(at, e); }
  void InsertBefore(T* at, T* e) { Link(static_cast<Elem*>(at)->prev_, e); }

  static void remove(T* e) {
    Elem* x = e;
    x->prev_->next_ = x->next_;
    x->next_->prev_ = x->prev_;
    x->next_ = x->prev_ = nullptr;
  }

 private:
  T* Record(const Elem* e) const {
    return e == &head_ ? nullptr : static_cast<T*>(const_cast<Elem*>(e));
  }
  static void Link(Elem* after, Elem* e) {
    e->prev_ = after;
    e->next_ = after->next_;
    after->next_->prev_ = e;
    after->next_ = e;
  }

  Elem head_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_LINKED_LIST_H_
