/*
 * Turns a token stream into a syntax tree by recursive descent, one rule method per grammar
 * construct, with statement() at the top and the operator levels called from loosest to tightest
 * binding. A rule hands its tree to its caller through returnTree, and a failure travels as a
 * pending exception that callers test with Failed(). While a tree is being built, a syntax error
 * is recorded and tokens are skipped up to the rule's recovery set; during a guess nothing is
 * built or recorded. Guessing serves to tell a cast from a parenthesised expression, and its
 * answers are kept by token position so that nested casts are not tried over and over.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"

namespace zuraradi::zuvo {

namespace {

using ParserTokens = JavaExpressionParserTokenTypes;

// Indexed by token type, so the order must follow the numbers of the token enum; "<0>" and "<2>"
// fill the two numbers that have no name there. The closing nullptr is an end mark and not a
// token.
const char *const kParserTokenNames[] = {"<0>",
                                         "EOF",
                                         "<2>",
                                         "NULL_TREE_LOOKAHEAD",
                                         "STATEMENT",
                                         "BINARY_EXPRESSION",
                                         "INSTANCEOF_BINARY_EXPRESSION",
                                         "UNARY_EXPRESSION",
                                         "PARENTHESES_EXPRESSION",
                                         "TYPE_CAST",
                                         "TYPE_NAME",
                                         "PRIMARY_SELECTOR",
                                         "DOT_SELECTOR",
                                         "METHOD_CALL",
                                         "EXPRESSION_LIST",
                                         "\"null\"",
                                         "\"true\"",
                                         "\"false\"",
                                         "\"instanceof\"",
                                         "DOT",
                                         "HEX_NUMERIC_LITERAL",
                                         "OCT_NUMERIC_LITERAL",
                                         "FP_NUMERIC_LITERAL",
                                         "DEC_NUMERIC_LITERAL",
                                         "HexDigit",
                                         "DecDigit",
                                         "OctDigit",
                                         "NumericLiteral",
                                         "CharacterLiteral",
                                         "SingleCharacter",
                                         "StringLiteral",
                                         "StringCharacters",
                                         "StringCharacter",
                                         "EscapeSequence",
                                         "OctalEscape",
                                         "UnicodeEscape",
                                         "ZeroToThree",
                                         "Identifier",
                                         "LPAREN",
                                         "RPAREN",
                                         "LBRACE",
                                         "RBRACE",
                                         "LBRACK",
                                         "RBRACK",
                                         "SEMI",
                                         "COMMA",
                                         "ASSIGN",
                                         "CMP_GT",
                                         "CMP_LT",
                                         "BANG",
                                         "TILDE",
                                         "QUESTION",
                                         "COLON",
                                         "EQUAL",
                                         "CMP_LE",
                                         "CMP_GE",
                                         "NOTEQUAL",
                                         "AND",
                                         "OR",
                                         "ADD",
                                         "SUB",
                                         "MUL",
                                         "DIV",
                                         "BITAND",
                                         "BITOR",
                                         "CARET",
                                         "MOD",
                                         "SHIFT_LEFT",
                                         "SHIFT_RIGHT_S",
                                         "SHIFT_RIGHT_U",
                                         "WS",
                                         "COMMENT",
                                         "LINE_COMMENT",
                                         nullptr};
// One more than the highest type, LINE_COMMENT = 72, because index 0 counts too.
constexpr int kParserTokenCount = 73;
// Catches an entry added or dropped, with the nullptr as the extra one. It cannot catch two names
// that were swapped.
static_assert(sizeof(kParserTokenNames) / sizeof(kParserTokenNames[0]) == kParserTokenCount + 1);

// A token set of the given members and all members of `base` (256 bits, 32 per
// word).
llk::BitSet ParserTokenSet(std::initializer_list<int> members,
                           std::initializer_list<const llk::BitSet *> bases = {}) {
  // Only the low 32 bits of each word are used, so type t is bit t % 32 of word t / 32. RPAREN =
  // 39 becomes bit 7 of word 1. Eight words put the limit at type 255; a larger member would write
  // past the vector.
  std::vector<uint64_t> words(8, 0);
  for (const int member : members) words[member / 32] |= uint64_t{1} << (member % 32);
  for (const llk::BitSet *base : bases) {
    for (int t = 0; t < 256; ++t) {
      if (base->member(static_cast<unsigned>(t))) words[t / 32] |= uint64_t{1} << (t % 32);
    }
  }
  return llk::BitSet(words.data(), static_cast<unsigned>(words.size()));
}

// These sets are built at program start in the order they are written, and each one copies the
// members of its bases at that moment. A set must therefore stay below every set it names, or it
// would copy from one that is not built yet.
const llk::BitSet kParserSetStatement = ParserTokenSet({ParserTokens::EOF_});
// The tokens that can end an expression: the end of input, a closing parenthesis or bracket, a
// comma between arguments, or the colon of a conditional.
const llk::BitSet kParserSetExpression =
    ParserTokenSet({ParserTokens::EOF_, ParserTokens::RPAREN, ParserTokens::RBRACK,
                    ParserTokens::COMMA, ParserTokens::COLON});
const llk::BitSet kParserSetExpressionList = ParserTokenSet({ParserTokens::RPAREN});
// From here on, the set of a level holds what may follow a complete operand chain of that level:
// the operators of the next looser level plus everything in that level's set. kParserSetBitOr thus
// comes to AND, OR, QUESTION and the five tokens that end an expression. A level's own operators
// are left out, since its loop has used them up by then.
const llk::BitSet kParserSetOr = ParserTokenSet({ParserTokens::QUESTION}, {&kParserSetExpression});
const llk::BitSet kParserSetAnd = ParserTokenSet({ParserTokens::OR}, {&kParserSetOr});
const llk::BitSet kParserSetBitOr = ParserTokenSet({ParserTokens::AND}, {&kParserSetAnd});
const llk::BitSet kParserSetXor = ParserTokenSet({ParserTokens::BITOR}, {&kParserSetBitOr});
const llk::BitSet kParserSetBitAnd = ParserTokenSet({ParserTokens::CARET}, {&kParserSetXor});
const llk::BitSet kParserSetEquality = ParserTokenSet({ParserTokens::BITAND}, {&kParserSetBitAnd});
// Used for more than recovery: instanceofExpression() and classOrInterfaceType() also test their
// next token against it. It contains RPAREN, which is what lets the type inside a cast end at its
// parenthesis.
const llk::BitSet kParserSetInstanceof =
    ParserTokenSet({ParserTokens::EQUAL, ParserTokens::NOTEQUAL}, {&kParserSetEquality});
const llk::BitSet kParserSetComparison = ParserTokenSet(
    {ParserTokens::CMP_GT, ParserTokens::CMP_LT, ParserTokens::CMP_LE, ParserTokens::CMP_GE});
const llk::BitSet kParserSetRelational =
    ParserTokenSet({ParserTokens::LITERAL_instanceof}, {&kParserSetInstanceof});
const llk::BitSet kParserSetShift = ParserTokenSet(
    {ParserTokens::CMP_GT, ParserTokens::CMP_LT, ParserTokens::CMP_LE, ParserTokens::CMP_GE},
    {&kParserSetRelational});
const llk::BitSet kParserSetShiftOperators = ParserTokenSet(
    {ParserTokens::SHIFT_LEFT, ParserTokens::SHIFT_RIGHT_S, ParserTokens::SHIFT_RIGHT_U});
const llk::BitSet kParserSetAdditive =
    ParserTokenSet({}, {&kParserSetShift, &kParserSetShiftOperators});
const llk::BitSet kParserSetAdditiveOperators =
    ParserTokenSet({ParserTokens::ADD, ParserTokens::SUB});
const llk::BitSet kParserSetMultiplicative =
    ParserTokenSet({}, {&kParserSetAdditive, &kParserSetAdditiveOperators});
const llk::BitSet kParserSetMultiplicativeOperators =
    ParserTokenSet({ParserTokens::MUL, ParserTokens::DIV, ParserTokens::MOD});
const llk::BitSet kParserSetUnary =
    ParserTokenSet({}, {&kParserSetMultiplicative, &kParserSetMultiplicativeOperators});
const llk::BitSet kParserSetLiterals = ParserTokenSet(
    {ParserTokens::LITERAL_null, ParserTokens::LITERAL_true, ParserTokens::LITERAL_false,
     ParserTokens::HEX_NUMERIC_LITERAL, ParserTokens::OCT_NUMERIC_LITERAL,
     ParserTokens::FP_NUMERIC_LITERAL, ParserTokens::DEC_NUMERIC_LITERAL,
     ParserTokens::CharacterLiteral, ParserTokens::StringLiteral});
// Tokens that can begin a primary. The signs, BANG and TILDE are absent because the unary rules
// take them first.
const llk::BitSet kParserSetPrimaryFirst =
    ParserTokenSet({ParserTokens::Identifier, ParserTokens::LPAREN}, {&kParserSetLiterals});
// Second tokens accepted after any first token of a primary, pooled into one set and not matched
// to a particular first token. BANG and TILDE are here for the case where the first token is
// LPAREN. The test is a coarse filter: two literals in a row pass it and are refused later, when
// instanceofExpression() finds the second one where an operator or an end should be.
const llk::BitSet kParserSetPrimarySecond = ParserTokenSet({ParserTokens::EOF_,
                                                            ParserTokens::LITERAL_instanceof,
                                                            ParserTokens::DOT,
                                                            ParserTokens::Identifier,
                                                            ParserTokens::LPAREN,
                                                            ParserTokens::RPAREN,
                                                            ParserTokens::LBRACK,
                                                            ParserTokens::RBRACK,
                                                            ParserTokens::COMMA,
                                                            ParserTokens::CMP_GT,
                                                            ParserTokens::CMP_LT,
                                                            ParserTokens::BANG,
                                                            ParserTokens::TILDE,
                                                            ParserTokens::QUESTION,
                                                            ParserTokens::COLON,
                                                            ParserTokens::EQUAL,
                                                            ParserTokens::CMP_LE,
                                                            ParserTokens::CMP_GE,
                                                            ParserTokens::NOTEQUAL,
                                                            ParserTokens::AND,
                                                            ParserTokens::OR,
                                                            ParserTokens::ADD,
                                                            ParserTokens::SUB,
                                                            ParserTokens::MUL,
                                                            ParserTokens::DIV,
                                                            ParserTokens::BITAND,
                                                            ParserTokens::BITOR,
                                                            ParserTokens::CARET,
                                                            ParserTokens::MOD,
                                                            ParserTokens::SHIFT_LEFT,
                                                            ParserTokens::SHIFT_RIGHT_S,
                                                            ParserTokens::SHIFT_RIGHT_U},
                                                           {&kParserSetLiterals});
// Adds the two tokens that start a selector to what may follow a unary expression. LPAREN is not a
// member, so a rule that reads a name has to check for a call before it tests this set.
const llk::BitSet kParserSetPrimary =
    ParserTokenSet({ParserTokens::DOT, ParserTokens::LBRACK}, {&kParserSetUnary});
const llk::BitSet kParserSetExpressionStart =
    ParserTokenSet({ParserTokens::Identifier, ParserTokens::LPAREN, ParserTokens::BANG,
                    ParserTokens::TILDE, ParserTokens::ADD, ParserTokens::SUB},
                   {&kParserSetLiterals});
// kParserSetExpressionStart without ADD and SUB, which unaryExpression() handles in a branch of
// its own before it looks here.
const llk::BitSet kParserSetUnaryOperand = ParserTokenSet(
    {ParserTokens::Identifier, ParserTokens::LPAREN, ParserTokens::BANG, ParserTokens::TILDE},
    {&kParserSetLiterals});

}  // namespace

const char *const *JavaExpressionTokenNames() { return kParserTokenNames; }

// Counts one level of nesting for its lifetime; past the limit it marks the
// parse too complex and leaves an exception pending that no rule recovers from.
class JavaExpressionParser::Nesting {
 public:
  // The constructor can leave an exception pending but cannot stop its caller, so each use is
  // followed by a Failed() test before any token is read.
  explicit Nesting(JavaExpressionParser *parser) : parser_(parser) {
    // The count goes up even when the limit is passed, because the destructor runs in that case
    // too and takes one off again.
    if (++parser_->nesting_ > kMaxNesting) {
      parser_->too_complex_ = true;
      parser_->SetException(new llk::LLkException("Expression is too complex"));
    }
  }
  Nesting(const Nesting &) = delete;
  Nesting &operator=(const Nesting &) = delete;
  ~Nesting() { --parser_->nesting_; }

 private:
  JavaExpressionParser *const parser_;
};

// Two tokens of lookahead are what unaryExpressionNotPlusMinus() needs when it inspects LA(2).
JavaExpressionParser::JavaExpressionParser(llk::TokenStream &stream) : llk::LLkParser(stream, 2) {}

// 72 is LINE_COMMENT, the highest token type, so it has to grow along with the enum.
void JavaExpressionParser::initializeASTFactory(llk::ASTFactory &f) { f.setMaxNodeType(72); }

const char *const *JavaExpressionParser::getTokenNames() const { return kParserTokenNames; }

int JavaExpressionParser::getNumTokens() const { return kParserTokenCount; }

// A type above 73 gives null by the test, and 73 itself gives null by reading the end mark of the
// table.
const char *JavaExpressionParser::getTokenName(int t) const {
  return t > kParserTokenCount ? nullptr : kParserTokenNames[t];
}

// Messages gather in errors in the order they are met, and parsing goes on. A caller has to look
// there to learn whether the text was accepted, since a recovered error leaves no exception
// behind.
void JavaExpressionParser::reportError(const llk::RecognitionException &e) {
  errors.push_back(e.getMessage());
}

void JavaExpressionParser::reportError(const std::string &s) { errors.push_back(s); }

// position_ counts the tokens taken so far and is the key under which cast guesses are stored.
// Code that moves the stream by other means, as GuessCast() and SkipGuessedCast() do, must set
// position_ itself.
void JavaExpressionParser::consume() {
  llk::LLkParser::consume();
  ++position_;
}

// Looking ahead can make the scanner read new text and fail. The failure is noted at once, because
// a rule that goes on to raise its own syntax error would replace the pending exception.
int JavaExpressionParser::LA(int i) {
  const int type = llk::LLkParser::LA(i);
  NoteGuessScannerFailure();
  return type;
}

llk::RefCount<llk::Token> JavaExpressionParser::LT(int i) {
  llk::RefCount<llk::Token> token = llk::LLkParser::LT(i);
  NoteGuessScannerFailure();
  return token;
}

// Acts only during a guess and keeps the first failure with its message. GuessCast() reads both to
// tell a broken token stream from a text that merely is not a cast.
void JavaExpressionParser::NoteGuessScannerFailure() {
  if (Building() || guess_scanner_failed_) return;
  llk::LLkException *pending = ActiveException();
  if (llk::KindCast<llk::TokenStreamException>(pending) == nullptr) return;
  guess_scanner_failed_ = true;
  guess_scanner_message_ = pending->getMessage();
}

void JavaExpressionParser::NoViableAlternative() {
  SetException(new llk::NoViableAltException(LT(1), getFilename()));
}

// Handles syntax errors only, and only while building. Other exceptions stay pending and unwind
// the whole parse, and during a guess a syntax error stays pending as well, since it is the answer
// GuessCast() waits for.
void JavaExpressionParser::Recover(const llk::BitSet &recovery) {
  llk::LLkException *pending = ActiveException();
  auto *recognition = llk::KindCast<llk::RecognitionException>(pending);
  if (recognition == nullptr || !Building()) return;
  reportError(*recognition);
  ClearException();
  // One token is dropped before the search, so recovery moves forward even if the offending token
  // is itself in the recovery set.
  consume();
  consumeUntil(recovery);
}

// Puts everything built so far under a new node and makes that node the root. For a + b - c the
// first turn gives (BINARY a + b), and the second wraps that whole tree before adding - and c,
// which makes the chain group to the left.
void JavaExpressionParser::Wrap(llk::ASTPair *pair, int type, const char *text) {
  if (!Building()) return;
  const llk::RefAST tree = nodeFactory->make({nodeFactory->create(type, text), pair->root});
  pair->root = tree;
  const llk::RefAST first = tree->getFirstChild();
  // The child pointer must end on the last child of the new node, so that the next node is
  // appended behind the existing ones. With no children it points at the node itself.
  pair->child = first ? first : tree;
  pair->advanceChildToEnd();
}

// returnTree is shared by all rules and overwritten by the next one called, so this has to run
// directly after the rule whose tree is wanted.
void JavaExpressionParser::AddRuleTree(llk::ASTPair *pair) {
  if (Building()) nodeFactory->addASTChild(*pair, returnTree);
}

void JavaExpressionParser::MatchWithNode(llk::ASTPair *pair, int type, bool root) {
  if (Building()) {
    // The node is made before match(), which moves past the token it is made from. If match() then
    // fails, the rule is left and the half-built pair is dropped.
    const llk::RefAST node = nodeFactory->create(LT(1));
    if (root) {
      nodeFactory->makeASTRoot(*pair, node);
    } else {
      nodeFactory->addASTChild(*pair, node);
    }
  }
  match(type);
}

// Each rule runs its alternative in a block it leaves on the first failure,
// then recovers, and publishes its tree only when nothing is pending.
#define ZUVO_PARSER_RULE_BEGIN \
  returnTree = llk::nullAST;   \
  llk::ASTPair pair;           \
  llk::RefAST result = llk::nullAST;
// After a recovered error, result is still null unless the rule had reached its end, so the caller
// carries on with a null tree. While an exception is pending, returnTree may still hold the tree
// of some sub-rule and must not be read.
#define ZUVO_PARSER_RULE_END(recovery) \
  Recover(recovery);                   \
  if (!Failed()) returnTree = result;
// The break leaves the nearest enclosing loop, which has to be the do block of the rule. Inside a
// real loop it would end only that loop, so the loops in this parser test Failed() by hand and
// carry a flag out.
#define ZUVO_PARSER_CALL(call) \
  call;                        \
  if (Failed()) break;
#define ZUVO_PARSER_SUBRULE(rule) \
  rule();                         \
  if (Failed()) break;            \
  AddRuleTree(&pair);

// The entry rule: one expression and then the end of input. The STATEMENT node is put on before
// EOF_ is matched, so the end token gets no node.
void JavaExpressionParser::statement() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_SUBRULE(expression)
    Wrap(&pair, STATEMENT, "statement");
    ZUVO_PARSER_CALL(match(EOF_))
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetStatement)
}

void JavaExpressionParser::expression() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_SUBRULE(conditionalExpression)
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetExpression)
}

// QUESTION becomes the root over the condition, the middle expression, COLON and the last operand.
// The last operand is again a conditionalExpression, so a ? b : c ? d : e groups as a ? b : (c ? d
// : e). This recursion is why a chain of conditionals counts as nesting.
void JavaExpressionParser::conditionalExpression() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_SUBRULE(conditionalOrExpression)
    const int next = LA(1);
    if (next == QUESTION) {
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(MatchWithNode(&pair, QUESTION, true))
      ZUVO_PARSER_SUBRULE(expression)
      ZUVO_PARSER_CALL(MatchWithNode(&pair, COLON, false))
      ZUVO_PARSER_SUBRULE(conditionalExpression)
    } else if (next != EOF_ && next != RPAREN && next != RBRACK && next != COMMA && next != COLON) {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetExpression)
}

// Shared body of the left-associative levels: operand parses the next tighter level, and operators
// holds the tokens of this one. It loops where the conditional rule recurses, so a long chain such
// as a + b + c uses up no nesting levels, although each turn makes the tree one level deeper.
void JavaExpressionParser::BinaryLevel(void (JavaExpressionParser::*operand)(),
                                       const llk::BitSet &operators, const llk::BitSet &recovery) {
  ZUVO_PARSER_RULE_BEGIN
  do {
    (this->*operand)();
    if (Failed()) break;
    AddRuleTree(&pair);
    bool failed = false;
    while (operators.member(static_cast<unsigned>(LA(1)))) {
      Wrap(&pair, BINARY_EXPRESSION, "binary_expression");
      // The type asked for is the one the loop test has just seen, so the match cannot meet a
      // different token.
      MatchWithNode(&pair, LA(1), false);
      (this->*operand)();
      if (Failed()) {
        failed = true;
        break;
      }
      AddRuleTree(&pair);
    }
    // The LA(1) that ended the loop may itself have left an exception pending, so reaching the end
    // of the loop is not yet proof of success.
    if (failed || Failed()) break;
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(recovery)
}

// First of the binary levels. Each passes the next tighter rule as its operand, and that order
// alone sets precedence: in a || b && c the right operand is parsed by conditionalAndExpression()
// and so takes in b && c as a whole.
void JavaExpressionParser::conditionalOrExpression() {
  static const llk::BitSet operators = ParserTokenSet({OR});
  BinaryLevel(&JavaExpressionParser::conditionalAndExpression, operators, kParserSetOr);
}

void JavaExpressionParser::conditionalAndExpression() {
  static const llk::BitSet operators = ParserTokenSet({AND});
  BinaryLevel(&JavaExpressionParser::inclusiveOrExpression, operators, kParserSetAnd);
}

void JavaExpressionParser::inclusiveOrExpression() {
  static const llk::BitSet operators = ParserTokenSet({BITOR});
  BinaryLevel(&JavaExpressionParser::exclusiveOrExpression, operators, kParserSetBitOr);
}

void JavaExpressionParser::exclusiveOrExpression() {
  static const llk::BitSet operators = ParserTokenSet({CARET});
  BinaryLevel(&JavaExpressionParser::andExpression, operators, kParserSetXor);
}

void JavaExpressionParser::andExpression() {
  static const llk::BitSet operators = ParserTokenSet({BITAND});
  BinaryLevel(&JavaExpressionParser::equalityExpression, operators, kParserSetBitAnd);
}

void JavaExpressionParser::equalityExpression() {
  static const llk::BitSet operators = ParserTokenSet({EQUAL, NOTEQUAL});
  BinaryLevel(&JavaExpressionParser::instanceofExpression, operators, kParserSetEquality);
}

// Takes at most one instanceof, since this is a test and not a loop; a second one after the type
// is refused by classOrInterfaceType(). The right side is a type name, so the shared binary body
// cannot serve here.
void JavaExpressionParser::instanceofExpression() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_SUBRULE(relationalExpression)
    if (LA(1) == LITERAL_instanceof) {
      Wrap(&pair, INSTANCEOF_BINARY_EXPRESSION, "instanceof_binary_expression");
      ZUVO_PARSER_CALL(MatchWithNode(&pair, LITERAL_instanceof, false))
      ZUVO_PARSER_SUBRULE(classOrInterfaceType)
    } else if (!kParserSetInstanceof.member(static_cast<unsigned>(LA(1)))) {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetInstanceof)
}

void JavaExpressionParser::relationalExpression() {
  BinaryLevel(&JavaExpressionParser::shiftExpression, kParserSetComparison, kParserSetRelational);
}

// A dotted name nests to the right and the dots get no nodes: java.lang.String becomes (TYPE_NAME
// java (TYPE_NAME lang (TYPE_NAME String))).
void JavaExpressionParser::classOrInterfaceType() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_CALL(MatchWithNode(&pair, Identifier, false))
    if (LA(1) == DOT) {
      ZUVO_PARSER_CALL(match(DOT))
      ZUVO_PARSER_SUBRULE(classOrInterfaceType)
    } else if (!kParserSetInstanceof.member(static_cast<unsigned>(LA(1)))) {
      NoViableAlternative();
      break;
    }
    Wrap(&pair, TYPE_NAME, "type_name");
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetInstanceof)
}

void JavaExpressionParser::shiftExpression() {
  BinaryLevel(&JavaExpressionParser::additiveExpression, kParserSetShiftOperators, kParserSetShift);
}

void JavaExpressionParser::additiveExpression() {
  BinaryLevel(&JavaExpressionParser::multiplicativeExpression, kParserSetAdditiveOperators,
              kParserSetAdditive);
}

void JavaExpressionParser::multiplicativeExpression() {
  BinaryLevel(&JavaExpressionParser::unaryExpression, kParserSetMultiplicativeOperators,
              kParserSetMultiplicative);
}

// The sign and its operand are first added side by side and then put under one UNARY_EXPRESSION
// node. The operand is parsed by this same rule, so signs can be stacked, each taking one nesting
// level.
void JavaExpressionParser::unaryExpression() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    const int next = LA(1);
    if (next == ADD || next == SUB) {
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(MatchWithNode(&pair, next, false))
      ZUVO_PARSER_SUBRULE(unaryExpression)
      Wrap(&pair, UNARY_EXPRESSION, "unary_expression");
    } else if (kParserSetUnaryOperand.member(static_cast<unsigned>(next))) {
      ZUVO_PARSER_SUBRULE(unaryExpressionNotPlusMinus)
    } else {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetUnary)
}

// Tries a cast at the current token and puts the stream back, so no token is used up whatever the
// answer. False can also mean that the parse must end, so the caller has to test Failed() before
// it trusts the result.
bool JavaExpressionParser::GuessCast() {
  const int at = position_;
  // In (a)(b)c the trial at token 0 also settles the guess at token 3. When the outer cast is then
  // parsed for real, token 3 is answered from the table; without it, each further cast in a row
  // would double the work.
  if (const CastGuess *known = KnownGuess(at); known != nullptr) return known->cast;
  const int start = mark();
  // A raised guess level stops the rules below from building nodes and from recovering, so the
  // first syntax error comes back here still pending.
  ++inputState->guessLevel;
  castExpression();
  if (guess_scanner_failed_) {
    // The trial may have replaced the scanner's failure with one of its own;
    // the failure stands, whatever the trial made of it.
    rewind(start);
    // consume() moved position_ along during the trial, so it has to go back together with the
    // stream.
    position_ = at;
    --inputState->guessLevel;
    if (llk::KindCast<llk::TokenStreamException>(ActiveException()) == nullptr) {
      SetException(new llk::TokenStreamException(guess_scanner_message_));
    }
    return false;
  }
  bool cast = true;
  // Read before the rewind, while position_ still stands just behind the last token of the trial.
  const int end = position_;
  if (llk::LLkException *pending = ActiveException(); pending != nullptr) {
    cast = false;
    // A scanner failure, or a text too deep, ends the parse: only a syntax
    // error is the guess's own outcome.
    if (llk::KindCast<llk::RecognitionException>(pending) == nullptr) {
      // The exception is left pending and no guess is stored, since the trial was cut short and
      // settled nothing.
      rewind(start);
      position_ = at;
      --inputState->guessLevel;
      return false;
    }
    // A syntax error here just means "not a cast". It must be cleared, or the caller would take it
    // for a failure of its own.
    ClearException();
  }
  rewind(start);
  position_ = at;
  --inputState->guessLevel;
  // The table grows to reach this position. Slots skipped on the way keep their default values,
  // and the leading true marks this one as filled.
  if (cast_guesses_.size() <= static_cast<size_t>(at)) {
    cast_guesses_.resize(static_cast<size_t>(at) + 1);
  }
  // All Nesting objects of the trial are gone by now, so nesting_ is again the depth at which the
  // trial began.
  cast_guesses_[static_cast<size_t>(at)] = CastGuess{true, cast, end, nesting_};
  return cast;
}

// Jumps over a cast that a trial has already read through, for use during an outer guess, where no
// tree is wanted. The depth must equal the one of the trial, because the same text begun deeper
// could pass the nesting limit.
bool JavaExpressionParser::SkipGuessedCast() {
  const CastGuess *known = KnownGuess(position_);
  if (known == nullptr || !known->cast || known->nesting != nesting_) return false;
  // The trial read every token up to its end, and the guess's mark keeps them queued.
  inputState->input->consume(known->end - position_);
  // The stream was moved directly and not through consume(), so the position is set here. For the
  // inner cast of (a)(b)c the guess runs from 3 to 7, and four tokens are skipped.
  position_ = known->end;
  returnTree = llk::nullAST;
  return true;
}

// Parses an operand that does not begin with a sign. As this is also the operand of a cast, (a) -
// b fails as a cast and is read as a subtraction, while (a) b is a cast. After BANG or TILDE a
// sign is allowed again, as in !-x.
void JavaExpressionParser::unaryExpressionNotPlusMinus() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    const int next = LA(1);
    if (next == BANG || next == TILDE) {
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(MatchWithNode(&pair, next, false))
      ZUVO_PARSER_SUBRULE(unaryExpression)
      Wrap(&pair, UNARY_EXPRESSION, "unary_expression");
      result = pair.root;
      break;
    }
    bool cast = false;
    // A type starts with an Identifier, so (1) is never tried. Two tokens cannot decide between
    // (a) b and (a) + b, hence the trial.
    if (next == LPAREN && LA(2) == Identifier) {
      cast = GuessCast();
      if (Failed()) break;
    }
    if (cast) {
      // While building, the cast is always parsed in full, because the trial left no tree behind.
      if (Building() || !SkipGuessedCast()) {
        ZUVO_PARSER_SUBRULE(castExpression)
      }
    } else if (kParserSetPrimaryFirst.member(static_cast<unsigned>(LA(1))) &&
               kParserSetPrimarySecond.member(static_cast<unsigned>(LA(2)))) {
      ZUVO_PARSER_SUBRULE(primary)
      bool failed = false;
      // Selectors stack to the left: a.b[0] becomes a PRIMARY_SELECTOR holding the one for a.b and
      // then the index. The cast branch has no such loop, since in (T) a.b the operand of the cast
      // has already taken .b with it.
      while (LA(1) == DOT || LA(1) == LBRACK) {
        Wrap(&pair, PRIMARY_SELECTOR, "primary_selector");
        selector();
        if (Failed()) {
          failed = true;
          break;
        }
        AddRuleTree(&pair);
      }
      if (failed) break;
    } else {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetUnary)
}

// Runs both as the trial of GuessCast() and as the real parse, so it must accept the same text in
// both. The parentheses get no nodes; TYPE_CAST holds the type and then the operand.
void JavaExpressionParser::castExpression() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    Nesting level(this);
    if (Failed()) break;
    ZUVO_PARSER_CALL(match(LPAREN))
    ZUVO_PARSER_SUBRULE(classOrInterfaceType)
    ZUVO_PARSER_CALL(match(RPAREN))
    ZUVO_PARSER_SUBRULE(unaryExpressionNotPlusMinus)
    Wrap(&pair, TYPE_CAST, "type_cast");
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetUnary)
}

// A name directly followed by LPAREN is a call and becomes METHOD_CALL over the name and its
// arguments. A parenthesised expression keeps a node of its own, although its two parentheses are
// matched without nodes.
void JavaExpressionParser::primary() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    const int next = LA(1);
    if (kParserSetLiterals.member(static_cast<unsigned>(next))) {
      ZUVO_PARSER_SUBRULE(literal)
    } else if (next == Identifier) {
      ZUVO_PARSER_CALL(MatchWithNode(&pair, Identifier, false))
      if (LA(1) == LPAREN) {
        ZUVO_PARSER_SUBRULE(arguments)
        Wrap(&pair, METHOD_CALL, "method_call");
      } else if (!kParserSetPrimary.member(static_cast<unsigned>(LA(1)))) {
        NoViableAlternative();
        break;
      }
    } else if (next == LPAREN) {
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(match(LPAREN))
      ZUVO_PARSER_SUBRULE(expression)
      ZUVO_PARSER_CALL(match(RPAREN))
      Wrap(&pair, PARENTHESES_EXPRESSION, "parentheses_expression");
    } else {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetPrimary)
}

// Parses one step after a primary. A dot step is always wrapped in DOT_SELECTOR, with a
// METHOD_CALL inside if arguments follow the name. An index step has LBRACK as its root, over the
// expression and RBRACK.
void JavaExpressionParser::selector() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    if (LA(1) == DOT) {
      ZUVO_PARSER_CALL(match(DOT))
      ZUVO_PARSER_CALL(MatchWithNode(&pair, Identifier, false))
      if (LA(1) == LPAREN) {
        ZUVO_PARSER_SUBRULE(arguments)
        Wrap(&pair, METHOD_CALL, "method_call");
      } else if (!kParserSetPrimary.member(static_cast<unsigned>(LA(1)))) {
        NoViableAlternative();
        break;
      }
      Wrap(&pair, DOT_SELECTOR, "dot_selector");
    } else if (LA(1) == LBRACK) {
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(MatchWithNode(&pair, LBRACK, true))
      ZUVO_PARSER_SUBRULE(expression)
      ZUVO_PARSER_CALL(MatchWithNode(&pair, RBRACK, false))
    } else {
      NoViableAlternative();
      break;
    }
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetPrimary)
}

// For empty parentheses no sub-rule adds anything, so the published tree is null. Otherwise it is
// the EXPRESSION_LIST of the arguments.
void JavaExpressionParser::arguments() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    Nesting level(this);
    if (Failed()) break;
    ZUVO_PARSER_CALL(match(LPAREN))
    if (kParserSetExpressionStart.member(static_cast<unsigned>(LA(1)))) {
      ZUVO_PARSER_SUBRULE(expressionList)
    } else if (LA(1) != RPAREN) {
      NoViableAlternative();
      break;
    }
    ZUVO_PARSER_CALL(match(RPAREN))
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetPrimary)
}

// The list nests to the right and the commas get no nodes: a, b becomes (EXPRESSION_LIST a
// (EXPRESSION_LIST b)). Anything but a comma or RPAREN after an argument is an error.
void JavaExpressionParser::expressionList() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    ZUVO_PARSER_SUBRULE(expression)
    if (LA(1) == COMMA) {
      // Each further argument nests the list one level deeper.
      Nesting level(this);
      if (Failed()) break;
      ZUVO_PARSER_CALL(match(COMMA))
      ZUVO_PARSER_SUBRULE(expressionList)
    } else if (LA(1) != RPAREN) {
      NoViableAlternative();
      break;
    }
    Wrap(&pair, EXPRESSION_LIST, "expression_list");
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetExpressionList)
}

// Makes a single node that keeps the token's own type, so a reader of the tree can tell the kinds
// of literal apart by node type.
void JavaExpressionParser::literal() {
  ZUVO_PARSER_RULE_BEGIN
  do {
    if (!kParserSetLiterals.member(static_cast<unsigned>(LA(1)))) {
      NoViableAlternative();
      break;
    }
    ZUVO_PARSER_CALL(MatchWithNode(&pair, LA(1), false))
    result = pair.root;
  } while (false);
  ZUVO_PARSER_RULE_END(kParserSetPrimary)
}

#undef ZUVO_PARSER_RULE_BEGIN
#undef ZUVO_PARSER_RULE_END
#undef ZUVO_PARSER_CALL
#undef ZUVO_PARSER_SUBRULE

}  // namespace zuraradi::zuvo
