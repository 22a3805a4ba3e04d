/*
 * Checks how an ExceptionSlot owns the exceptions put into the cell it points to, and how
 * exception kinds are told apart. The ownership tests pass counting exceptions through slots and
 * compare a live count as they go, so a leak leaves the count too high and a second destruction
 * pushes it too low. Several slots can share one cell, which is how a whole chain sees one pending
 * exception. The last test needs no slot: it runs a table of exceptions through a table of casts.
 */
#include "llk/exception_slot.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llk/recognition_exceptions.h"
#include "llk/token.h"
#include "testing/test.h"

namespace llk {
namespace {

// Counts the live instances, so a test sees which exceptions a cell destroyed.
class CountedException : public LLkException {
 public:
  CountedException(const std::string& text, int* live) : LLkException(text), live_(live) {
    ++*live_;
  }
  ~CountedException() override { --*live_; }

 private:
  // Must outlive the exception, because the destructor writes through it.
  int* live_;
};

TEST_CASE("A cell holds one exception: a newer one destroys the older, clearing destroys it") {
  int live = 0;
  LLkException* cell = nullptr;
  ExceptionSlot slot;
  slot.SetExceptionSlot(&cell);
  EXPECT(slot.GetExceptionSlot() == &cell);
  EXPECT(slot.ActiveException() == nullptr);

  slot.SetException(new CountedException("first", &live));
  // The count goes 1, 2 and back to 1: the new exception is built before SetException runs and
  // destroys the first.
  slot.SetException(new CountedException("second", &live));
  EXPECT_EQ(live, 1);
  REQUIRE(slot.ActiveException() != nullptr);
  EXPECT_EQ(slot.ActiveException()->getMessage(), "second");
  EXPECT(cell == slot.ActiveException());

  slot.ClearException();
  EXPECT_EQ(live, 0);
  EXPECT(cell == nullptr);
  slot.ClearException();  // empty: nothing happens

  slot.SetException(new CountedException("pending at destruction", &live));
  {
    ExceptionSlot other;
    other.SetExceptionSlot(&cell);  // a second member of the chain sees the same exception
    EXPECT_EQ(live, 1);
    EXPECT(other.ActiveException() == slot.ActiveException());
    // Replacing works from either slot, and the count ends at 1 again. When `other` leaves its
    // scope it clears the cell although `slot` still points there.
    other.SetException(new CountedException("held by other", &live));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);  // the destructor cleared the cell
  EXPECT(cell == nullptr);
  slot.SetExceptionSlot(nullptr);
}

TEST_CASE("A detached slot destroys what it is given and clears nothing") {
  int live = 0;
  ExceptionSlot slot;
  EXPECT(slot.GetExceptionSlot() == nullptr);
  // With no cell to hold it, the exception is destroyed inside the call, so the caller must not
  // keep the pointer.
  slot.SetException(new CountedException("dropped", &live));
  EXPECT_EQ(live, 0);
  slot.ClearException();
}

TEST_CASE("Re-attaching to another cell destroys the exception pending in the old one") {
  int live = 0;
  LLkException* first = nullptr;
  LLkException* second = nullptr;
  ExceptionSlot slot;
  slot.SetExceptionSlot(&first);
  slot.SetException(new CountedException("old", &live));
  // Moving to `second` empties `first` on the way out; the pending exception is not carried over.
  slot.SetExceptionSlot(&second);
  EXPECT_EQ(live, 0);
  EXPECT(first == nullptr);
  EXPECT(slot.ActiveException() == nullptr);
  slot.SetExceptionSlot(nullptr);
}

TEST_CASE("DynamicCast answers by kind without run-time type information") {
  // Each exception and the kinds it is, among the kinds below, in this order.
  const std::vector<std::pair<std::string, LLkException* (*)(LLkException*)>> casts = {
      {"LLkException", [](LLkException* e) { return LLkException::DynamicCast(e); }},
      {"RecognitionException",
       [](LLkException* e) -> LLkException* { return RecognitionException::DynamicCast(e); }},
      {"MismatchedTokenException",
       [](LLkException* e) -> LLkException* { return MismatchedTokenException::DynamicCast(e); }},
      {"NoViableAltForCharException",
       [](LLkException* e) -> LLkException* {
         return NoViableAltForCharException::DynamicCast(e);
       }},
      {"TokenStreamException",
       [](LLkException* e) -> LLkException* { return TokenStreamException::DynamicCast(e); }},
      {"TokenStreamRecognitionException",
       [](LLkException* e) -> LLkException* {
         return TokenStreamRecognitionException::DynamicCast(e);
       }},
      {"TokenStreamIOException",
       [](LLkException* e) -> LLkException* { return TokenStreamIOException::DynamicCast(e); }},
      {"CharStreamException",
       [](LLkException* e) -> LLkException* { return CharStreamException::DynamicCast(e); }},
      {"CharStreamIOException",
       [](LLkException* e) -> LLkException* { return CharStreamIOException::DynamicCast(e); }},
  };
  // Wrapped by the TokenStreamRecognitionException below. The wrapper counts as a token stream
  // exception, not as a recognition exception: its row has y at positions 0, 4 and 5.
  const RecognitionException recognition("r", "", 1, 1);
  struct Case {
    std::unique_ptr<LLkException> e;
    std::string kinds;  // one letter per entry of `casts`: y it is of that kind, n it is not
  };
  // The loop indexes a row by position in `casts`, so a new kind needs one more letter in each
  // row. "yynynnnnn" has y at 0, 1 and 3: LLkException, RecognitionException and
  // NoViableAltForCharException itself.
  Case cases[] = {
      {std::make_unique<LLkException>("x"), "ynnnnnnnn"},
      {std::make_unique<RecognitionException>("x", "", 1, 1), "yynnnnnnn"},
      {std::make_unique<MismatchedTokenException>(), "yyynnnnnn"},
      {std::make_unique<NoViableAltForCharException>('#', "", 1, 1), "yynynnnnn"},
      {std::make_unique<TokenStreamException>("x"), "ynnnynnnn"},
      {std::make_unique<TokenStreamRecognitionException>(recognition), "ynnnyynnn"},
      {std::make_unique<TokenStreamIOException>("x"), "ynnnynynn"},
      {std::make_unique<CharStreamException>("x"), "ynnnnnnyn"},
      {std::make_unique<CharStreamIOException>("x"), "ynnnnnnyy"},
  };
  for (Case& c : cases) {
    for (size_t k = 0; k < casts.size(); ++k) {
      CAPTURE(c.kinds);
      CAPTURE(casts[k].first);
      LLkException* cast = casts[k].second(c.e.get());
      // A successful cast has to give back the very same address, not merely something non-null.
      EXPECT(cast == (c.kinds[k] == 'y' ? c.e.get() : nullptr));
      EXPECT(casts[k].second(nullptr) == nullptr);
    }
  }
}

}  // namespace
}  // namespace llk
