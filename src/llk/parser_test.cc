/*
 * Drives a small concrete parser over scripted tokens and checks matching, resynchronising,
 * guessing, exception ownership and output. Each character of a script string becomes one token;
 * the tokens reach the parser through its token buffer, and the tests look at the lookahead and
 * the exception cell between moves. Because a pending exception hides the real tokens behind end
 * of input, a test has to clear it before it can check the position again. The last test runs in a
 * child process, since it redirects standard output.
 */
#include "llk/parser.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"
#include "llk/test_token_stream.h"
#include "llk/token.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace llk {
namespace {

using testing_internal::ScriptedTokenStream;

constexpr int kIdentifier = 37;
constexpr int kLparen = 38;
constexpr int kRparen = 39;
constexpr int kComma = 45;
constexpr int kAdd = 59;
// Size of the name table. The token types above must stay below it, because the constructor uses
// them as indexes.
constexpr int kNumTokens = 73;

class TestParser : public LLkParser {
 public:
  // The gaps are filled with "?" so that no entry is left uninitialised. kAdd keeps "?", as no
  // expected message names it.
  explicit TestParser(TokenStream& stream) : LLkParser(stream, 2) {
    for (int i = 0; i < kNumTokens; ++i) names_[i] = "?";
    names_[1] = "EOF";
    names_[kIdentifier] = "Identifier";
    names_[kLparen] = "LPAREN";
    names_[kRparen] = "RPAREN";
    names_[kComma] = "COMMA";
  }
  const char* getTokenName(int t) const override { return t < kNumTokens ? names_[t] : nullptr; }
  const char* const* getTokenNames() const override { return names_; }
  int getNumTokens() const override { return kNumTokens; }
  int guessLevel() const { return inputState->guessLevel; }
  void setGuessLevel(int level) { inputState->guessLevel = level; }

 private:
  const char* names_[kNumTokens];
};

// Counts live instances so a test sees which exceptions were destroyed.
class CountedRecognitionException : public RecognitionException {
 public:
  explicit CountedRecognitionException(int* live) : RecognitionException("counted", "", 1, 1), live_(live) {
    ++*live_;
  }
  ~CountedRecognitionException() override { --*live_; }

