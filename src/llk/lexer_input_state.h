// The position state of a scanner: line and column of the next character and of the token being
// built, the guess level and the character queue. Shared through `RefCount`.
#ifndef LLK_LEXER_INPUT_STATE_H_
#define LLK_LEXER_INPUT_STATE_H_

#include <istream>
#include <string>

#include "llk/input_buffer.h"

namespace llk {

class LexerInputState {
 public:
  // Over `buffer`, which the state destroys when `owns` is set.
  LexerInputState(InputBuffer* buffer, bool owns) : inputBuffer(buffer), ownsInput(owns) {}
  LexerInputState(const LexerInputState&) = delete;
  LexerInputState& operator=(const LexerInputState&) = delete;

  // Starts over on a new stream: positions 1, guess level 0, a new owned buffer over `in`.
  virtual void initialize(std::istream& in, const std::string& file);
  // Positions 1, guess level 0, the buffer reset.
  virtual void reset();
  virtual ~LexerInputState();

  int column = 1;
  int line = 1;
  int startColumn = 1;
  int startLine = 1;
  int guessLevel = 0;  // 0 = matching for real
  std::string filename;
  InputBuffer* inputBuffer;
  bool ownsInput;
};

}  // namespace llk

#endif  // LLK_LEXER_INPUT_STATE_H_
