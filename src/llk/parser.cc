/*
 * Runs the matching, error recovery and tracing that parsers build on. Lookahead and consuming go
 * from the parser through its input state to the token buffer, while match failures come back
 * through the exception cell rather than through return values, so after a match the caller has to
 * look at the cell before it goes on. Attaching a cell passes down the same path, one link to the
 * next. The input state is reference-counted and can be held by others, which is why the parser
 * detaches it explicitly before its own cell disappears.
 */
#include "llk/parser.h"

#include <cstdio>

#include "llk/internal/diagnostics.h"

namespace llk {

ParserInputState::~ParserInputState() {
  if (ownsInput) delete input;
}

void ParserInputState::SetExceptionSlot(LLkException** cell) {
  ExceptionSlot::SetExceptionSlot(cell);
  input->SetExceptionSlot(cell);
}

Parser::Parser(TokenBuffer* buffer) : inputState(new ParserInputState(buffer, true)) {
  SetExceptionSlot(&exceptionCell);
}

Parser::~Parser() {
  // Both calls run while `inputState` is still held; the members are destroyed only after this
  // body.
  ExceptionSlot::SetExceptionSlot(nullptr);
  inputState->SetExceptionSlot(nullptr);
}

void Parser::SetExceptionSlot(LLkException** cell) {
  ExceptionSlot::SetExceptionSlot(cell);
  inputState->SetExceptionSlot(cell);
}

void Parser::setASTNodeFactory(ASTFactory* factory) { nodeFactory = factory; }
void Parser::setASTFactory(ASTFactory* factory) { nodeFactory = factory; }
ASTFactory* Parser::getASTFactory() { return nodeFactory; }
const std::string& Parser::getFilename() const { return inputState->filename; }
void Parser::setFilename(const std::string& f) { inputState->filename = f; }
void Parser::setInputState(const RefCount<ParserInputState>& state) { inputState = state; }
RefCount<ParserInputState> Parser::getInputState() const { return inputState; }

void Parser::consumeUntil(int t) {
  // A pending exception makes LA(1) answer end of input, so the loop would stop at once: clear the
  // exception before resynchronising.
  for (int la = LA(1); la != kEofTokenType && la != t; la = LA(1)) consume();
}

void Parser::consumeUntil(const BitSet& set) {
  // End of input is tested apart from the set, so a set without type 1 cannot make the loop run on
  // for ever.
  for (int la = LA(1); la != kEofTokenType && !set.member(static_cast<unsigned>(la)); la = LA(1)) {
    consume();
  }
}

void Parser::Mismatch(int t, bool notFlag) {
  SetException(new MismatchedTokenException(getTokenNames(), getNumTokens(), LT(1), t, notFlag,
                                            getFilename()));
}

void Parser::match(int t) {
  if (LA(1) != t) {
    Mismatch(t, false);
    return;
  }
  consume();
}

void Parser::matchNot(int t) {
  if (LA(1) == t) {
    Mismatch(t, true);
    return;
  }
  consume();
}

void Parser::match(const BitSet& set) {
  if (!set.member(static_cast<unsigned>(LA(1)))) {
    SetException(new MismatchedTokenException(getTokenNames(), getNumTokens(), LT(1), set, false,
                                              getFilename()));
    return;
  }
  consume();
}

int Parser::mark() { return inputState->input->mark(); }

void Parser::rewind(int pos) { inputState->input->rewind(pos); }

void Parser::reportError(const RecognitionException& e) { llk_internal::ReportException(e); }

void Parser::reportError(const std::string& s) {
  llk_internal::ReportLine(getFilename(), "error", s);
}

void Parser::reportWarning(const std::string& s) {
  llk_internal::ReportLine(getFilename(), "warning", s);
}

void Parser::traceIndent() {
  for (int i = 0; i < traceLevel; ++i) std::fputs(" ", stdout);
}

void Parser::traceIn(const char* rname) {
  // The level rises before the entry line and falls after the exit line, so both lines of a rule
  // have the same indent: one space for the outermost rule, two for a rule inside it.
  ++traceLevel;
  traceIndent();
  std::printf("> %s; LA(1)==%s%s\n", rname, LT(1)->getText().c_str(),
              inputState->guessLevel > 0 ? " [guessing]" : "");
}

void Parser::traceOut(const char* rname) {
  traceIndent();
  std::printf("< %s; LA(1)==%s%s\n", rname, LT(1)->getText().c_str(),
              inputState->guessLevel > 0 ? " [guessing]" : "");
  --traceLevel;
}

// LA and LT here do not check `i` against the depth; it sets how many tokens `trace` prints.
LLkParser::LLkParser(TokenStream& stream, int k)
    : Parser(new TokenBuffer(stream)), lookaheadDepth(k) {}

int LLkParser::LA(int i) { return inputState->input->LA(i); }

RefCount<Token> LLkParser::LT(int i) { return inputState->input->LT(i); }

void LLkParser::consume() { inputState->input->consume(); }

void LLkParser::traceIn(const char* rname) {
  ++traceLevel;
  trace("> ", rname);
}

void LLkParser::traceOut(const char* rname) {
  trace("< ", rname);
  --traceLevel;
}

void LLkParser::trace(const char* prefix, const char* rname) {
  traceIndent();
  std::printf("%s%s%s", prefix, rname, inputState->guessLevel > 0 ? "; [guessing]" : "; ");
  for (int i = 1; i <= lookaheadDepth; ++i) {
    std::printf("%sLA(%d)==%s", i != 1 ? ", " : "", i, LT(i)->getText().c_str());
  }
  std::fputs("\n", stdout);
}

}  // namespace llk
