// The exception cell of a recogniser chain, and the root of the recognition exceptions.
//
// Nothing in the recognition runtime throws. A failure is an exception object made on the heap and
// stored in one *exception cell*, a variable of type `LLkException*` owned by the parser of the
// compilation. The code that detects a failure stores it and returns normally; every caller tests
// `ActiveException` after each call that can fail and returns at once while it is set.
//
// Invariants of a cell: it is null or holds exactly one pending exception, which it owns; whoever
// replaces or clears the pending exception destroys it, so a cell never holds two exceptions and
// never leaks one. A cell outlives every object attached to it.
//
// Kinds are tested without the language's run-time type information: every exception class has a
// kind id `s_typeId` (only its address matters), answers `IsKindOf` for its own id and its bases',
// and has a static `DynamicCast`.
//
// Not thread-safe: a cell and everything attached to it belong to one compilation on one thread.
#ifndef LLK_EXCEPTION_SLOT_H_
#define LLK_EXCEPTION_SLOT_H_

#include <string>

namespace llk {

class LLkException {
 public:
  explicit LLkException(const std::string& text) : message(text) {}
  LLkException(const LLkException&) = default;
  LLkException& operator=(const LLkException&) = default;
  virtual ~LLkException();

  // Both return the text given at construction; subclasses make their own texts.
  virtual std::string toString() const;
  virtual std::string getMessage() const;
  virtual bool IsKindOf(const void* kind) const;

  static LLkException* DynamicCast(LLkException* e);
  static const char s_typeId;

 protected:
  std::string message;
};

// `e` as a `T*` when it is not null and of kind T (or of a kind derived from it); otherwise null.
template <class T>
T* KindCast(LLkException* e) {
  return e != nullptr && e->IsKindOf(&T::s_typeId) ? static_cast<T*>(e) : nullptr;
}

// Base of every object that can report a failure: it points at the cell it is attached to, or at
// nothing while detached.
class ExceptionSlot {
 public:
  ExceptionSlot() = default;
  ExceptionSlot(const ExceptionSlot&) = delete;
  ExceptionSlot& operator=(const ExceptionSlot&) = delete;
  // Destroys the pending exception of the attached cell, if any.
  virtual ~ExceptionSlot();

  // Destroys the exception pending in the currently attached cell, then attaches `cell` (null
  // detaches). Overrides do this for themselves first and then pass `cell` down their chain.
  virtual void SetExceptionSlot(LLkException** cell);
  virtual LLkException** GetExceptionSlot() const;

  // Takes ownership of `e`: replaces (and destroys) the pending exception, or destroys `e` at
  // once while detached.
  void SetException(LLkException* e);
  // The pending exception or null. The object must be attached. Inline: every lookahead and every
  // rule step asks.
  LLkException* ActiveException() const {
    if (slot == nullptr) [[unlikely]] CheckAttached();
    return *slot;
  }
  // Destroys the pending exception and empties the cell; nothing while detached.
  void ClearException();

 private:
  // Dies: reading the cell of a detached recogniser is a broken invariant.
  [[gnu::cold, gnu::noinline]] void CheckAttached() const;

  LLkException** slot = nullptr;
};

}  // namespace llk

#endif  // LLK_EXCEPTION_SLOT_H_
