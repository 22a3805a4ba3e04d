// The source of tokens a token buffer reads: the scanner.
#ifndef LLK_TOKEN_STREAM_H_
#define LLK_TOKEN_STREAM_H_

#include "llk/exception_slot.h"
#include "llk/ref_count.h"
#include "llk/token.h"

namespace llk {

class TokenStream : public ExceptionSlot {
 public:
  // The next token; a token of type 1 at end of input and at every call after it. A stream that
  // fails stores an exception in its cell and returns whatever reference it has (maybe empty).
  virtual RefCount<Token> nextToken() = 0;
};

}  // namespace llk

#endif  // LLK_TOKEN_STREAM_H_
