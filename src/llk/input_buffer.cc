/*
 * Feeds characters from a stream or a text into the lookahead queue and reads them back by
 * distance from the current position.
 */
#include "llk/input_buffer.h"

namespace llk {

InputBuffer::~InputBuffer() = default;

void InputBuffer::reset() { queue.Reset(); }

void InputBuffer::consume() { queue.Consume(); }

void InputBuffer::fill(int n) {
  // Pending consumes move the position first; otherwise NeedsMore would count consumed characters
  // as still ahead.
  queue.Settle();
  while (queue.NeedsMore(n)) queue.Append(getChar());
}

int InputBuffer::LA(int i) {
  fill(i);
  return queue.Ahead(i);
}

int InputBuffer::mark() { return queue.Mark(); }

bool InputBuffer::isMarked() const { return queue.IsMarked(); }

void InputBuffer::rewind(int m) { queue.Rewind(m); }

void InputBuffer::commit() { queue.Commit(); }

int CharBuffer::getChar() {
  const std::istream::int_type c = input.get();
  return c == std::istream::traits_type::eof() ? -1 : static_cast<int>(c);
}

int TextBuffer::getChar() {
  if (next == input.size()) return -1;
  // Going through unsigned keeps byte 0xFF at 255, apart from -1.
  return static_cast<unsigned char>(input[next++]);
}

}  // namespace llk
