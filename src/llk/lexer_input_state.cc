/*
 * Sets a scanner's positions back to the start, on a new stream or on the same buffer, and frees
 * the buffer if owned.
 */
#include "llk/lexer_input_state.h"

namespace llk {

void LexerInputState::initialize(std::istream& in, const std::string& file) {
  column = line = startColumn = startLine = 1;
  guessLevel = 0;
  filename = file;
  // A buffer owned elsewhere is just replaced, not deleted.
  if (ownsInput) delete inputBuffer;
  inputBuffer = new CharBuffer(in);
  ownsInput = true;
}

void LexerInputState::reset() {
  column = line = startColumn = startLine = 1;
  guessLevel = 0;
  inputBuffer->reset();
}

LexerInputState::~LexerInputState() {
  if (ownsInput) delete inputBuffer;
}

}  // namespace llk