 private:
  int* live_;
};

// Turns "a)" into {37, "a"} and {39, ")"}. A character outside the four punctuation cases becomes
// an identifier, a space included. No end token is added: the tests meet end of input once the
// script runs out.
std::vector<std::pair<int, std::string>> Script(const std::string& words) {
  std::vector<std::pair<int, std::string>> script;
  for (char c : words) {
    switch (c) {
      case '(':
        script.push_back({kLparen, "("});
        break;
      case ')':
        script.push_back({kRparen, ")"});
        break;
      case ',':
        script.push_back({kComma, ","});
        break;
      case '+':
        script.push_back({kAdd, "+"});
        break;
      default:
        script.push_back({kIdentifier, std::string(1, c)});
        break;
    }
  }
  return script;
}

TEST_CASE("match consumes the expected token and records a mismatch otherwise") {
  ScriptedTokenStream stream(Script(")x"));
  TestParser p(stream);
  p.match(kRparen);
  EXPECT(p.ActiveException() == nullptr);
  EXPECT_EQ(p.LA(1), kIdentifier);

  p.match(kRparen);
  auto* e = MismatchedTokenException::DynamicCast(p.ActiveException());
  REQUIRE(e != nullptr);
  EXPECT_EQ(e->getMessage(), "expecting RPAREN, found 'x'");
  // The x is the second token of the script, hence column 2.
  EXPECT_EQ(e->getColumn(), 2);
  // While it is pending the buffer answers end of input, so another match replaces it.
  EXPECT_EQ(p.LA(1), kEofTokenType);
  EXPECT_EQ(p.LA(2), kEofTokenType);
  p.match(kComma);
  REQUIRE(p.ActiveException() != nullptr);
  EXPECT_EQ(p.ActiveException()->getMessage(), "expecting COMMA, found '<no text>'");
  p.ClearException();

  // Each array element carries 32 members although it is 64 bits wide: types 39 and 45 are bits 7
  // and 13 of element 1, and type 1 is bit 1 of element 0.
  const uint64_t words[] = {(1u << 1), (1u << (kRparen - 32)) | (1u << (kComma - 32))};
  const BitSet set(words, 2);
  p.match(set);  // LA(1) is x again: the failed matches consumed nothing
  REQUIRE(p.ActiveException() != nullptr);
  EXPECT_EQ(p.ActiveException()->getMessage(), "expecting one of ( EOF RPAREN COMMA), found 'x'");
  p.ClearException();
  p.matchNot(kIdentifier);
  REQUIRE(p.ActiveException() != nullptr);
  EXPECT_EQ(p.ActiveException()->getMessage(), "expecting anything but Identifier; got it anyway");
  p.ClearException();
  // The x is not a comma, so it is consumed, and the two-token script is used up.
  p.matchNot(kComma);
  EXPECT(p.ActiveException() == nullptr);
  EXPECT_EQ(p.LA(1), kEofTokenType);
}

TEST_CASE("consumeUntil stops at its target or at end of input") {
  ScriptedTokenStream stream(Script("ab,c)d"));
  TestParser p(stream);
  p.consumeUntil(kComma);
  EXPECT_EQ(p.LA(1), kComma);
  const uint64_t words[] = {0, (1u << (kRparen - 32))};
  // Passes the comma and the c, then stops in front of the closing parenthesis.
  p.consumeUntil(BitSet(words, 2));
  EXPECT_EQ(p.LA(1), kRparen);
  p.consumeUntil(BitSet(words, 2));  // already there
  EXPECT_EQ(p.LA(1), kRparen);
  const uint64_t none[] = {0, 0};
  p.consumeUntil(BitSet(none, 2));  // no member ahead: end of input stops it
  EXPECT_EQ(p.LA(1), kEofTokenType);
  EXPECT(p.ActiveException() == nullptr);
}

TEST_CASE("A failed guess leaves no exception and restores the position and guess level") {
  ScriptedTokenStream stream(Script("(a)+b"));
  TestParser p(stream);
  p.match(kLparen);
  // Outer guess: 'a ) +' succeeds; an inner guess inside it fails on '+'.
  const int outer = p.mark();
  p.setGuessLevel(p.guessLevel() + 1);
  p.match(kIdentifier);
  p.match(kRparen);
  {
    // Taken two tokens after the outer mark, so rewinding to it comes back to '+' and not to a.
    // Marks are given back in reverse order, the inner one first.
    const int inner = p.mark();
    p.setGuessLevel(p.guessLevel() + 1);
    EXPECT_EQ(p.guessLevel(), 2);
    p.match(kIdentifier);  // '+' is no identifier
    REQUIRE(p.ActiveException() != nullptr);
    // Must come before the lookahead check below: with the exception pending, LA(1) would be end
    // of input and not kAdd.
    p.ClearException();
    p.rewind(inner);
    p.setGuessLevel(p.guessLevel() - 1);
    EXPECT_EQ(p.LA(1), kAdd);
  }
  EXPECT(p.ActiveException() == nullptr);
  p.rewind(outer);
  p.setGuessLevel(p.guessLevel() - 1);
  EXPECT_EQ(p.guessLevel(), 0);
  EXPECT_EQ(p.LA(1), kIdentifier);
  EXPECT_EQ(p.LT(1)->getText(), "a");
  EXPECT_EQ(p.LT(2)->getText(), ")");
  p.match(kIdentifier);
  p.match(kRparen);
  p.match(kAdd);
  EXPECT_EQ(p.LT(1)->getText(), "b");
  EXPECT_EQ(stream.calls(), 5);  // every token read once
}

TEST_CASE("Destroying the parser destroys its pending exception and its tokens, not the stream") {
  int live = 0;
  ScriptedTokenStream stream(Script("abc"));
  {
    TestParser p(stream);
    EXPECT(stream.GetExceptionSlot() != nullptr);
    // Asking for the second token reads two from the stream, and both stay queued in the parser's
    // buffer.
    EXPECT_EQ(p.LA(2), kIdentifier);
    EXPECT_EQ(stream.live(), 2);
    p.SetException(new CountedRecognitionException(&live));
  }
  EXPECT_EQ(live, 0);
  EXPECT_EQ(stream.live(), 0);
  EXPECT(stream.GetExceptionSlot() == nullptr);
  stream.SetException(new CountedRecognitionException(&live));  // detached: dropped at once
  EXPECT_EQ(live, 0);
}

TEST_CASE("Attaching the chain to a new cell destroys the old cell's pending exception") {
  int live = 0;
  ScriptedTokenStream stream(Script("a"));
  LLkException* other = nullptr;
  {
    TestParser p(stream);
    p.SetException(new CountedRecognitionException(&live));
    // Moves parser, input state, token buffer and stream in one call; what was pending in the
    // parser's own cell is not taken along.
    p.SetExceptionSlot(&other);
    EXPECT_EQ(live, 0);
    EXPECT(stream.GetExceptionSlot() == &other);
    EXPECT(p.getInputState()->GetExceptionSlot() == &other);
    stream.SetException(new CountedRecognitionException(&live));
    EXPECT(p.ActiveException() == other);
    EXPECT_EQ(p.LA(1), kEofTokenType);  // the stream's failure is seen through the new cell
  }
  // The parser's destructor detached the chain, and that cleared the outside cell, which held the
  // exception set through the stream.
  EXPECT_EQ(live, 0);
  EXPECT(other == nullptr);
}

TEST_CASE("Parser reports go to standard error and traces to standard output (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    // Points standard output at standard error, so that reports and traces land in one text that
    // can be compared whole.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    ScriptedTokenStream stream(Script("a+"));
    TestParser p(stream);
    p.reportError("plain");
    p.reportWarning("careful");
    p.setFilename("expr");
    p.reportError("named");
    p.reportError(NoViableAltException(p.LT(1), "expr"));
    p.traceIn("rule");
    p.setGuessLevel(1);
    p.traceOut("rule");
    // Trace lines can still sit in the standard output buffer; the reports flush standard error
    // themselves.
    std::fflush(stdout);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.output,
            "error: plain\nwarning: careful\nexpr: error: named\n"
            "expr:1:1: unexpected token: a\n"
            " > rule; LA(1)==a, LA(2)==+\n"
            " < rule; [guessing]LA(1)==a, LA(2)==+\n");
}

}  // namespace
}  // namespace llk
