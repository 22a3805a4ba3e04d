/*
 * Runs the lexer over short texts and compares what it yields with tables of expected tokens,
 * columns and failure messages. LexWith draws tokens until the end-of-file token or the first
 * exception and copies them into a LexResult, while Lex does the same over a stream built from the
 * text. The token tables are compared as strings made by Render, so a mismatch shows the whole
 * token list. The fixed expectations run over a stream; a separate test carries them to the
 * string_view constructor by requiring equal results from both. The last test leaves the lexer out
 * and checks the translation of scanner exceptions on a bare exception slot.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"
#include "testing/test.h"

namespace zuraradi {
namespace zuvo {
namespace {

using T = JavaExpressionLexerTokenTypes;

// The parts of a token that the tables compare. The line is left out because LexWith checks it to
// be 1 for each token.
struct Lexed {
  int type;
  std::string text;
  int column;
};

// "(type,"text",column) ..." for readable failures.
std::string Render(const std::vector<Lexed>& tokens) {
  std::string s;
  for (const Lexed& t : tokens) {
    // The text goes in raw, without escaping. An end-of-file token (type 1) at column 7 gives
    // (1,"",7) and a trailing space.
    s += "(" + std::to_string(t.type) + ",\"" + t.text + "\"," + std::to_string(t.column) + ") ";
  }
  return s;
}

// The outcome of one run. After a failure, tokens holds only those drawn before it; after a clean
// run both strings are empty and the flag is false.
struct LexResult {
  std::vector<Lexed> tokens;  // up to and including the end-of-file token, or the failure
  std::string error;          // getMessage of the exception left in the cell
  std::string errorString;    // its toString
  bool tokenStreamRecognition = false;
};

// Tokens of `input` read by `lexer`, which scans it.
LexResult LexWith(JavaExpressionLexer& lexer, const std::string& input) {
  LexResult result;
  // The lexer reports failures through this local, so it is attached before the first token is
  // drawn and detached before the function returns.
  llk::LLkException* cell = nullptr;
  lexer.SetExceptionSlot(&cell);
  // A bound against a lexer that stops advancing. A token takes at least one byte and the
  // end-of-file token takes one more call, so "x" needs two calls and is allowed three. If the
  // bound runs out, the list lacks its end-of-file token and no longer matches the expected one.
  for (int i = 0; i <= static_cast<int>(input.size()) + 1; ++i) {
    const llk::RefCount<llk::Token> t = lexer.nextToken();
    // Looked at before the token is used, since a failed call returns an empty reference. The
    // message is copied while the cell is still attached.
    if (llk::LLkException* e = lexer.ActiveException()) {
      result.error = e->getMessage();
      result.errorString = e->toString();
      result.tokenStreamRecognition =
          llk::TokenStreamRecognitionException::DynamicCast(e) != nullptr;
      EXPECT_FALSE(static_cast<bool>(t));
      break;
    }
    REQUIRE(static_cast<bool>(t));
    // Holds for inputs with line feeds too: the lexer counts them as columns and never starts a
    // second line.
    EXPECT_EQ(t->getLine(), 1);
    result.tokens.push_back({t->getType(), t->getText(), t->getColumn()});
    // The lexer repeats the end-of-file token at every later call, so the loop has to stop at the
    // first one.
    if (t->getType() == T::EOF_) break;
  }
  lexer.SetExceptionSlot(nullptr);
  return result;
}

LexResult Lex(const std::string& input) {
  // Declared before the lexer, which reads from it and must not outlive it.
  std::istringstream in(input);
  JavaExpressionLexer lexer(in);
  return LexWith(lexer, input);
}

// The longest operator wins: "a>>>=b" gives ">>>" at column 2 and then "=" at column 5, as the
// subset has no compound assignment. In the long row of operators, neighbours are chosen so that
// none joins with the next into a longer operator or a comment.
TEST_CASE("JavaExpressionLexer cuts text into typed tokens with their columns") {
  struct Case {
    std::string input;
    std::vector<Lexed> tokens;
  };
  // Numbers end where their form ends, and the rest starts a new token. "0128" is octal "012"
  // followed by decimal "8", yet "08" is one decimal token, because no octal digit follows its
  // zero. Only a lower-case x opens a hexadecimal number, so "0X1F" is "0" and an identifier;
  // "1e5" splits the same way, since an exponent alone makes no floating-point literal.
  const Case cases[] = {
      {"a>>>=b",
       {{T::Identifier, "a", 1},
        {T::SHIFT_RIGHT_U, ">>>", 2},
        {T::ASSIGN, "=", 5},
        {T::Identifier, "b", 6},
        {T::EOF_, "", 7}}},
      {"a>>=b",
       {{T::Identifier, "a", 1},
        {T::SHIFT_RIGHT_S, ">>", 2},
        {T::ASSIGN, "=", 4},
        {T::Identifier, "b", 5},
        {T::EOF_, "", 6}}},
      {"07.5",
       {{T::OCT_NUMERIC_LITERAL, "07", 1}, {T::FP_NUMERIC_LITERAL, ".5", 3}, {T::EOF_, "", 5}}},
      {"0128",
       {{T::OCT_NUMERIC_LITERAL, "012", 1}, {T::DEC_NUMERIC_LITERAL, "8", 4}, {T::EOF_, "", 5}}},
      {"0X1F", {{T::DEC_NUMERIC_LITERAL, "0", 1}, {T::Identifier, "X1F", 2}, {T::EOF_, "", 5}}},
      {"0x1Fl", {{T::HEX_NUMERIC_LITERAL, "0x1Fl", 1}, {T::EOF_, "", 6}}},
      {"1.2.3",
       {{T::FP_NUMERIC_LITERAL, "1.2", 1}, {T::FP_NUMERIC_LITERAL, ".3", 4}, {T::EOF_, "", 6}}},
      {"5.", {{T::DEC_NUMERIC_LITERAL, "5", 1}, {T::DOT, ".", 2}, {T::EOF_, "", 3}}},
      {"1.5f 5d .5 08 0 0777 12L 1e5",
       {{T::FP_NUMERIC_LITERAL, "1.5f", 1},
        {T::FP_NUMERIC_LITERAL, "5d", 6},
        {T::FP_NUMERIC_LITERAL, ".5", 9},
        {T::DEC_NUMERIC_LITERAL, "08", 12},
        {T::DEC_NUMERIC_LITERAL, "0", 15},
        {T::OCT_NUMERIC_LITERAL, "0777", 17},
        {T::DEC_NUMERIC_LITERAL, "12L", 22},
        {T::DEC_NUMERIC_LITERAL, "1", 26},
        {T::Identifier, "e5", 27},
        {T::EOF_, "", 29}}},
      {"a.b x.5",
       {{T::Identifier, "a", 1},
        {T::DOT, ".", 2},
        {T::Identifier, "b", 3},
        {T::Identifier, "x", 5},
        {T::FP_NUMERIC_LITERAL, ".5", 6},
        {T::EOF_, "", 8}}},
      {"null true false instanceof nullx True $_a9",
       {{T::LITERAL_null, "null", 1},
        {T::LITERAL_true, "true", 6},
        {T::LITERAL_false, "false", 11},
        {T::LITERAL_instanceof, "instanceof", 17},
        {T::Identifier, "nullx", 28},
        {T::Identifier, "True", 34},
        {T::Identifier, "$_a9", 39},
        {T::EOF_, "", 43}}},
      // Tabs move to the next stop of 8; line feeds count as one column and never start a line.
      {"\ta\tbc\tde",
       {{T::Identifier, "a", 9},
        {T::Identifier, "bc", 17},
        {T::Identifier, "de", 25},
        {T::EOF_, "", 27}}},
      {"abcdefg\tx", {{T::Identifier, "abcdefg", 1}, {T::Identifier, "x", 9}, {T::EOF_, "", 10}}},
      {"a /* b ** c */ b // d\r\nc/**/",
       {{T::Identifier, "a", 1},
        {T::Identifier, "b", 16},
        {T::Identifier, "c", 24},
        {T::EOF_, "", 29}}},
      {"\"true\" \"a\nb\xC8\" \"\" 'a' '\\n' '\\101' '\n' \"\\u0041\\477\"",
       {{T::StringLiteral, "true", 1},
        {T::StringLiteral, "a\nb\xC8", 8},
        {T::StringLiteral, "", 15},
        {T::CharacterLiteral, "a", 18},
        {T::CharacterLiteral, "\\n", 22},
        {T::CharacterLiteral, "\\101", 27},
        {T::CharacterLiteral, "\n", 34},
        {T::StringLiteral, "\\u0041\\477", 38},
        {T::EOF_, "", 50}}},
      {"(){}[];,=><!~?:==<=>=!=&&||+-*/&|^%<<",
       {{T::LPAREN, "(", 1},     {T::RPAREN, ")", 2},    {T::LBRACE, "{", 3},
        {T::RBRACE, "}", 4},     {T::LBRACK, "[", 5},    {T::RBRACK, "]", 6},
        {T::SEMI, ";", 7},       {T::COMMA, ",", 8},     {T::ASSIGN, "=", 9},
        {T::CMP_GT, ">", 10},    {T::CMP_LT, "<", 11},   {T::BANG, "!", 12},
        {T::TILDE, "~", 13},     {T::QUESTION, "?", 14}, {T::COLON, ":", 15},
        {T::EQUAL, "==", 16},    {T::CMP_LE, "<=", 18},  {T::CMP_GE, ">=", 20},
        {T::NOTEQUAL, "!=", 22}, {T::AND, "&&", 24},     {T::OR, "||", 26},
        {T::ADD, "+", 28},       {T::SUB, "-", 29},      {T::MUL, "*", 30},
        {T::DIV, "/", 31},       {T::BITAND, "&", 32},   {T::BITOR, "|", 33},
        {T::CARET, "^", 34},     {T::MOD, "%", 35},      {T::SHIFT_LEFT, "<<", 36},
        {T::EOF_, "", 38}}},
      // Signs apart stay signs.
      {"- -a+ +b",
       {{T::SUB, "-", 1},
        {T::SUB, "-", 3},
        {T::Identifier, "a", 4},
        {T::ADD, "+", 5},
        {T::ADD, "+", 7},
        {T::Identifier, "b", 8},
        {T::EOF_, "", 9}}},
      {"", {{T::EOF_, "", 1}}},
      {" \t\r\n", {{T::EOF_, "", 11}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    const LexResult r = Lex(c.input);
    EXPECT_EQ(r.error, "");
    // Covers the column of the end-of-file token as well, which shows how skipped input was
    // counted. For a space, tab, carriage return and line feed, the space leads to column 2, the
    // tab to 9 and the other two to 10 and 11.
    EXPECT_EQ(Render(r.tokens), Render(c.tokens));
  }
}

