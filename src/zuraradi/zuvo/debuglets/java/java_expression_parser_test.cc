/*
 * Runs expression texts through the scanner and the parser and checks what comes out: the printed
 * syntax tree, the reported errors in order, any exception left pending, and whether the nesting
 * limit was hit. A single helper builds a fresh scanner and parser for each text and copies the
 * results into a plain struct, so the table-driven cases share no parser state. Besides the
 * grammar itself, the cases cover the limits that keep hostile texts cheap: remembered cast
 * guesses, the nesting limit, and a parse that fits on a small thread stack.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

#include <pthread.h>

#include <sstream>
#include <string>
#include <vector>

#include "llk/exception_slot.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"

namespace zuraradi::zuvo {
namespace {

// The results of one parse, copied out so that they outlive the scanner and parser. The two kinds
// of failure stay apart: `errors` holds those the parser reported and recovered from, `pending`
// one that it left for its caller, such as a scanner failure met during a cast guess or the
// refusal of a text nested too deeply.
struct ParsedText {
  std::string tree;                 // toStringTree of the result, empty without one
  std::vector<std::string> errors;  // the reported syntax errors, in order
  std::string pending;              // the message of an exception left pending, if any
  bool too_complex = false;
};

// The order matters: the factory is initialised and handed to the parser before `statement` runs,
// because the rules build their nodes through it. The lexer and the stream it reads are locals
// declared ahead of the parser, so they live as long as it does. The pending exception is read
// last, since `statement` returns normally even when one is left.
ParsedText ParseExpressionText(const std::string &text) {
  std::istringstream in(text);
  JavaExpressionLexer lexer(in);
  JavaExpressionParser parser(lexer);
  parser.initializeASTFactory(parser.factory);
  parser.setASTFactory(&parser.factory);
  parser.statement();
  ParsedText parsed;
  if (parser.getAST()) parsed.tree = parser.getAST()->toStringTree();
  parsed.errors.assign(parser.errors.begin(), parser.errors.end());
  if (parser.ActiveException() != nullptr) parsed.pending = parser.ActiveException()->getMessage();
  parsed.too_complex = parser.too_complex();
  return parsed;
}

// The brackets keep the boundaries between messages: {"a", "b"} becomes "[a][b]" and {"ab"}
// becomes "[ab]", so a comparison of two joined strings also compares count and order. No errors
// give an empty string.
std::string JoinedErrors(const std::vector<std::string> &errors) {
  std::string joined;
  for (const std::string &error : errors) joined += "[" + error + "]";
  return joined;
}

std::string Repeated(const std::string &piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST_CASE("Grammar: texts and their syntax trees") {
  struct Case {
    std::string text;
    std::string tree;
  };
  // A binary_expression node has three children: left operand, operator, right operand. Left
  // association therefore shows as a nested node in the first place, as in "a - b - c", and '?:'
  // nests in its last branch instead. A parenthesised name counts as a cast only if an operand
  // other than a signed one follows, and primitive names get no special treatment: "(int) x" is a
  // type_cast, while "(int) -x" is a subtraction from the parenthesised name int.
  const Case cases[] = {
      {"a", " ( statement a )"},
      {"1", " ( statement 1 )"},
      {"0x1F", " ( statement 0x1F )"},
      {"1.5f", " ( statement 1.5f )"},
      {"'c'", " ( statement c )"},
      {"\"s\"", " ( statement s )"},
      {"null", " ( statement null )"},
      {"true", " ( statement true )"},
      {"false", " ( statement false )"},
      // Each precedence level, left associative.
      {"a || b || c",
       " ( statement ( binary_expression ( binary_expression a "
       "|| b ) || c ) )"},
      {"a && b", " ( statement ( binary_expression a && b ) )"},
      {"a | b", " ( statement ( binary_expression a | b ) )"},
      {"a ^ b", " ( statement ( binary_expression a ^ b ) )"},
      {"a & b", " ( statement ( binary_expression a & b ) )"},
      {"a == b != c",
       " ( statement ( binary_expression ( binary_expression a "
       "== b ) != c ) )"},
      {"a < b <= c", " ( statement ( binary_expression ( binary_expression a < b ) <= c ) )"},
      {"a > b >= c", " ( statement ( binary_expression ( binary_expression a > b ) >= c ) )"},
      {"a << b >> c >>> d",
       " ( statement ( binary_expression ( binary_expression ( "
       "binary_expression a << b ) >> c )"
       " >>> d ) )"},
      {"a - b - c", " ( statement ( binary_expression ( binary_expression a - b ) - c ) )"},
      {"a * b / c % d",
       " ( statement ( binary_expression ( binary_expression "
       "( binary_expression a * b ) / c ) %"
       " d ) )"},
      {"a || b && c | d ^ e & f == g",
       " ( statement ( binary_expression a || ( binary_expression b && ( "
       "binary_expression c | "
       "( binary_expression d ^ ( binary_expression e & ( binary_expression f "
       "== g ) ) ) ) ) ) )"},
      {"a + b * c < d << e",
       " ( statement ( binary_expression ( binary_expression a + ( "
       "binary_expression b * c ) ) < "
       "( binary_expression d << e ) ) )"},
      {"a ? b : c ? d : e", " ( statement ( ? a b : ( ? c d : e ) ) )"},
      {"a ? b ? c : d : e", " ( statement ( ? a ( ? b c : d ) : e ) )"},
      {"a instanceof B",
       " ( statement ( instanceof_binary_expression a instanceof ( type_name B"
       " ) ) )"},
      {"a instanceof java.util.List == b",
       " ( statement ( binary_expression ( instanceof_binary_expression a "
       "instanceof ( type_name "
       "java ( type_name util ( type_name List ) ) ) ) == b ) )"},
      {"-a", " ( statement ( unary_expression - a ) )"},
      {"+-!~a",
       " ( statement ( unary_expression + ( unary_expression - ( "
       "unary_expression ! ( "
       "unary_expression ~ a ) ) ) ) )"},
      // Casts against parenthesised expressions.
      {"(int) x", " ( statement ( type_cast ( type_name int ) x ) )"},
      {"(a.b) c", " ( statement ( type_cast ( type_name a ( type_name b ) ) c ) )"},
      {"(a) - b", " ( statement ( binary_expression ( parentheses_expression a ) - b ) )"},
      {"(a).b",
       " ( statement ( primary_selector ( parentheses_expression a ) "
       "( dot_selector b )"
       " ) )"},
      {"(int) -x",
       " ( statement ( binary_expression ( parentheses_expression "
       "int ) - x ) )"},
      {"(A) (B) !x",
       " ( statement ( type_cast ( type_name A ) ( type_cast ( type_name B ) ( "
       "unary_expression ! x ) ) ) )"},
      {"(a + b) * c",
       " ( statement ( binary_expression ( parentheses_expression ( "
       "binary_expression a + b ) ) * c ) )"},
      // Selectors, calls and indexes.
      {"x.y(1)[2]",
       " ( statement ( primary_selector ( primary_selector x ( dot_selector ( "
       "method_call y ( expression_list 1 ) ) ) ) ( [ 2 ] ) ) )"},
      {"f()", " ( statement ( method_call f ) )"},
      {"f(a, b)",
       " ( statement ( method_call f ( expression_list a ( "
       "expression_list b ) ) ) )"},
      {"a.b.c",
       " ( statement ( primary_selector ( primary_selector a ( "
       "dot_selector b ) ) ( "
       "dot_selector c ) ) )"},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    const ParsedText parsed = ParseExpressionText(c.text);
    EXPECT(parsed.errors.empty());
    // A pending exception never shows up in `errors`, so both must be empty before a matching tree
    // counts as a full success.
    EXPECT(parsed.pending.empty());
    EXPECT_EQ(parsed.tree, c.tree);
  }
}

TEST_CASE("Grammar: refused texts and their errors") {
  struct Case {
    std::string text;
    std::vector<std::string> errors;
  };
  // The parser resynchronises after an error and goes on, so one fault can yield several messages.
  // In "f(a;" the semicolon makes the two-token test refuse a, the argument list then meets the
  // end, and the closing parenthesis is missing as well: three messages in that order.
  const Case cases[] = {
      {"a b", {"unexpected token: b"}},
      {"", {"unexpected end of file"}},
      {"-", {"unexpected end of file"}},
      // The primary's two-token test refuses an identifier before a token no
      // rule takes.
      {"a = 1", {"unexpected token: a"}},
      {"a ? b , c", {"expecting COLON, found ','"}},
      // The argument list meets the end first; the closing parenthesis is then
      // missing too.
      {"f(a", {"unexpected end of file", "expecting RPAREN, found ''"}},
      {"f(a;", {"unexpected token: a", "unexpected end of file", "expecting RPAREN, found ''"}},
      {"a instanceof B instanceof C", {"unexpected token: instanceof"}},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    const ParsedText parsed = ParseExpressionText(c.text);
    EXPECT_EQ(JoinedErrors(parsed.errors), JoinedErrors(c.errors));
  }
}

TEST_CASE("Nesting: 25 levels parse, 26 make the text too complex") {
  // Each row is a prefix, a centre and a suffix. The prefix and suffix are repeated `depth` times
  // around the centre, so the row for parentheses gives "((a))" at depth 2 and the conditional row
  // "a ? a ? b : c : c". Prefix operators and casts need no suffix.
  const std::string pieces[][3] = {
      {"(", "a", ")"},  {"- ", "a", ""},   {"!", "a", ""},        {"f(", "a", ")"},
      {"a[", "0", "]"}, {"(A) ", "a", ""}, {"a ? ", "b", " : c"}, {"~(", "a", ")"},
  };
  for (const auto &piece : pieces) {
    for (const int depth : {25, 26}) {
      const std::string text = Repeated(piece[0], depth) + piece[1] + Repeated(piece[2], depth);
      CAPTURE(text);
      const ParsedText parsed = ParseExpressionText(text);
      const bool deep = depth > JavaExpressionParser::kMaxNesting;
      // The "~(" row adds two levels per repetition, one for the operator and one for the
      // parenthesis. At depth 25 it already reaches for 50 levels, so it is too complex at both
      // depths, while the other rows pass at 25 and fail at 26.
      EXPECT_EQ(parsed.too_complex, deep || piece[0] == "~(");
      if (!parsed.too_complex) {
        EXPECT(parsed.errors.empty());
        EXPECT(!parsed.tree.empty());
      } else {
        // The refusal arrives as a pending exception with this text. Nothing is asserted about the
        // tree or the error list here.
        EXPECT_EQ(parsed.pending, "Expression is too complex");
      }
    }
  }
}

TEST_CASE("A scanner failure met while guessing a cast stays pending") {
  // In each text an unterminated literal follows a parenthesised name, so the scanner fails while
  // the parser is still trying that name as a cast. A failed trial normally just means "not a
  // cast"; here the failure has to survive the trial, or the text would be taken for a plain
  // parenthesised expression.
  const std::string texts[] = {"(a)\"open", "(a) 'x", "(a.b) \"open", "((a)\"open)"};
  for (const std::string &text : texts) {
    CAPTURE(text);
    const ParsedText parsed = ParseExpressionText(text);
    EXPECT(parsed.errors.empty());
    EXPECT_FALSE(parsed.pending.empty());
  }
  // Outside a guess the parser error the failure leads to takes its place.
  EXPECT_EQ(JoinedErrors(ParseExpressionText("a + \"open").errors), "[unexpected end of file]");
}

TEST_CASE("Nesting: each further argument nests the list one level deeper") {
  for (const int arguments : {25, 26}) {
    // The argument list itself costs one level and each argument after the first costs another.
    // With 25 arguments the text has 24 repeated pieces and a last "a", which makes 1 + 24 = 25
    // levels and still fits; the 26th argument goes past the limit.
    const std::string text = "f(" + Repeated("a, ", arguments - 1) + "a)";
    CAPTURE(text);
    const ParsedText parsed = ParseExpressionText(text);
    EXPECT_EQ(parsed.too_complex, arguments > JavaExpressionParser::kMaxNesting);
    EXPECT(parsed.errors.empty());
    EXPECT_EQ(parsed.pending, parsed.too_complex ? "Expression is too complex" : "");
  }
  EXPECT(ParseExpressionText("f(" + Repeated("a,", 1000) + "a)").too_complex);
}

TEST_CASE("Hostile texts finish: stacked cast guesses and deep nesting") {
  // Without remembering each guess, every '(a)' prefix would try the rest twice
  // over.
  const ParsedText casts = ParseExpressionText(Repeated("(a)", 24) + "x");
  EXPECT(casts.errors.empty());
  // The 36 characters are the statement and the outermost cast with its type name, 12 for each
  // opening " ( name". That is enough to show that the first '(a)' was read as a cast without
  // spelling out all 24 levels.
  EXPECT_EQ(casts.tree.substr(0, 36), " ( statement ( type_cast ( type_name");
  const ParsedText guessed_deep = ParseExpressionText(Repeated("(a)", 40) + "x");
  // Forty casts pass the limit while the first one is still being tried. The flag must outlast the
  // failed guess, or the parser would go on with a text it has already found too deep.
  EXPECT(guessed_deep.too_complex);

  const std::string texts[] = {Repeated("(", 1000), Repeated("- ", 1023), Repeated("a.", 1000),
                               Repeated("f(", 600), Repeated("a?b:", 500)};
  for (const std::string &text : texts) {
    CAPTURE(text.substr(0, 8));
    const ParsedText parsed = ParseExpressionText(text);
    // Which limit or error stops each text is left open. The point is that the parse returns in
    // reasonable time and does not pass the text off as a clean success.
    EXPECT((parsed.too_complex || !parsed.errors.empty() || !parsed.pending.empty()));
  }
}

TEST_CASE("Stacked casts: each guess resumes at the token its inner casts end at") {
  struct Case {
    std::string text;
    std::string tree;
    std::string errors;
  };
  // Each row stacks at least two casts and puts something behind them: an operator, a parenthesis,
  // a comma, a second stack. If a trial stepped over an inner cast to the wrong token, the tokens
  // after it would be lost or read twice, and the tree or the error text would change.
  const Case cases[] = {
      {"(a)(b)(c)x.y + 1",
       " ( statement ( binary_expression ( type_cast ( type_name a ) ( type_cast ( type_name b ) "
       "( type_cast ( type_name c ) ( primary_selector x ( dot_selector y ) ) ) ) ) + 1 ) )",
       ""},
      {"((a)(b)x)",
       " ( statement ( parentheses_expression ( type_cast ( type_name a ) ( type_cast ( type_name "
       "b ) x ) ) ) )",
       ""},
      // The innermost parenthesis casts nothing, so it is a primary.
      {"(a)(b)(c)",
       " ( statement ( type_cast ( type_name a ) ( type_cast ( type_name b ) ( "
       "parentheses_expression c ) ) ) )",
       ""},
      {"(a)(b)-x",
       " ( statement ( binary_expression ( type_cast ( type_name a ) ( parentheses_expression b ) "
       ") - x ) )",
       ""},
      {"f((a)(b)x, (c)(d)y[0])",
       " ( statement ( method_call f ( expression_list ( type_cast ( type_name a ) ( type_cast ( "
       "type_name b ) x ) ) ( expression_list ( type_cast ( type_name c ) ( type_cast ( type_name "
       "d ) ( primary_selector y ( [ 0 ] ) ) ) ) ) ) ) )",
       ""},
      {"(a)(b)x ? (c)(d)y : z",
       " ( statement ( ? ( type_cast ( type_name a ) ( type_cast ( type_name b ) x ) ) ( "
       "type_cast ( type_name c ) ( type_cast ( type_name d ) y ) ) : z ) )",
       ""},
      {"(a)(b)(c)x)", "", "[expecting EOF, found ')']"},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    const ParsedText parsed = ParseExpressionText(c.text);
    EXPECT_EQ(parsed.tree, c.tree);
    EXPECT_EQ(JoinedErrors(parsed.errors), c.errors);
    EXPECT(parsed.pending.empty());
  }
}

// Carries the text into the thread and the result back out through the single pointer that a
// pthread start routine receives.
struct SmallStackParse {
  std::string text;
  ParsedText parsed;
};

// Only parses. The checks stay in the test's own thread, which reads `parsed` after the join.
void* ParseOnSmallStack(void* arg) {
  auto* job = static_cast<SmallStackParse*>(arg);
  job->parsed = ParseExpressionText(job->text);
  return nullptr;
}

TEST_CASE("The deepest accepted and refused texts parse on a 512 KiB stack") {
  // The first three texts are far past the nesting limit and must be refused before the recursion
  // gets deep. The last two sit exactly at 25 levels, the deepest recursion an accepted text can
  // cause. A stack overflow would crash the whole test program instead of failing one check.
  const std::string texts[] = {Repeated("(", 1000) + "a", Repeated("- ", 1023) + "a",
                               Repeated("f(", 600), Repeated("(a)", 25) + "x",
                               Repeated("(", 25) + "a" + Repeated(")", 25)};
  for (const std::string& text : texts) {
    CAPTURE(text.substr(0, 8));
    SmallStackParse job{text, {}};
    pthread_attr_t attributes;
    REQUIRE_EQ(pthread_attr_init(&attributes), 0);
    REQUIRE_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
    pthread_t thread;
    REQUIRE_EQ(pthread_create(&thread, &attributes, &ParseOnSmallStack, &job), 0);
    // `job` lives on this stack frame, so the join must come before `job.parsed` is read and
    // before the loop iteration ends.
    REQUIRE_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT((job.parsed.too_complex || !job.parsed.tree.empty()));
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
