/*
 * Checks the exact wording of the texts that tokens and recognition exceptions produce. Most cases
 * sit in tables that build an exception in place and pair it with its expected text; a loop
 * compares getMessage, and selected entries also go through toString to check the position prefix.
 * Token mismatches take their position from the token, character mismatches from a scanner placed
 * at a fixed spot. The locale test changes process-wide state and puts it back before it ends.
 */
#include "llk/recognition_exceptions.h"

#include <cctype>
#include <clocale>
#include <sstream>
#include <string>

#include "llk/ast.h"
#include "llk/bit_set.h"
#include "llk/char_scanner.h"
#include "llk/common_ast.h"
#include "llk/input_buffer.h"
#include "llk/token.h"
#include "testing/test.h"

namespace llk {
namespace {

// Names 0..72 as the expression language has them where the texts below need them.
const char* const* Names() {
  // Static because the exceptions keep a pointer to a name table, so the array has to outlive this
  // call. Each call writes the same values again.
  static const char* names[73];
  for (int i = 0; i < 73; ++i) names[i] = "?";
  names[1] = "EOF";
  names[37] = "Identifier";
  names[38] = "LPAREN";
  names[39] = "RPAREN";
  return names;
}
constexpr int kNameCount = 73;

// A scanner positioned at a chosen column, for the character mismatch texts.
class PositionedScanner : public CharScanner {
 public:
  explicit PositionedScanner(std::istream& in) : CharScanner(new CharBuffer(in), true) {
    setColumn(4);
    setLine(2);
  }
  RefCount<Token> nextToken() override { return nullToken; }
  bool getCaseSensitiveLiterals() const override { return true; }
};

RefCount<Token> TokenOf(int type, const std::string& text, int line, int column) {
  RefCount<Token> t(new CommonToken(type, text));
  t->setLine(line);
  t->setColumn(column);
  return t;
}

TEST_CASE("Tokens print their text, type and position") {
  const RefCount<Token> common = TokenOf(37, "x", 1, 3);
  EXPECT_EQ(common->toString(), "[\"x\",<37>,line=1,column=3]");
  const RefCount<Token> plain(new Token(5));
  EXPECT_EQ(plain->toString(), "[\"<no text>\",<5>]");
  // The shared tokens are plain ones, so their text has no line or column part and their line
  // reads 0.
  EXPECT_EQ(Token::eofToken->toString(), "[\"<no text>\",<1>]");
  EXPECT_EQ(Token::eofToken->getLine(), 0);
  EXPECT_EQ(Token::badToken->getType(), 0);
}

TEST_CASE("charName names characters as the C locale would, whatever the process's locale") {
  const struct {
    int c;
    const char* name;
  } cases[] = {{-1, "EOF"},  {0, "0x00"},  {10, "0x0A"},  {31, "0x1F"},  {32, "' '"},
               {'a', "'a'"}, {126, "'~'"}, {127, "0x7F"}, {200, "0xC8"}, {255, "0xFF"}};
  // Passing null only queries the locale. The result is copied because later setlocale calls may
  // overwrite the string it points to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Latin-1 locales call most bytes above 127 printable; the names must not change under them.
  const char* locales[] = {"C", "de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE", "de_DE.UTF-8"};
  int latin1_tried = 0;
  for (const char* locale : locales) {
    // A null result means the locale is not installed; the current one stays in force and the name
    // is skipped.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    CAPTURE(locale);
    // Byte 200 is printable in Latin-1 but not in the C locale, so this counts the runs in which a
    // locale-dependent charName would give a different name.
    if (std::isprint(200)) ++latin1_tried;
    for (const auto& c : cases) {
      CAPTURE(c.c);
      EXPECT_EQ(charName(c.c), c.name);
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
  if (latin1_tried == 0) MESSAGE("no Latin-1 locale installed: charName checked in the C locale");
}

TEST_CASE("Token mismatch texts") {
  const RefCount<Token> x = TokenOf(37, "x", 1, 7);
  BitSet eof_or_rparen(64);
  {
    // Each array element supplies 32 bits: type 1 is bit 1 of the first, and type 39 is bit 39 -
    // 32 = 7 of the second.
    const uint64_t words[] = {(1u << 1), (1u << (39 - 32))};
    eof_or_rparen = BitSet(words, 2);
  }
  // Type 73 equals kNameCount, one past the last name, so it prints as a number, as does -2. Type
  // 0 lies inside the table, where its name is "?", yet it must give "<Set of tokens>".
  const struct {
    MismatchedTokenException e;
    const char* message;
  } cases[] = {
      {{Names(), kNameCount, x, 39, false, ""}, "expecting RPAREN, found 'x'"},
      {{Names(), kNameCount, x, 37, true, ""}, "expecting anything but Identifier; got it anyway"},
      {{Names(), kNameCount, x, 73, false, ""}, "expecting <73>, found 'x'"},
      {{Names(), kNameCount, x, 0, false, ""}, "expecting <Set of tokens>, found 'x'"},
      {{Names(), kNameCount, x, -2, false, ""}, "expecting <-2>, found 'x'"},
      {{Names(), kNameCount, x, eof_or_rparen, false, ""},
       "expecting one of ( EOF RPAREN), found 'x'"},
      {{Names(), kNameCount, x, eof_or_rparen, true, ""},
       "expecting NOT one of ( EOF RPAREN), found 'x'"},
      {{Names(), kNameCount, Token::eofToken, 39, false, ""},
       "expecting RPAREN, found '<no text>'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.getMessage(), c.message);
  }
  EXPECT_EQ(cases[0].e.toString(), "line 1:7: expecting RPAREN, found 'x'");
  EXPECT_EQ(cases[7].e.toString(), "line 0:0: expecting RPAREN, found '<no text>'");

  const MismatchedTokenException any_node;
  EXPECT_EQ(any_node.getMessage(), "Mismatched Token: expecting any AST node");
  EXPECT_EQ(any_node.toString(), "<AST>: Mismatched Token: expecting any AST node");
}

TEST_CASE("Character mismatch texts carry the scanner's position") {
  std::istringstream in("");
  PositionedScanner scanner(in);
  // Set before the table is built, since the exceptions record their position when constructed.
  scanner.setFilename("expr");
  const uint64_t words[] = {0, (1u << ('0' - 32)) | (1u << ('1' - 32))};
  const BitSet digits(words, 2);
  // charName already puts apostrophes around a printable character and the message adds its own
  // pair, hence ''*''. EOF and 0xC8 come without quotes and show only the message's pair.
  const struct {
    MismatchedCharException e;
    const char* message;
  } cases[] = {
      {{'b', '\'', false, &scanner}, "expecting ''''', found ''b''"},
      {{-1, '*', false, &scanner}, "expecting ''*'', found 'EOF'"},
      {{'c', 'c', true, &scanner}, "expecting anything but ''c''; got it anyway"},
      {{'z', 'a', 'f', false, &scanner}, "expecting token in range: ''a''..''f'', found ''z''"},
      {{'b', 'a', 'f', true, &scanner}, "expecting token NOT in range: 'a''..''f'', found ''b''"},
      {{200, digits, false, &scanner}, "expecting one of ( ''0'' ''1''), found '0xC8'"},
      {{'0', digits, true, &scanner}, "expecting NOT one of ( ''0'' ''1''), found ''0''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.getMessage(), c.message);
    EXPECT_EQ(c.e.getFilename(), "expr");
    EXPECT_EQ(c.e.getLine(), 2);
    EXPECT_EQ(c.e.getColumn(), 4);
  }
  EXPECT_EQ(cases[0].e.toString(), "expr:2:4: expecting ''''', found ''b''");
}

TEST_CASE("No-viable-alternative texts") {
  RefAST node(new CommonAST);
  node->initialize(37, "n");
  // The token's type picks the text: 1 gives end of file, 3 end of tree, and other types quote the
  // token's text. For tree nodes, nullAST stands for the end of a subtree.
  const struct {
    NoViableAltException e;
    const char* message;
  } cases[] = {
      {{TokenOf(1, "", 1, 5), ""}, "unexpected end of file"},
      {{TokenOf(3, "", 1, 5), ""}, "unexpected end of tree"},
      {{TokenOf(37, "b", 1, 3), ""}, "unexpected token: b"},
      {NoViableAltException(node), "unexpected AST node: n"},
      {NoViableAltException(nullAST), "unexpected end of subtree"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.getMessage(), c.message);
  EXPECT_EQ(cases[2].e.toString(), "line 1:3: unexpected token: b");
  EXPECT_EQ(cases[3].e.toString(), "<AST>: unexpected AST node: n");
  EXPECT_EQ(NoViableAltForCharException('#', "", 1, 9).toString(),
            "line 1:9: unexpected char: '#'");
  EXPECT_EQ(NoViableAltForCharException(1, "", 1, 9).getMessage(), "unexpected char: 0x01");
}

// A line or column of -1 is unknown. Without a line the column is dropped too, so an empty file
// name with line -1 and column 7 leaves just the blank before "msg".
TEST_CASE("Position prefixes with and without a file name") {
  const struct {
    const char* file;
    int line;
    int column;
    const char* text;
  } cases[] = {
      {"", 1, 7, "line 1:7: msg"}, {"", 2, -1, "line 2: msg"}, {"", -1, 7, " msg"},
      {"f", 1, 7, "f:1:7: msg"},   {"f", 3, -1, "f:3: msg"},   {"f", -1, -1, "f: msg"},
  };
  for (const auto& c : cases) {
    const RecognitionException e("msg", c.file, c.line, c.column);
    EXPECT_EQ(e.toString(), c.text);
    EXPECT_EQ(e.getMessage(), "msg");
    // The token-stream form keeps the position and the subclass's message.
    const TokenStreamRecognitionException wrapped(e);
    EXPECT_EQ(wrapped.toString(), c.text);
    EXPECT_EQ(wrapped.getLine(), c.line);
    EXPECT_EQ(wrapped.getColumn(), c.column);
    EXPECT_EQ(wrapped.getFilename(), c.file);
  }
  // The wrapper stores a plain RecognitionException by value, which loses the subclass's
  // getMessage. The full text must therefore be taken while wrapping, and the temporary is gone by
  // the time the checks run.
  const TokenStreamRecognitionException wrapped(NoViableAltForCharException('#', "", 1, 4));
  EXPECT_EQ(wrapped.getMessage(), "unexpected char: '#'");
  EXPECT_EQ(wrapped.toString(), "line 1:4: unexpected char: '#'");
  EXPECT_EQ(std::string("line ") + -12, "line -12");
}

}  // namespace
}  // namespace llk