TEST_CASE("JavaExpressionLexer reports the offending character as a token-stream exception") {
  struct Case {
    std::string input;
    std::string message;
    int column;
  };
  // The column tells how far a rule had committed. "0x)" fails at 3, as "0x" already requires a
  // hexadecimal digit, while an empty character literal fails at its opening quote. In '\477' the
  // escape ends after "\47", because a third digit is taken only after 0 to 3, so the closing
  // quote is missed at column 5; inside a string literal that same 7 is an ordinary character.
  const Case cases[] = {
      {"#", "unexpected char: '#'", 1},
      {"a \x01", "unexpected char: 0x01", 3},
      {"a \xC8", "unexpected char: 0xC8", 3},
      {"x\\n", "unexpected char: '\\'", 2},
      {"\"\\uu0041\"", "unexpected char: 'u'", 4},
      {"'\\u12G4'", "unexpected char: 'G'", 6},
      {"\"a\\qb\"", "unexpected char: '\\'", 3},
      {"0x)", "unexpected char: ')'", 3},
      {"'ab'", "expecting ''''', found ''b''", 3},
      {"''", "unexpected char: '''", 1},
      {"'\\477'", "expecting ''''', found ''7''", 5},  // the escape is the longest octal form
      {"\"abc", "expecting ''\"'', found 'EOF'", 5},
      {"\"", "unexpected char: EOF", 2},
      {"\"\x02\"", "unexpected char: 0x02", 2},
      {"/* a *", "expecting ''/'', found 'EOF'", 7},
      {"/* a", "expecting ''*'', found 'EOF'", 5},
      // Java's increment and decrement, which would otherwise be two signs ("--i" as -(-i)).
      {"--i", "unexpected char: '-'", 1},
      {"i++", "unexpected char: '+'", 2},
      {"a+++b", "unexpected char: '+'", 2},
      {"a - --b", "unexpected char: '-'", 5},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    const LexResult r = Lex(c.input);
    EXPECT(r.tokenStreamRecognition);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.errorString, "line 1:" + std::to_string(c.column) + ": " + c.message);
  }
}

