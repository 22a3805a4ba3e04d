/*
 * Runs the tree walker's match checks, exception cell, factory setting and output against small
 * hand-made nodes. A table of nodes and types covers the three forms of match, and a counting
 * exception shows when the cell destroys what it holds. Output is checked in a child process,
 * where both standard streams are gathered into one text.
 */
#include "llk/tree_parser.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "llk/ast_factory.h"
#include "llk/bit_set.h"
#include "llk/common_ast.h"
#include "llk/exception_slot.h"
#include "llk/recognition_exceptions.h"
#include "llk/token.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace llk {
namespace {

constexpr int kTreeIdentifier = 37;
constexpr int kTreeAdd = 59;
constexpr int kTreeTokenCount = 73;

// Supplies the two pure virtual methods so that a walker can be made, and opens the protected
// guess level to the trace test.
class TestTreeParser : public TreeParser {
 public:
  const char* getTokenName(int) const override { return "?"; }
  int getNumTokens() const override { return kTreeTokenCount; }
  void setGuessLevel(int level) { inputState->guessLevel = level; }
};

// A counted exception, to see which one the cell destroys.
class CountedTreeException : public RecognitionException {
 public:
  // The counter goes up here and down in the destructor, so it equals the number of these
  // exceptions still alive.
  explicit CountedTreeException(int* live) : RecognitionException("counted", "", -1, -1), live_(live) {
    ++*live_;
  }
  ~CountedTreeException() override { --*live_; }

 private:
  int* live_;
};

// Members are laid out 32 to a word although the words are 64 bits wide: 59 becomes bit 27 of word
// 1. Three words cover 0 to 95, and `member` must stay in that range.
llk::BitSet TreeSetOf(int member) {
  uint64_t words[3] = {0, 0, 0};
  words[member / 32] |= uint64_t{1} << (member % 32);
  return BitSet(words, 3);
}

TEST_CASE("TreeParser match accepts only a real node of the expected type") {
  ASTFactory factory;
  factory.setMaxNodeType(72);
  const RefAST identifier = factory.create(kTreeIdentifier, "a");
  struct Case {
    const char* what;
    RefAST node;
    int type;
    bool match;      // match (t, type)
    bool match_set;  // match (t, {type})
    bool match_not;  // matchNot (t, type)
  };
  // The null and ASTNULL rows expect failure from all three calls: matchNot needs a real node too,
  // and asking for ASTNULL's own type does not make it match.
  const Case cases[] = {
      {"node of the type", identifier, kTreeIdentifier, true, true, false},
      {"node of another type", identifier, kTreeAdd, false, false, true},
      {"null position", nullAST, kTreeIdentifier, false, false, false},
      {"null position, end type", nullAST, kNullTreeLookahead, false, false, false},
      {"ASTNULL", TreeParser::ASTNULL, kNullTreeLookahead, false, false, false},
      {"ASTNULL, other type", TreeParser::ASTNULL, kTreeIdentifier, false, false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // A successful match leaves the cell as it was, so each row gets a new walker and the cell is
    // cleared between calls; otherwise an old failure would be taken for a new one.
    TestTreeParser walker;
    walker.match(c.node, c.type);
    EXPECT_EQ(walker.ActiveException() == nullptr, c.match);
    if (!c.match) {
      auto* mismatch = KindCast<MismatchedTokenException>(walker.ActiveException());
      REQUIRE(mismatch != nullptr);
      // The message does not mention the type asked for, so one text serves every failing row.
      EXPECT_EQ(mismatch->getMessage(), "Mismatched Token: expecting any AST node");
      EXPECT_EQ(mismatch->toString(), "<AST>: Mismatched Token: expecting any AST node");
    }
    walker.ClearException();
    walker.match(c.node, TreeSetOf(c.type));
    EXPECT_EQ(walker.ActiveException() == nullptr, c.match_set);
    walker.ClearException();
    walker.matchNot(c.node, c.type);
    EXPECT_EQ(walker.ActiveException() == nullptr, c.match_not);
  }
  EXPECT_EQ(TreeParser::ASTNULL->getType(), kNullTreeLookahead);
  EXPECT_EQ(TreeParser::ASTNULL->toString(), "<ASTNULL>");
}

TEST_CASE("TreeParser keeps only the last failure, and destroys it with itself") {
  int live = 0;
  {
    TestTreeParser walker;
    walker.SetException(new CountedTreeException(&live));
    EXPECT_EQ(live, 1);
    walker.match(nullAST, kTreeIdentifier);  // the second failure replaces the first
    // Zero shows that storing the second failure destroyed the first rather than leaking it.
    EXPECT_EQ(live, 0);
    REQUIRE(walker.ActiveException() != nullptr);
    walker.match(TreeParser::ASTNULL, kTreeIdentifier);
    EXPECT(walker.ActiveException() != nullptr);
    // Left pending on purpose: the walker's destructor has to bring the counter back to 0.
    walker.SetException(new CountedTreeException(&live));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
  // Each walker has its own cell.
  TestTreeParser first;
  TestTreeParser second;
  // Only `first` fails, so a cell shared between walkers would show up as an exception in
  // `second`.
  first.match(nullAST, kTreeIdentifier);
  EXPECT(first.ActiveException() != nullptr);
  EXPECT(second.ActiveException() == nullptr);
  EXPECT(first.GetExceptionSlot() != second.GetExceptionSlot());
}

TEST_CASE("TreeParser keeps its node factory and a fresh input state") {
  TestTreeParser walker;
  EXPECT(walker.getASTFactory() == nullptr);
  ASTFactory factory;
  walker.setASTFactory(&factory);
  EXPECT(walker.getASTFactory() == &factory);
  EXPECT_EQ(walker.getInputState()->guessLevel, 0);
  EXPECT_EQ(walker.getInputState().count(), 2u);  // the walker's and this one
}

TEST_CASE("TreeParser reports go to standard error and traces to standard output (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    // Points the child's standard output at its standard error, so reports and traces arrive as
    // one text in the order written.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    ASTFactory factory;
    factory.setMaxNodeType(72);
    TestTreeParser walker;
    walker.reportError("plain");
    walker.reportWarning("careful");
    walker.reportError(NoViableAltException(factory.create(kTreeIdentifier, "x")));
    const RefAST node = factory.create(kTreeAdd, "+");
    walker.traceIn("outer", node);
    walker.traceIn("inner", nullAST);
    // Raised between entering and leaving, so only the two traceOut lines carry the guessing mark.
    walker.setGuessLevel(1);
    walker.traceOut("inner", TreeParser::ASTNULL);
    walker.traceOut("outer", node);
    std::printf("level %d\n", walker.getTraceLevel());
    // This last printf does not go through TraceLine, which flushes for itself, so it needs its
    // own flush to reach the parent.
    std::fflush(stdout);
  });
  EXPECT(r.exited);
  // The trace levels run 1, 2, 2, 1, which gives the leading spaces, and the level ends at 0.
  EXPECT_EQ(r.output,
            "error: plain\nwarning: careful\n<AST>: unexpected AST node: x\n"
            " > outer(+)\n"
            "  > inner(null)\n"
            "  < inner(<ASTNULL>) [guessing]\n"
            " < outer(+) [guessing]\n"
            "level 0\n");
}

}  // namespace
}  // namespace llk
