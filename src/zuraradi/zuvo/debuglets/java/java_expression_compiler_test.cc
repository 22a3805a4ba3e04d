/*
 * Sends expression texts through the lexer and parser, walks the syntax tree that results, and
 * checks the expression in both printed forms together with the walker's message and the log
 * lines. Shapes the parser does not produce are put together by hand with a node factory and go
 * through the same walk helper. That helper makes a new walker for each tree, so no message passes
 * from case to case; one test reuses a walker on purpose, to show that a new walk drops the
 * earlier message.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_compiler.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "llk/ast_factory.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

namespace zuraradi::zuvo {
namespace {

using WalkerTokens = JavaExpressionCompilerTokenTypes;

// The syntax tree of a text the parser accepts.
llk::RefAST WalkerSyntaxTreeOf(const std::string& text) {
  // The parser pulls tokens from the lexer and the lexer reads the stream, so they are declared in
  // this order and destroyed in the reverse one.
  std::istringstream in(text);
  JavaExpressionLexer lexer(in);
  JavaExpressionParser parser(lexer);
  // The factory has to be prepared and attached before the rule runs, because the rule builds its
  // nodes through it.
  parser.initializeASTFactory(parser.factory);
  parser.setASTFactory(&parser.factory);
  parser.statement();
  // Captured ahead of the checks, so a failing check names the text that caused it.
  CAPTURE(text);
  // An error can have been reported and recovered from, or still be pending. Both are excluded,
  // since either would give the walker a tree that the case does not mean to test.
  REQUIRE(parser.errors.empty());
  REQUIRE(parser.ActiveException() == nullptr);
  return parser.getAST();
}

// What one walk left behind, copied into plain strings so that it can be compared after the walker
// and the expression are gone.
struct WalkedText {
  std::string concise;  // Print of the result, empty without one
  std::string verbose;
  std::string message;  // the walker's message: format, then " | " and each parameter
  // Lines in the order they were logged, each a severity letter, a space and the text, such as "W
  // The parsed expression tree is too deep".
  std::vector<std::string> log;
};

// The placeholder is left unfilled, so format and parameters are both visible: a refused
// 2147483648 gives "Invalid numeric literal $0 | 2147483648". A message that was not set gives an
// empty string.
std::string WalkerMessageText(const FormatMessageModel& message) {
  std::string text = message.format;
  for (const std::string& parameter : message.parameters) text += " | " + parameter;
  return text;
}

// Walks `tree` with a walker of its own. The log recorder is made first, so it catches the whole
// walk, and it is given just the walker's and the expression nodes' source files.
WalkedText WalkTree(const llk::RefAST& tree) {
  ::testing::LogRecords records({"java_expression_compiler.cc", "java_expression.cc"});
  JavaExpressionCompiler walker;
  // The caller owns what Walk returns, hence the smart pointer. A null result leaves both printed
  // forms empty, which is how the cases recognise a refusal.
  const std::unique_ptr<JavaExpression> expression(walker.Walk(tree));
  WalkedText walked;
  if (expression != nullptr) {
    std::ostringstream concise;
    expression->Print(&concise, true);
    walked.concise = concise.str();
    std::ostringstream verbose;
    expression->Print(&verbose, false);
    walked.verbose = verbose.str();
  }
  walked.message = WalkerMessageText(walker.error_message());
  // Taken after both prints, so a line logged while printing would also show up in the comparison.
  walked.log = records.Take();
  return walked;
}

// The verbose form is the one that proves precedence and grouping: "(x + 1) * y" prints concisely
// as "x + 1 * y", without its parentheses, while the verbose "(('x' + <int>1) * 'y')" shows which
// operation is nested in which.
TEST_CASE("Walker: every rule builds its node, printed concisely and verbosely") {
  struct Case {
    std::string text;
    std::string concise;
    std::string verbose;
  };
  // Parentheses around a name are ambiguous. "(int) x" is a cast because a name follows, while
  // "(int) -x" is a subtraction from a variable called int, just as "(a) - b" is.
  const Case cases[] = {
      {"a", "a", "'a'"},
      {"(x)", "x", "'x'"},
      {"(x + 1) * y", "x + 1 * y", "(('x' + <int>1) * 'y')"},
      {"a || b && c", "a || b && c", "('a' || ('b' && 'c'))"},
      {"a | b ^ c & d", "a | b ^ c & d", "('a' | ('b' ^ ('c' & 'd')))"},
      {"a == b != c", "a == b != c", "(('a' == 'b') != 'c')"},
      {"a < b <= c > d >= e", "a < b <= c > d >= e", "(((('a' < 'b') <= 'c') > 'd') >= 'e')"},
      {"a << 1 >> 2 >>> 3", "a << 1 >> 2 >>> 3", "((('a' << <int>1) >> <int>2) >>> <int>3)"},
      {"a - b + c", "a - b + c", "(('a' - 'b') + 'c')"},
      {"a * b / c % d", "a * b / c % d", "((('a' * 'b') / 'c') % 'd')"},
      {"+a - -b", "+a - -b", "(+'a' - -'b')"},
      {"!a", "!a", "!'a'"},
      {"~a", "~a", "~'a'"},
      {"a ? b : c ? d : e", "a ? b : c ? d : e", "('a' ? 'b' : ('c' ? 'd' : 'e'))"},
      {"a instanceof java.lang.String", "a instanceof java.lang.String",
       "('a' instanceof java.lang.String)"},
      {"(java.lang.Object) a", "(java.lang.Object) a", "cast<java.lang.Object>('a')"},
      {"(int) x", "(int) x", "cast<int>('x')"},
      {"(int) -x", "int - x", "('int' - 'x')"},
      {"(a) - b", "a - b", "('a' - 'b')"},
      {"(a).b", "a.b", "'a'.b"},
      {"a.b.c", "a.b.c", "'a'.b.c"},
      {"a[i + 1]", "a[i + 1]", "'a'[('i' + <int>1)]"},
      {"x.y(1)[2]", "x.y(1)[2]", "<call>( 'x'.y(<int>1) )[<int>2]"},
      {"f()", "f()", "<call>( f() )"},
      {"f(a, b, c)", "f(a, b, c)", "<call>( f('a', 'b', 'c') )"},
      {"s.length()", "s.length()", "<call>( 's'.length() )"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    const WalkedText walked = WalkTree(WalkerSyntaxTreeOf(c.text));
    EXPECT_EQ(walked.concise, c.concise);
    EXPECT_EQ(walked.verbose, c.verbose);
    // An accepted text must leave no message and no log line; otherwise a rule that reported an
    // error and still built something would pass unnoticed.
    EXPECT_EQ(walked.message, "");
    EXPECT(walked.log.empty());
  }
}

// Values are compared after conversion, so the radix shows in the result: "017" must give 1 * 8 +
// 7 = 15. A refused number has to be named in the message exactly as it was written.
TEST_CASE("Walker: literals, and refused numbers name themselves") {
  struct Case {
    std::string text;
    std::string verbose;  // empty when refused
    std::string message;
    std::vector<std::string> log;
  };
  // The minus sign is a unary node of its own and the number under it is converted alone.
  // "-2147483648" is therefore refused: its operand 2147483648 is one above the largest int.
  const Case cases[] = {
      {"2147483647", "<int>2147483647", "", {}},
      {"2147483648L", "<long>2147483648L", "", {}},
      {"0x7fffffff", "<int>2147483647", "", {}},
      {"0x80000000L", "<long>2147483648L", "", {}},
      {"017", "<int>15", "", {}},
      {"10l", "<long>10L", "", {}},
      {"1.5", "<double>1.5", "", {}},
      {"1.5f", "<float>1.5F", "", {}},
      {"1.5d", "<double>1.5", "", {}},
      {"'a'", "<char>'a'", "", {}},
      {"'\\n'", "<char>'\\u000a'", "", {}},
      {"'\\u0041'", "<char>'A'", "", {}},
      {"'\\101'", "<char>'A'", "", {}},
      {"\"a\\\"\"", "\"a\\u0022\"", "", {}},
      {"true", "true", "", {}},
      {"false", "false", "", {}},
      {"null", "null", "", {}},
      {"2147483648",
       "",
       "Invalid numeric literal $0 | 2147483648",
       {"W Number can't be represented as jint: 2147483648",
        "E Internal parser error: Decimal integer literal could not be parsed"}},
      {"-2147483648",
       "",
       "Invalid numeric literal $0 | 2147483648",
       {"W Number can't be represented as jint: 2147483648",
        "E Internal parser error: Decimal integer literal could not be parsed",
        "E Internal parser error: NULL argument in unary expression"}},
      {"0x80000000",
       "",
       "Invalid numeric literal $0 | 0x80000000",
       {"W Number can't be represented as jint: 0x80000000",
        "E Internal parser error: Hex integer literal could not be parsed"}},
      {"07777777777777777777777777",
       "",
       "Invalid numeric literal $0 | 07777777777777777777777777",
       {"W Number 07777777777777777777777777 in base 8 could not be parsed",
        "E Internal parser error: Octal integer literal could not be parsed"}},
      // The refused literal's message wins over the general one the enclosing rule leads to.
      {"1 + 3000000000",
       "",
       "Invalid numeric literal $0 | 3000000000",
       {"W Number can't be represented as jint: 3000000000",
        "E Internal parser error: Decimal integer literal could not be parsed",
        "E Internal parser error: NULL argument in binary expression"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    const WalkedText walked = WalkTree(WalkerSyntaxTreeOf(c.text));
    EXPECT_EQ(walked.verbose, c.verbose);
    EXPECT_EQ(walked.message, c.message);
    // The whole list is compared, so order and number count too: first the conversion's warning,
    // then the rule that refused the literal, then the enclosing rule that found its operand
    // missing.
    EXPECT(walked.log == c.log);
  }
}

std::string WalkerRepeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST_CASE("Walker: 25 tree levels are walked, 26 are too complex and walk nothing") {
  // Each piece adds one level to the tree below the statement root and the leaf.
  const std::string pieces[][2] = {{"(", ")"}, {"- ", ""}, {"!", ""}};
  // The minus piece carries a space because the lexer refuses two adjacent minus signs.
  for (const auto& piece : pieces) {
    for (const int levels : {25, 26}) {
      // The statement root and the leaf take two levels and the pieces supply the rest: 25 levels
      // need 23 pieces, 26 need 24.
      const std::string text =
          WalkerRepeated(piece[0], levels - 2) + "0" + WalkerRepeated(piece[1], levels - 2);
      CAPTURE(text);
      const llk::RefAST tree = WalkerSyntaxTreeOf(text);
      // The limit is checked here on the tree itself, and below through Walk, which has to apply
      // the same one.
      EXPECT_EQ(JavaExpressionCompiler::VerifyMaxDepth(tree, 25), levels == 25);
      const WalkedText walked = WalkTree(tree);
      if (levels == 25) {
        EXPECT(!walked.verbose.empty());
        EXPECT_EQ(walked.message, "");
      } else {
        EXPECT_EQ(walked.verbose, "");
        EXPECT_EQ(walked.message, "Expression is too complex");
        // No rule ran: the refused literal inside would have said so.
        EXPECT(walked.log == std::vector<std::string>{"W The parsed expression tree is too deep"});
      }
    }
  }
  // The tree of "a" has two levels, the statement root and the identifier, so 2 is the smallest
  // depth that accepts it.
  EXPECT_FALSE(JavaExpressionCompiler::VerifyMaxDepth(WalkerSyntaxTreeOf("a"), 0));
  EXPECT(JavaExpressionCompiler::VerifyMaxDepth(WalkerSyntaxTreeOf("a"), 2));
  EXPECT_FALSE(JavaExpressionCompiler::VerifyMaxDepth(WalkerSyntaxTreeOf("a"), 1));
}

// Trees no parser makes, built by hand.
class WalkerHandTrees {
 public:
  // 72 is the highest type with a name in the token table, so the factory is ready for the types
  // used by the cases.
  WalkerHandTrees() { factory.setMaxNodeType(72); }
  // Children are appended in the order given, which becomes the sibling order that the rules walk.
  // Each call creates a new node, so no node is shared between two trees.
  llk::RefAST N(int type, const std::string& text, std::initializer_list<llk::RefAST> children = {}) {
    llk::RefAST node = factory.create(type, text);
    for (const llk::RefAST& child : children) node->addChild(child);
    return node;
  }
  llk::ASTFactory factory;
};

// Two outcomes are covered. Mostly the missing part makes the enclosing rules fail one after
// another up to the general message, and the log shows that chain from the inside out. An unknown
// operator or cast type, however, is reported while the expression is still built, with no message
// set.
TEST_CASE("Walker: unexpected nodes are reported, recovered from and refused") {
  using T = WalkerTokens;
  WalkerHandTrees h;
  struct Case {
    // Shown when a check fails, as these trees have no source text that could name them.
    std::string what;
    llk::RefAST tree;
    std::string message;
    std::vector<std::string> log;
    // The empty default is what a refused tree has to give, so only cases that still build an
    // expression spell it out.
    std::string concise = "";  // the walked expression, when there is one
  };
  // A node that fits no alternative is logged with its text, as in "unexpected AST node: ;". A
  // node standing where one certain type is required is logged as a mismatch, without its text.
  const Case cases[] = {
      {"unknown operand of a binary expression",
       h.N(T::STATEMENT, "statement",
           {h.N(T::BINARY_EXPRESSION, "binary_expression",
                {h.N(T::SEMI, ";"), h.N(T::ADD, "+"), h.N(T::Identifier, "b")})}),
       "Invalid expression syntax",
       {"E Internal parser error: unexpected AST node: ;",
        "E Internal parser error: NULL argument in binary expression"}},
      {"root that is no statement", h.N(T::Identifier, "a"), "Invalid expression syntax",
       {"E Internal parser error: Mismatched Token: expecting any AST node"}},
      {"empty statement", h.N(T::STATEMENT, "statement"), "Invalid expression syntax",
       {"E Internal parser error: unexpected AST node: <ASTNULL>"}},
      {"unknown operator: the node is built and refuses to compile later",
       h.N(T::STATEMENT, "statement",
           {h.N(T::BINARY_EXPRESSION, "binary_expression",
                {h.N(T::Identifier, "a"), h.N(T::COMMA, ","), h.N(T::Identifier, "b")})}),
       "",
       {"E Internal parser error: unexpected AST node: ,"},
       "a <?> b"},
      {"conditional without its colon",
       h.N(T::STATEMENT, "statement",
           {h.N(T::QUESTION, "?",
                {h.N(T::Identifier, "a"), h.N(T::Identifier, "b"), h.N(T::COMMA, ","),
                 h.N(T::Identifier, "c")})}),
       "Invalid expression syntax",
       {"E Internal parser error: Mismatched Token: expecting any AST node"}},
      {"index selector without its bracket",
       h.N(T::STATEMENT, "statement",
           {h.N(T::PRIMARY_SELECTOR, "primary_selector",
                {h.N(T::Identifier, "a"), h.N(T::LBRACK, "[", {h.N(T::Identifier, "i")})})}),
       "Invalid expression syntax",
       {"E Internal parser error: Mismatched Token: expecting any AST node",
        "E Internal parser error: PRIMARY_SELECTED inner expressions failed to compile"}},
      {"dot selector over a literal",
       h.N(T::STATEMENT, "statement",
           {h.N(T::PRIMARY_SELECTOR, "primary_selector",
                {h.N(T::Identifier, "a"),
                 h.N(T::DOT_SELECTOR, "dot_selector", {h.N(T::DEC_NUMERIC_LITERAL, "1")})})}),
       "Invalid expression syntax",
       {"E Internal parser error: unexpected AST node: 1",
        "E Internal parser error: Failed to parse dot expression",
        "E Internal parser error: PRIMARY_SELECTED inner expressions failed to compile"}},
      {"argument list over an unknown node",
       h.N(T::STATEMENT, "statement",
           {h.N(T::METHOD_CALL, "method_call",
                {h.N(T::Identifier, "f"), h.N(T::SEMI, ";")})}),
       "Invalid expression syntax",
       {"E Internal parser error: unexpected AST node: ;",
        "E Internal parser error: NULL method arguments in expression METHOD_CALL"}},
      // The operand is walked from the node after the one refused.
      {"cast of a type that is no name",
       h.N(T::STATEMENT, "statement",
           {h.N(T::TYPE_CAST, "type_cast", {h.N(T::SEMI, ";"), h.N(T::Identifier, "x")})}),
       "",
       {"E Internal parser error: unexpected AST node: ;"},
       "() x"},
      {"character literal of two units",
       h.N(T::STATEMENT, "statement", {h.N(T::CharacterLiteral, "ab")}),
       "Invalid expression syntax",
       {"E Internal parser error: Invalid character"}},
      {"empty character literal",
       h.N(T::STATEMENT, "statement", {h.N(T::CharacterLiteral, "")}),
       "Invalid expression syntax",
       {"E Internal parser error: Invalid character"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const WalkedText walked = WalkTree(c.tree);
    EXPECT_EQ(walked.message, c.message);
    EXPECT(walked.log == c.log);
    EXPECT_EQ(walked.concise, c.concise);
  }
}

// The first message is the most specific one, since it comes from the innermost rule that failed;
// later and more general ones must not replace it.
TEST_CASE("Walker: the first message of a walk wins, and a new walk starts empty") {
  JavaExpressionCompiler walker;
  walker.SetErrorMessage(FormatMessageModel{"first $0", {"x"}});
  walker.SetErrorMessage(FormatMessageModel{"second", {}});
  EXPECT_EQ(WalkerMessageText(walker.error_message()), "first $0 | x");
  // The walker still holds "first $0" here, so the empty message below proves that Walk clears it
  // before a walk that succeeds.
  const std::unique_ptr<JavaExpression> walked(walker.Walk(WalkerSyntaxTreeOf("a")));
  EXPECT(walked != nullptr);
  EXPECT_EQ(WalkerMessageText(walker.error_message()), "");
}

// The 73 names have the indexes 0 to 72. Type 73 is thus the first one past the table, and a
// negative type has to give null instead of being used as an index.
TEST_CASE("Walker: token names are the parser's, with null outside the table") {
  JavaExpressionCompiler walker;
  EXPECT_EQ(walker.getNumTokens(), 73);
  EXPECT_EQ(std::string(walker.getTokenName(37)), "Identifier");
  EXPECT_EQ(std::string(walker.getTokenName(0)), "<0>");
  EXPECT_EQ(std::string(walker.getTokenName(72)), "LINE_COMMENT");
  EXPECT(walker.getTokenName(73) == nullptr);
  EXPECT(walker.getTokenName(74) == nullptr);
  EXPECT(walker.getTokenName(-1) == nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