TEST_CASE("JavaExpressionLexer takes the non-ASCII letters of Java identifiers, as modified UTF-8") {
  struct Case {
    std::string input;
    std::vector<Lexed> tokens;
  };
  // Columns follow the input bytes, not the token text: U+1D4AE takes four bytes, so the dot after
  // it is at column 5, though the token's text has six. Those six are the surrogates D835 and
  // DCAE, three bytes each: 0x1D4AE less 0x10000 is 0xD4AE, whose upper bits give 0x35 and lower
  // ten bits 0xAE. One literal is cut before the letter e because a hexadecimal escape would
  // otherwise take it as a further digit.
  const Case cases[] = {
      // Letters of two bytes; columns count bytes.
      {"l\xC3\xB6kal+\xC3\xA7",
       {{T::Identifier, "l\xC3\xB6kal", 1},
        {T::ADD, "+", 7},
        {T::Identifier, "\xC3\xA7", 8},
        {T::EOF_, "", 10}}},
      // A supplementary letter (U+1D4AE) becomes its two surrogates, as the JVM names it.
      {"\xF0\x9D\x92\xAE.length()",
       {{T::Identifier, "\xED\xA0\xB5\xED\xB2\xAE", 1},
        {T::DOT, ".", 5},
        {T::Identifier, "length", 6},
        {T::LPAREN, "(", 12},
        {T::RPAREN, ")", 13},
        {T::EOF_, "", 14}}},
      // Other letters (Lo), a letter number (Nl) and connector punctuation (Pc) begin one; a
      // digit (Nd) and a combining mark (Mn) continue one.
      {"\xE6\x97\xA5\xE6\x9C\xAC==\xE2\x85\xAB",
       {{T::Identifier, "\xE6\x97\xA5\xE6\x9C\xAC", 1},
        {T::EQUAL, "==", 7},
        {T::Identifier, "\xE2\x85\xAB", 9},
        {T::EOF_, "", 12}}},
      {"\xE2\x80\xBFx\xD9\xA3" "e\xCC\x81 y",
       {{T::Identifier, "\xE2\x80\xBFx\xD9\xA3" "e\xCC\x81", 1},
        {T::Identifier, "y", 11},
        {T::EOF_, "", 12}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.input);
    const LexResult r = Lex(c.input);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(Render(r.tokens), Render(c.tokens));
  }
  // What begins no identifier fails at its first byte: a digit or combining mark, a symbol, a
  // no-break space, a surrogate written in UTF-8, a character cut short.
  const struct {
    std::string input;
    std::string message;
    int column;
  } failures[] = {
      {"\xD9\xA3x", "unexpected char: 0xD9", 1},
      {"\xCC\x81x", "unexpected char: 0xCC", 1},
      {"a\xE2\x86\x92" "b", "unexpected char: 0xE2", 2},
      {"a\xC2\xA0== 1", "unexpected char: 0xC2", 2},
      {"\xED\xA0\xB5\xED\xB2\xAE", "unexpected char: 0xED", 1},
      {"x\xC3", "unexpected char: 0xC3", 2},
      {"x\xF0\x9D\x92", "unexpected char: 0xF0", 2},
  };
  // The message names the first byte alone, and letters before it still form their own token,
  // hence column 2 for "a" followed by an arrow. The surrogate pair rejected here is the very text
  // that U+1D4AE yields above: modified UTF-8 is an output form, not an accepted input.
  for (const auto& f : failures) {
    CAPTURE(f.input);
    const LexResult r = Lex(f.input);
    EXPECT(r.tokenStreamRecognition);
    EXPECT_EQ(r.errorString, "line 1:" + std::to_string(f.column) + ": " + f.message);
  }
}

TEST_CASE("JavaExpressionLexer keeps answering end of file after the end") {
  // Declared before the lexer, which stays attached to it until the test ends.
  llk::LLkException* cell = nullptr;
  std::istringstream in("x");
  JavaExpressionLexer lexer(in);
  lexer.SetExceptionSlot(&cell);
  EXPECT_EQ(lexer.nextToken()->getType(), T::Identifier);
  // The first round reaches the end and the others ask again past it; neither may store an
  // exception.
  for (int i = 0; i < 3; ++i) {
    const llk::RefCount<llk::Token> t = lexer.nextToken();
    REQUIRE(static_cast<bool>(t));
    EXPECT_EQ(t->getType(), T::EOF_);
    EXPECT_EQ(t->getText(), "");
  }
  EXPECT(lexer.ActiveException() == nullptr);
}

TEST_CASE("JavaExpressionLexer over a text gives the tokens and failures of a stream of it") {
  // The null byte is appended as a character, since a literal would end at it. The byte 0xFF
  // equals -1 as a signed char, the usual value of EOF, so it shows whether both inputs keep that
  // byte apart from the end of the text.
  const std::string texts[] = {
      "",
      "a.b(c, 1) >= 0x1F && !\"s\\\"t\" instanceof T",
      "\t(x) /* c */ + 'q' // tail",
      "1.5e3f - 017L ? null : true",
      std::string("a") + '\0' + "b",
      "\"open",
      "x # y",
      std::string("\xff") + "z",
      "'ab'",
      "l\xC3\xB6kal + \xF0\x9D\x92\xAE",
  };
  for (const std::string& text : texts) {
    CAPTURE(text);
    // The braces matter: with parentheses around text this line would declare a function instead
    // of a lexer. The view refers to the loop's string, which outlives the lexer.
    JavaExpressionLexer over_text(std::string_view{text});
    const LexResult from_text = LexWith(over_text, text);
    const LexResult from_stream = Lex(text);
    EXPECT_EQ(Render(from_text.tokens), Render(from_stream.tokens));
    EXPECT_EQ(from_text.error, from_stream.error);
    EXPECT_EQ(from_text.errorString, from_stream.errorString);
    EXPECT_EQ(from_text.tokenStreamRecognition, from_stream.tokenStreamRecognition);
  }
}

TEST_CASE("JavaExpressionLexer tells the four keywords from identifiers, case-sensitively") {
  const struct {
    std::string text;
    int type;
  } cases[] = {{"null", T::LITERAL_null},
               {"true", T::LITERAL_true},
               {"false", T::LITERAL_false},
               {"instanceof", T::LITERAL_instanceof},
               {"Null", T::Identifier},
               {"nul", T::Identifier},
               {"nulll", T::Identifier},
               {"TRUE", T::Identifier},
               {"instanceOf", T::Identifier},
               {"", T::Identifier}};
  // This lexer draws no token; it only gives access to the keyword table, which is asked directly
  // below.
  std::istringstream in("");
  JavaExpressionLexer lexer(in);
  for (const auto& c : cases) {
    CAPTURE(c.text);
    // The second argument is the type handed back when the text is no keyword.
    EXPECT_EQ(lexer.testLiteralsTable(c.text, T::Identifier), c.type);
    // An empty word cannot be lexed: " x" would give two tokens, not the three required below.
    if (c.text.empty()) continue;
    // The space ends the word, so the three tokens are the word, "x" and the end of file.
    const LexResult lexed = Lex(c.text + " x");
    REQUIRE_EQ(lexed.tokens.size(), 3u);
    EXPECT_EQ(lexed.tokens[0].type, c.type);
    EXPECT_EQ(lexed.tokens[0].text, c.text);
  }
}

TEST_CASE("Scanner failures are translated to their token-stream kinds") {
  // The kind is the address of a class's s_typeId, which IsKindOf takes as the identity of that
  // class.
  struct Case {
    llk::LLkException* raised;
    const void* wanted_kind;
    std::string message;
  };
  const Case cases[] = {
      {new llk::RecognitionException("bad", "f", 2, 3),
       &llk::TokenStreamRecognitionException::s_typeId, "bad"},
      {new llk::CharStreamIOException("io"), &llk::TokenStreamIOException::s_typeId, "io"},
      {new llk::CharStreamException("cs"), &llk::TokenStreamException::s_typeId, "cs"},
      {new llk::LLkException("other"), &llk::LLkException::s_typeId, "other"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    llk::LLkException* cell = nullptr;
    // The translation needs only a slot with a pending exception, so it is tested without a lexer
    // or any input.
    llk::ExceptionSlot slot;
    slot.SetExceptionSlot(&cell);
    slot.SetException(c.raised);
    lexer_internal::TranslateScannerException(slot);
    REQUIRE(cell != nullptr);
    // The I/O case must come out as the I/O kind; the general token-stream kind would not pass.
    EXPECT(cell->IsKindOf(c.wanted_kind));
    // The scanner's own kinds must be gone from the cell after translation. The plain
    // LLkException, which is left as it was, belongs to neither of them.
    EXPECT_FALSE(cell->IsKindOf(&llk::CharStreamException::s_typeId));
    EXPECT_FALSE(cell->IsKindOf(&llk::RecognitionException::s_typeId));
    EXPECT_EQ(cell->getMessage(), c.message);
    slot.SetExceptionSlot(nullptr);
  }
}

}  // namespace
}  // namespace zuvo
}  // namespace zuraradi
