// The parser's lookahead over a token stream, with marks for syntactic guesses.
//
// Tokens read for lookahead stay queued until consumed, so the stream is never read twice; dead
// tokens are erased in bulk once 5000 have gathered. While an exception is pending in the cell the
// buffer reads nothing: every `LA` answers 1 (end of input) and every `LT` the shared
// end-of-input token. Once the exception is cleared the next fill asks the stream again.
//
// Not thread-safe: one buffer per compilation. It does not own its stream.
#ifndef LLK_TOKEN_BUFFER_H_
#define LLK_TOKEN_BUFFER_H_

#include <cstddef>

#include "llk/exception_slot.h"
#include "llk/internal/lookahead_queue.h"
#include "llk/ref_count.h"
#include "llk/token.h"
#include "llk/token_stream.h"

namespace llk {

class TokenBuffer : public ExceptionSlot {
 public:
  explicit TokenBuffer(TokenStream& stream) : input(stream) {}
  ~TokenBuffer() override;

  // Attaches itself, then the stream, to `cell`.
  void SetExceptionSlot(LLkException** cell) override;

  // Type of the i-th token ahead (i >= 1; 1 = next unconsumed). Inline when the token is queued
  // already, the common case while a rule looks at the same tokens again.
  int LA(int i) {
    if (queue.Ready(i) && ActiveException() == nullptr) return queue.Ahead(i)->getType();
    return FillAndLA(i);
  }
  // The i-th token ahead.
  RefCount<Token> LT(int i);
  // Marks one token consumed.
  void consume() { queue.Consume(); }
  // Marks `count` tokens consumed, as many calls of consume() would; they must be queued already.
  void consume(int count) { queue.Consume(count); }
  int mark() { return queue.Mark(); }
  void rewind(int m) { queue.Rewind(m); }
  // Makes n tokens beyond the current position available, unless the stream fails first.
  void fill(int n);

  // Tokens held, consumed ones not yet erased included.
  size_t heldTokens() const { return queue.Held(); }

 private:
  int FillAndLA(int i);

  TokenStream& input;
  llk_internal::LookaheadQueue<RefCount<Token>> queue;
};

}  // namespace llk

#endif  // LLK_TOKEN_BUFFER_H_
