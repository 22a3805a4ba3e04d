/*
 * Checks the counted token references and the lookahead buffer that stores them. The buffer tests
 * drive a scripted stream whose call count shows how far the buffer has read and whose live count
 * shows when the last references let go. Each buffer test attaches a local exception cell through
 * the buffer and detaches it again at the end, because the stream is declared before the cell and
 * outlives it.
 */
#include "llk/token_buffer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "llk/exception_slot.h"
#include "llk/ref_count.h"
#include "llk/test_token_stream.h"
#include "llk/token.h"
#include "testing/test.h"

namespace llk {
namespace {

using testing_internal::ScriptedTokenStream;

constexpr int kA = 37;
constexpr int kPlusToken = 59;
constexpr int kB = 38;

TEST_CASE("RefCount shares one record and leaves permanent records uncounted") {
  int live = 0;
  {
    RefCount<Token> a(new testing_internal::CountedToken(kA, "a", &live));
    RefCount<Token> b = a;
    EXPECT_EQ(a.count(), 2u);
    RefCount<Token>& same = b;
    b = same;  // self-assignment changes nothing
    EXPECT_EQ(a.count(), 2u);
    // Overwriting a handle gives up its share: the count falls from 2 to 1, and the token lives on
    // for `a`.
    b = RefCount<Token>();
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);

  RefCount<Token> eof = Token::eofToken;
  RefCount<Token> copy(eof);
  // Copying and then overwriting a handle would move an ordinary count up and down; a permanent
  // record must still read kPermanent afterwards.
  copy = Token::badToken;
  EXPECT_EQ(eof.count(), RefCount<Token>::kPermanent);
  EXPECT_EQ(Token::eofToken.count(), RefCount<Token>::kPermanent);
  EXPECT_EQ(eof->getType(), kEofTokenType);
  EXPECT_FALSE(static_cast<bool>(nullToken));
}

TEST_CASE("RefCount::Make shares its joint record and destroys the object once, with the last") {
  int live = 0;
  {
    RefCount<Token> a = RefCount<Token>::Make<testing_internal::CountedToken>(kA, "a", &live);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(a->getType(), kA);
    RefCount<Token> b = a;
    EXPECT_EQ(b.get(), a.get());
    EXPECT_EQ(a.count(), 2u);
    // The handle that made the record goes first, and the token must survive for `b`. The move
    // below then passes that single count on instead of raising it to 2.
    a = RefCount<Token>();
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(live, 1);
    RefCount<Token> moved = std::move(b);
    EXPECT_EQ(moved.count(), 1u);
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
  // The scanners' default factory makes its tokens this way.
  RefCount<Token> token = CommonToken::factory();
  token->setText("t");
  EXPECT_EQ(token->getText(), "t");
  EXPECT_EQ(token.count(), 1u);
}

TEST_CASE("TokenBuffer looks ahead, consumes and rewinds to a mark") {
  ScriptedTokenStream stream({{kA, "a"}, {kPlusToken, "+"}, {kB, "b"}});
  LLkException* cell = nullptr;
  {
    TokenBuffer buffer(stream);
    buffer.SetExceptionSlot(&cell);
    EXPECT(stream.GetExceptionSlot() == &cell);
    EXPECT_EQ(buffer.LA(1), kA);
    EXPECT_EQ(stream.calls(), 1);  // reads only as far as asked
    buffer.consume();
    EXPECT_EQ(buffer.LA(1), kPlusToken);
    EXPECT_EQ(buffer.LA(2), kB);
    EXPECT_EQ(buffer.LT(2)->getText(), "b");

    const int m = buffer.mark();
    buffer.consume();
    buffer.consume();
    // The two consumes passed "+" and "b", so this is the fourth call to the stream: three
    // scripted tokens, then end of input.
    EXPECT_EQ(buffer.LA(1), kEofTokenType);
    buffer.rewind(m);
    EXPECT_EQ(buffer.LA(1), kPlusToken);
    EXPECT_EQ(buffer.LT(1)->getText(), "+");
    EXPECT_EQ(stream.calls(), 4);  // nothing was read twice
    // Counted from "+", the fifth token lies two beyond the end of input already queued, so this
    // reads further. The call count is therefore checked before it.
    EXPECT_EQ(buffer.LA(5), kEofTokenType);
    buffer.SetExceptionSlot(nullptr);
  }
  EXPECT_EQ(stream.live(), 0);  // the buffer released every queued token
}

TEST_CASE("TokenBuffer answers end of input while the stream's failure is pending") {
  ScriptedTokenStream stream({{kA, "a"}, {kPlusToken, "+"}}, /*fail_at_call=*/2);
  LLkException* cell = nullptr;
  TokenBuffer buffer(stream);
  buffer.SetExceptionSlot(&cell);
  // The first call queues "a" and the second fails, so the fill returns without appending and the
  // whole question is answered with end of input.
  EXPECT_EQ(buffer.LA(2), kEofTokenType);
  REQUIRE(cell != nullptr);
  EXPECT_EQ(cell->getMessage(), "stream failed");
  EXPECT(buffer.LT(2).count() == RefCount<Token>::kPermanent);
  EXPECT_EQ(buffer.LT(2)->getText(), "<no text>");
  EXPECT_EQ(buffer.LA(1), kEofTokenType);  // queued, yet hidden while the failure is pending
  // Still 2: the lookups above found the exception pending and returned before reaching the
  // stream.
  EXPECT_EQ(stream.calls(), 2);

  buffer.ClearException();  // the next fill asks the stream again
  EXPECT_EQ(buffer.LA(1), kA);
  EXPECT_EQ(buffer.LT(2)->getText(), "+");  // the failed call made no token; the script goes on
  EXPECT_EQ(stream.calls(), 3);
  buffer.SetExceptionSlot(nullptr);
}

TEST_CASE("TokenBuffer drops its dead prefix after 5000 tokens and keeps its lookahead right") {
  constexpr int kTokens = 12000;
  std::vector<std::pair<int, std::string>> script;
  // Each type encodes the token's index, so a lookahead shifted by an erase shows up as a wrong
  // type.
  for (int i = 0; i < kTokens; ++i) script.push_back({kMinUserTokenType + i, ""});
  ScriptedTokenStream stream(script);
  LLkException* cell = nullptr;
  TokenBuffer buffer(stream);
  buffer.SetExceptionSlot(&cell);
  size_t most_held = 0;
  bool dropped = false;
  // Stopping two short makes the last LA(3), at i = 11997, ask for index 11999, the final scripted
  // token. That gives exactly 12000 calls and no read of end of input.
  for (int i = 0; i < kTokens - 2; ++i) {
    REQUIRE_EQ(buffer.LA(1), kMinUserTokenType + i);
    REQUIRE_EQ(buffer.LA(3), kMinUserTokenType + i + 2);
    // Consuming only marks tokens, so a smaller count means that a bulk erase took place.
    if (buffer.heldTokens() < most_held) dropped = true;
    most_held = std::max(most_held, buffer.heldTokens());
    buffer.consume();
  }
  EXPECT(dropped);
  // At most 5000 dead tokens plus the three that LA(3) needs.
  EXPECT_LE(most_held, 5003u);
  EXPECT_EQ(stream.calls(), kTokens);
  buffer.SetExceptionSlot(nullptr);
}

}  // namespace
}  // namespace llk
