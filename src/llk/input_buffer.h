// The scanner's character queue: characters read ahead from a source (0 to 255, or -1 once the
// source is exhausted, at every depth), with marks for speculative matching.
//
// Characters read for lookahead stay queued until consumed, so the source is never read twice;
// consuming only counts, and dead characters are erased in bulk once 5000 have gathered.
#ifndef LLK_INPUT_BUFFER_H_
#define LLK_INPUT_BUFFER_H_

#include <cstddef>
#include <istream>
#include <string_view>

#include "llk/internal/lookahead_queue.h"

namespace llk {

class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  virtual ~InputBuffer();

  // Forgets every queued character, mark and count.
  virtual void reset();
  // Marks one character consumed.
  virtual void consume();
  // Makes n characters beyond the current position available.
  virtual void fill(int n);
  // The next character of the source: 0..255, or -1 at its end (and ever after).
  virtual int getChar() = 0;
  // The i-th character ahead (i >= 1; 1 = next unconsumed).
  virtual int LA(int i);
  virtual int mark();
  virtual bool isMarked() const;
  virtual void rewind(int m);
  // Drops the latest mark without moving.
  void commit();

  // Characters held, consumed ones not yet erased included.
  size_t heldChars() const { return queue.Held(); }

 private:
  llk_internal::LookaheadQueue<int> queue;
};

// Reads the bytes of a stream it does not own.
class CharBuffer : public InputBuffer {
 public:
  explicit CharBuffer(std::istream& in) : input(in) {}

  int getChar() override;

 private:
  std::istream& input;
};

// Reads the bytes of a text it does not own, as a CharBuffer over a stream of that text would,
// without the stream's per-character cost.
class TextBuffer : public InputBuffer {
 public:
  // `text` must outlive the buffer.
  explicit TextBuffer(std::string_view text) : input(text) {}

  int getChar() override;

 private:
  std::string_view input;
  size_t next = 0;
};

}  // namespace llk

#endif  // LLK_INPUT_BUFFER_H_
