/*
 * Checks node types for tree walkers and records failures in an exception cell that is a member of
 * the walker itself. Each failed check goes through one helper that stores an exception and
 * returns, so control comes back to the caller, which has to look at the cell. Traces are indented
 * by a level that entering a rule raises and leaving it lowers, so the two calls must be paired.
 */
#include "llk/tree_parser.h"

#include <cstdio>

#include "llk/common_ast.h"
#include "llk/internal/diagnostics.h"

namespace llk {
namespace {

// The end-of-children node and its permanent record, made on first use, which is the static
// initialisation of ASTNULL below.
RefAST MakeTreeParserNullNode() {
  static ASTNULLType node;
  // The node is a static object, so no reference count may ever lead to its deletion.
  static ASTRef record(&node, /*permanent=*/true);
  return RefAST(record.node);
}

}  // namespace

const RefAST TreeParser::ASTNULL = MakeTreeParserNullNode();

TreeParserInputState::~TreeParserInputState() = default;

TreeParser::TreeParser() : inputState(new TreeParserInputState) {
  SetExceptionSlot(&exceptionCell);
}

// The cell is a member of this class and is gone by the time the base destructor runs, so the base
// must let go of its address here.
TreeParser::~TreeParser() { SetExceptionSlot(nullptr); }

bool TreeParser::IsNode(const RefAST& t) { return t && t.get() != ASTNULL.get(); }

void TreeParser::Mismatch() { SetException(new MismatchedTokenException()); }

void TreeParser::match(const RefAST& t, const BitSet& set) {
  // The node test comes first so that a null `t` is never dereferenced. It also makes ASTNULL fail
  // when the set contains its type.
  if (!IsNode(t) || !set.member(static_cast<unsigned>(t->getType()))) Mismatch();
}

void TreeParser::match(const RefAST& t, int type) {
  if (!IsNode(t) || t->getType() != type) Mismatch();
}

void TreeParser::matchNot(const RefAST& t, int type) {
  // Without the node test, the end-of-children marker would pass here, since its type differs from
  // nearly any `type` asked about.
  if (!IsNode(t) || t->getType() == type) Mismatch();
}

void TreeParser::setASTFactory(ASTFactory* factory) { nodeFactory = factory; }

ASTFactory* TreeParser::getASTFactory() const { return nodeFactory; }

void TreeParser::reportError(const RecognitionException& e) { llk_internal::ReportException(e); }

void TreeParser::reportError(const std::string& s) { llk_internal::ReportLine("", "error", s); }

void TreeParser::reportWarning(const std::string& s) {
  llk_internal::ReportLine("", "warning", s);
}

void TreeParser::traceIndent() {
  for (int i = 0; i < traceLevel; ++i) std::fputs(" ", stdout);
}

void TreeParser::TraceLine(const char* prefix, const char* rname, const RefAST& t) {
  traceIndent();
  std::printf("%s%s(%s)%s\n", prefix, rname, t ? t->toString().c_str() : "null",
              inputState->guessLevel > 0 ? " [guessing]" : "");
  std::fflush(stdout);
}

void TreeParser::traceIn(const char* rname, const RefAST& t) {
  // Raised before printing here and lowered after printing in traceOut, so both lines of a rule
  // get the same indent, one space for the outermost.
  ++traceLevel;
  TraceLine("> ", rname, t);
}

void TreeParser::traceOut(const char* rname, const RefAST& t) {
  TraceLine("< ", rname, t);
  --traceLevel;
}

}  // namespace llk
