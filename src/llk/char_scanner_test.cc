/*
 * Exercises the character layer of the lexer runtime: lookahead, matching, guessing, tab stops,
 * literals, reports and the buffers that queue characters. A TestScanner over a string is driven
 * by hand and its state read back through LA, getText and getColumn; nextToken is a stub, so no
 * generated rule takes part. Each scanner has its own cell, and since nothing is thrown a failure
 * shows only in ActiveException after the call. The buffer cases also drive CharBuffer and
 * TextBuffer directly, and the report case runs in a child process so that its output can be
 * compared.
 */
#include "llk/char_scanner.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "llk/bit_set.h"
#include "llk/exception_slot.h"
#include "llk/input_buffer.h"
#include "llk/recognition_exceptions.h"
#include "llk/token.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace llk {
namespace {

// A scanner over a string, attached to its own cell, with a small literals table.
class TestScanner : public CharScanner {
 public:
  explicit TestScanner(const std::string& input, bool case_sensitive = true,
                       bool case_sensitive_literals = true)
      : CharScanner(new CharBuffer(in_), case_sensitive),
        in_(input),
        case_sensitive_literals_(case_sensitive_literals) {
    // Filled in the body because the map's order depends on getCaseSensitiveLiterals, and
    // case_sensitive_literals_ has its value only by now.
    literals["null"] = 15;
    literals["nul"] = 20;
    SetExceptionSlot(&cell_);
  }
  // Detaching here destroys a pending exception while cell_ still exists; the base destructor
  // clears through its pointer too and would otherwise reach a member that is already gone.
  ~TestScanner() override { SetExceptionSlot(nullptr); }

  RefCount<Token> nextToken() override { return nullToken; }
  bool getCaseSensitiveLiterals() const override { return case_sensitive_literals_; }
  int guessLevel() const { return inputState->guessLevel; }
  void setGuessLevel(int level) { inputState->guessLevel = level; }

