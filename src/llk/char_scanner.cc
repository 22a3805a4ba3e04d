/*
 * Reads characters from an input buffer for a lexer, gathering token text and tracking line and
 * column in a shared state object. `LA` peeks; the match methods test what it returns and either
 * call `consume` or set an exception and leave the failing character unread. For each token
 * `resetText` notes the start position, matching gathers the text, and `makeToken` stamps the
 * noted position on a new token. While `guessLevel` is not 0, `consume` moves the buffer but
 * leaves text and position alone.
 */
#include "llk/char_scanner.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "llk/internal/diagnostics.h"

namespace llk {
namespace {

// The text grows in steps of this many characters.
constexpr size_t kTextGrowthChars = 256;
constexpr int kTab = '\t';

}  // namespace

// The order follows the scanner's current setting, so changing that setting once literals are
// stored can make lookups miss them.
bool CharScannerLiteralsLess::operator()(const std::string& a, const std::string& b) const {
  if (scanner->getCaseSensitiveLiterals()) return a < b;  // unsigned bytes, prefixes first
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

CharScanner::CharScanner(InputBuffer* buffer, bool cs)
    : caseSensitive(cs),
      literals(CharScannerLiteralsLess(this)),
      inputState(new LexerInputState(buffer, true)) {}

CharScanner::~CharScanner() = default;

// When case is ignored this returns lower case, so characters and sets given to the match methods
// must be lower case too.
int CharScanner::LA(int i) {
  const int c = inputState->inputBuffer->LA(i);
  return caseSensitive ? c : toLower(c);
}

void CharScanner::append(char c) {
  if (!keepText) return;
  // Reserves at sizes 0, 256, 512 and so on, just before the character that would need the next
  // step.
  if (text.size() % kTextGrowthChars == 0) text.reserve(text.size() + kTextGrowthChars);
  text += c;
}

void CharScanner::append(const std::string& s) {
  if (keepText) text += s;
}

void CharScanner::commit() { inputState->inputBuffer->commit(); }

void CharScanner::consume() {
  if (inputState->guessLevel == 0) {
    const int c = LA(1);
    // Reads the buffer directly when case is ignored, so the token text keeps the input's own
    // spelling.
    append(static_cast<char>(caseSensitive ? c : inputState->inputBuffer->LA(1)));
    if (c == kTab) {
      tab();
    } else {
      // A line break also counts as one column here; the line changes only when `newline` or
      // `setLine` is called.
      ++inputState->column;
    }
  }
  inputState->inputBuffer->consume();
}

void CharScanner::consumeUntil(int c) {
  // Stops before c, leaving it unread. The test for -1 ends the loop at end of input if c never
  // comes.
  for (int la = LA(1); la != -1 && la != c; la = LA(1)) consume();
}

void CharScanner::consumeUntil(const BitSet& set) {
  for (int la = LA(1); la != -1 && !set.member(static_cast<unsigned>(la)); la = LA(1)) consume();
}

int CharScanner::mark() { return inputState->inputBuffer->mark(); }

void CharScanner::rewind(int pos) { inputState->inputBuffer->rewind(pos); }

void CharScanner::match(int c) {
  const int la = LA(1);
  if (la != c) {
    SetException(new MismatchedCharException(la, c, false, this));
    return;
  }
  consume();
}

void CharScanner::match(const BitSet& set) {
  const int la = LA(1);
  if (!set.member(static_cast<unsigned>(la))) {
    SetException(new MismatchedCharException(la, set, false, this));
    return;
  }
  consume();
}

// Characters matched before a mismatch stay consumed. Going through `unsigned char` makes a byte
// such as 0xE9 compare as 233, not as a negative number.
void CharScanner::match(const std::string& s) {
  for (unsigned char byte : s) {
    const int la = LA(1);
    if (la != byte) {
      SetException(new MismatchedCharException(la, byte, false, this));
      return;
    }
    consume();
  }
}

void CharScanner::matchNot(int c) {
  const int la = LA(1);
  if (la == c) {
    SetException(new MismatchedCharException(la, c, true, this));
    return;
  }
  consume();
}

// Both ends are included; end of input, -1, lies below any lo of 0 or more and so fails.
void CharScanner::matchRange(int lo, int hi) {
  const int la = LA(1);
  if (la < lo || la > hi) {
    SetException(new MismatchedCharException(la, lo, hi, false, this));
    return;
  }
  consume();
}

bool CharScanner::getCaseSensitive() const { return caseSensitive; }
void CharScanner::setCaseSensitive(bool t) { caseSensitive = t; }
int CharScanner::getLine() const { return inputState->line; }
void CharScanner::setLine(int l) { inputState->line = l; }
int CharScanner::getColumn() const { return inputState->column; }
void CharScanner::setColumn(int c) { inputState->column = c; }
const std::string& CharScanner::getFilename() const { return inputState->filename; }
void CharScanner::setFilename(const std::string& f) { inputState->filename = f; }
bool CharScanner::getCommitToPath() const { return commitToPath; }
void CharScanner::setCommitToPath(bool commit) { commitToPath = commit; }
const std::string& CharScanner::getText() const { return text; }
void CharScanner::setText(const std::string& s) { text = s; }

void CharScanner::resetText() {
  text.clear();
  inputState->startColumn = inputState->column;
  inputState->startLine = inputState->line;
}

RefCount<Token> CharScanner::getTokenObject() const { return tokenObject; }

void CharScanner::newline() {
  ++inputState->line;
  inputState->column = 1;
}

void CharScanner::tab() {
  // Moves to the next tab stop, with columns counted from 1: for a `tabSize` of 8, columns 1 to 8
  // go to 9, and 9 goes to 17.
  inputState->column = ((inputState->column - 1) / tabSize + 1) * tabSize + 1;
}

void CharScanner::reportError(const RecognitionException& e) { llk_internal::ReportException(e); }

void CharScanner::reportError(const std::string& s) {
  llk_internal::ReportLine(getFilename(), "error", s);
}

void CharScanner::reportWarning(const std::string& s) {
  llk_internal::ReportLine(getFilename(), "warning", s);
}

InputBuffer& CharScanner::getInputBuffer() { return *inputState->inputBuffer; }

RefCount<LexerInputState> CharScanner::getInputState() const { return inputState; }

// Buffer, position and guess level change together, since all of them live in the state object.
void CharScanner::setInputState(const RefCount<LexerInputState>& state) { inputState = state; }

void CharScanner::setTokenObjectFactory(TokenFactory factory) { tokenObjectFactory = factory; }

int CharScanner::testLiteralsTable(int t) const { return testLiteralsTable(text, t); }

// Returns t unchanged when s is not a literal, so a rule can pass its own token type as the
// fallback.
int CharScanner::testLiteralsTable(const std::string& s, int t) const {
  const auto it = literals.find(s);
  return it != literals.end() ? it->second : t;
}

int CharScanner::toLower(int c) const { return c == -1 ? -1 : std::tolower(c); }

void CharScanner::uponEOF() {}

void CharScanner::traceIndent() {
  for (int i = 0; i < traceLevel; ++i) std::fputs(" ", stdout);
}

void CharScanner::traceIn(const char* rname) {
  // The level rises before the indent here and falls after it in `traceOut`, so the two lines of
  // one rule align.
  ++traceLevel;
  traceIndent();
  std::printf("> lexer %s; c==%d\n", rname, LA(1));
}

void CharScanner::traceOut(const char* rname) {
  traceIndent();
  std::printf("< lexer %s; c==%d\n", rname, LA(1));
  --traceLevel;
}

// The position is that of the last `resetText`, not the current one; the text is not set here.
RefCount<Token> CharScanner::makeToken(int t) {
  RefCount<Token> token = tokenObjectFactory();
  token->setType(t);
  token->setColumn(inputState->startColumn);
  token->setLine(inputState->startLine);
  return token;
}

}  // namespace llk
