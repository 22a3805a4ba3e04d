#include "llk/token_buffer.h"

#include <utility>

namespace llk {

TokenBuffer::~TokenBuffer() = default;

void TokenBuffer::SetExceptionSlot(LLkException** cell) {
  ExceptionSlot::SetExceptionSlot(cell);
  input.SetExceptionSlot(cell);
}

void TokenBuffer::fill(int n) {
  queue.Settle();
  while (queue.NeedsMore(n)) {
    // A pending failure, the stream's or anyone's, stops reading: asking the scanner now could
    // consume input or replace the failure with a later one.
    if (ActiveException() != nullptr) return;
    RefCount<Token> t = input.nextToken();
    if (ActiveException() != nullptr) return;
    queue.Append(std::move(t));
  }
}

int TokenBuffer::FillAndLA(int i) {
  fill(i);
  if (ActiveException() != nullptr) return kEofTokenType;
  return queue.Ahead(i)->getType();
}

RefCount<Token> TokenBuffer::LT(int i) {
  fill(i);
  if (ActiveException() != nullptr) return Token::eofToken;
  return queue.Ahead(i);
}

}  // namespace llk