 private:
  std::istringstream in_;  // constructed after the base, read only once scanning starts
  bool case_sensitive_literals_;
  LLkException* cell_ = nullptr;
};

BitSet Set01() {
  // Each word carries 32 members, so '0' (48) is bit 16 and '1' (49) bit 17 of the second word,
  // which covers 32 to 63.
  const uint64_t words[] = {0, (1u << ('0' - 32)) | (1u << ('1' - 32))};
  return BitSet(words, 2);
}

TEST_CASE("Lookahead past the end reads -1 at every depth, again and again") {
  TestScanner s("ab");
  EXPECT_EQ(s.LA(1), 'a');
  EXPECT_EQ(s.LA(3), -1);
  EXPECT_EQ(s.LA(2), 'b');
  EXPECT_EQ(s.LA(3), -1);
  EXPECT_EQ(s.LA(4), -1);
  s.consume();
  s.consume();
  EXPECT_EQ(s.LA(1), -1);
  EXPECT_EQ(s.LA(2), -1);
}

TEST_CASE("A failed match records the offending character's mismatch and consumes nothing") {
  const BitSet set01 = Set01();
  struct Case {
    const char* input;
    std::function<void(CharScanner&)> op;
    int kind;
    int found;
    int column;
    const char* message;
    const char* text_after;  // what the steps before the failure consumed
  };
  // In "ay" the 'a' matches and moves the column to 2, so the mismatch is reported there. The byte
  // \xC8 has to come out as 200, which a sign-extended char (-56) would not.
  const Case cases[] = {
      {"", [](CharScanner& s) { s.match('x'); }, kMismatchToken, -1, 1,
       "expecting ''x'', found 'EOF'", ""},
      {"ay", [](CharScanner& s) { s.match(std::string("ab")); }, kMismatchToken, 'y', 2,
       "expecting ''b'', found ''y''", "a"},
      {"a", [](CharScanner& s) { s.matchNot('a'); }, kMismatchNotToken, 'a', 1,
       "expecting anything but ''a''; got it anyway", ""},
      {"", [](CharScanner& s) { s.matchRange('0', '9'); }, kMismatchRange, -1, 1,
       "expecting token in range: ''0''..''9'', found 'EOF'", ""},
      {"\xC8", [](CharScanner& s) { s.matchRange('0', '9'); }, kMismatchRange, 200, 1,
       "expecting token in range: ''0''..''9'', found '0xC8'", ""},
      {"1z",
       [&](CharScanner& s) {
         s.match(set01);
         s.match(set01);
       },
       kMismatchSet, 'z', 2, "expecting one of ( ''0'' ''1''), found ''z''", "1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    TestScanner s(c.input);
    // Read before the operation: the first character after the part that will be consumed, such as
    // 'y' at depth 2 for "ay". Seeing it again at LA(1) shows that the failing step took nothing.
    const int remaining = s.LA(static_cast<int>(std::string(c.text_after).size()) + 1);
    c.op(s);
    auto* e = MismatchedCharException::DynamicCast(s.ActiveException());
    REQUIRE(e != nullptr);
    EXPECT_EQ(e->getMismatchKind(), c.kind);
    EXPECT_EQ(e->getFound(), c.found);
    EXPECT_EQ(e->getColumn(), c.column);
    EXPECT_EQ(e->getLine(), 1);
    EXPECT_EQ(e->getMessage(), c.message);
    EXPECT_EQ(s.getText(), c.text_after);
    EXPECT_EQ(s.LA(1), remaining);
  }
}

TEST_CASE("Matches that hold consume and append") {
  TestScanner s("a1b-xyz");
  s.match('a');
  s.match(Set01());
  s.matchNot('q');
  s.matchRange('-', '-');
  s.match(std::string("xy"));
  EXPECT(s.ActiveException() == nullptr);
  EXPECT_EQ(s.getText(), "a1b-xy");
  EXPECT_EQ(s.getColumn(), 7);
  s.consumeUntil('q');  // stops at the end
  EXPECT_EQ(s.LA(1), -1);
  EXPECT_EQ(s.getText(), "a1b-xyz");
}

TEST_CASE("While guessing, consumed characters stay queued and leave text and column alone") {
  TestScanner s("abcd");
  s.match('a');
  const int m = s.mark();
  s.setGuessLevel(s.guessLevel() + 1);
  s.match('b');
  s.match('c');
  EXPECT_EQ(s.LA(1), 'd');
  EXPECT_EQ(s.getText(), "a");
  EXPECT_EQ(s.getColumn(), 2);
  // Goes back to 'b' and also releases the mark, as the isMarked check at the end expects; the
  // real match then takes 'b' once.
  s.rewind(m);
  s.setGuessLevel(s.guessLevel() - 1);
  EXPECT_EQ(s.guessLevel(), 0);
  EXPECT_EQ(s.LA(1), 'b');
  s.match('b');
  EXPECT_EQ(s.getText(), "ab");
  EXPECT_EQ(s.getColumn(), 3);
  EXPECT_FALSE(s.getInputBuffer().isMarked());
}

TEST_CASE("A tab moves the column to the next stop of 8") {
  // Stops lie at 1, 9 and 17, so 8 moves by one column while 9, already on a stop, moves a full 8
  // to 17.
  const struct {
    int from;
    int to;
  } cases[] = {{1, 9}, {5, 9}, {8, 9}, {9, 17}, {16, 17}};
  for (const auto& c : cases) {
    TestScanner s("\t");
    s.setColumn(c.from);
    s.consume();
    EXPECT_EQ(s.getColumn(), c.to);
    EXPECT_EQ(s.getText(), "\t");
  }
}

TEST_CASE("A token starts where the text was last reset") {
  TestScanner s("abcd");
  s.consume();
  s.consume();
  s.consume();
  s.resetText();
  EXPECT_EQ(s.getText(), "");
  s.consume();
  // The token takes column 4, where resetText left the start, although consuming 'd' has moved the
  // scanner to column 5.
  const RefCount<Token> t = s.makeToken(37);
  EXPECT_EQ(t->getType(), 37);
  EXPECT_EQ(t->getColumn(), 4);
  EXPECT_EQ(t->getLine(), 1);
  s.newline();
  EXPECT_EQ(s.getLine(), 2);
  EXPECT_EQ(s.getColumn(), 1);
}

TEST_CASE("Initialising the input state starts over on a new stream") {
  TestScanner s("abc");
  s.match(std::string("ab"));
  std::istringstream next("xy");
  s.getInputState()->initialize(next, "second");
  EXPECT_EQ(s.getColumn(), 1);
  EXPECT_EQ(s.getFilename(), "second");
  EXPECT_EQ(s.LA(1), 'x');
  s.consume();
  s.getInputState()->reset();  // positions back to 1, the queue forgotten
  EXPECT_EQ(s.getColumn(), 1);
  // The reset does not rewind the stream: 'x' was already read from it and, as nothing deeper was
  // looked at, 'y' comes next.
  EXPECT_EQ(s.LA(1), 'y');
}

TEST_CASE("Without case sensitivity lookahead is folded while the text keeps the input's case") {
  TestScanner s("AbC", /*case_sensitive=*/false);
  EXPECT_EQ(s.LA(1), 'a');
  s.match('a');
  s.match('b');
  s.match('c');
  EXPECT(s.ActiveException() == nullptr);
  EXPECT_EQ(s.getText(), "AbC");
}

TEST_CASE("Literals compare as bytes, or ignoring case when the scanner says so") {
  // Compared as bytes, "Null" is no literal and the fallback 37 comes back; ignoring case, "NuL"
  // finds "nul" and gives 20.
  const struct {
    bool case_sensitive_literals;
    const char* text;
    int type;
  } cases[] = {{true, "null", 15},  {true, "Null", 37},  {true, "nul", 20},
               {true, "nulll", 37}, {false, "NULL", 15}, {false, "NuL", 20}};
  for (const auto& c : cases) {
    CAPTURE(c.text);
    TestScanner s("", true, c.case_sensitive_literals);
    EXPECT_EQ(s.testLiteralsTable(c.text, 37), c.type);
    s.setText(c.text);
    EXPECT_EQ(s.testLiteralsTable(37), c.type);
  }
}

TEST_CASE("The character queue drops its dead prefix after 5000 characters") {
  // Long enough to pass the 5000 limit twice, so a queue that dropped only once would break the
  // bound below.
  constexpr int kChars = 12000;
  std::string input;
  for (int i = 0; i < kChars; ++i) input += static_cast<char>('a' + i % 26);
  std::istringstream in(input);
  CharBuffer buffer(in);
  size_t most_held = 0;
  bool dropped = false;
  for (int i = 0; i < kChars; ++i) {
    REQUIRE_EQ(buffer.LA(1), 'a' + i % 26);
    REQUIRE_EQ(buffer.LA(2), i + 1 < kChars ? 'a' + (i + 1) % 26 : -1);
    if (buffer.heldChars() < most_held) dropped = true;
    most_held = std::max(most_held, buffer.heldChars());
    buffer.consume();
  }
  EXPECT(dropped);
  // Room for 5000 dead characters plus the two that LA(2) keeps queued.
  EXPECT_LE(most_held, 5002u);
  EXPECT_EQ(buffer.LA(1), -1);

  // Through a scanner, with a mark taken midway: nothing is dropped while it holds.
  TestScanner s(input);
  // 6000 passes one drop before the mark; the 5500 that follow would bring another if the mark did
  // not hold the queue.
  for (int i = 0; i < 6000; ++i) s.consume();
  const int m = s.mark();
  for (int i = 0; i < 5500; ++i) s.consume();
  EXPECT_EQ(s.LA(1), 'a' + 11500 % 26);
  s.rewind(m);
  EXPECT_EQ(s.LA(1), 'a' + 6000 % 26);
  // A rewind outside guessing moves only the input: the column still counts the 11500 consumed
  // characters.
  EXPECT_EQ(s.getColumn(), 11501);
}

TEST_CASE("A text buffer reads what a character buffer reads from a stream of the text") {
  // The explicit length keeps the zero byte inside the text, and \xff must read as 255, distinct
  // from the -1 at end of input.
  const std::string texts[] = {"", "a", std::string("x\0y", 3), "\xff\x80\x01 end", "(a)(b)c"};
  for (const std::string& text : texts) {
    CAPTURE(text);
    std::istringstream in(text);
    CharBuffer stream_buffer(in);
    TextBuffer text_buffer(text);
    // Lookahead at several depths, a mark, a rewind and reads past the end.
    for (int step = 0; step < static_cast<int>(text.size()) + 3; ++step) {
      for (int depth = 1; depth <= 3; ++depth) {
        REQUIRE_EQ(text_buffer.LA(depth), stream_buffer.LA(depth));
      }
      if (step == 1) {
        const int text_mark = text_buffer.mark();
        const int stream_mark = stream_buffer.mark();
        text_buffer.consume();
        stream_buffer.consume();
        REQUIRE_EQ(text_buffer.LA(1), stream_buffer.LA(1));
        text_buffer.rewind(text_mark);
        stream_buffer.rewind(stream_mark);
      }
      text_buffer.consume();
      stream_buffer.consume();
    }
    EXPECT_EQ(text_buffer.LA(1), -1);
    EXPECT_EQ(text_buffer.getChar(), -1);
  }
}

TEST_CASE("Scanner reports write to standard error (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    TestScanner s("");
    s.reportError("plain");
    s.reportWarning("careful");
    s.setFilename("expr");
    s.reportError("named");
    s.reportWarning("named");
    // The prefix expr:1:3 comes from the exception; the scanner itself still stands at column 1.
    s.reportError(NoViableAltForCharException('#', "expr", 1, 3));
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.output,
            "error: plain\nwarning: careful\nexpr: error: named\nexpr: warning: named\n"
            "expr:1:3: unexpected char: '#'\n");
}

}  // namespace
}  // namespace llk
