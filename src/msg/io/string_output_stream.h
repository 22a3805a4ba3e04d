// StringOutputStream: a zero-copy output stream that appends to a std::string the caller owns.
// Each chunk is the string's spare capacity, or (when there is none) as much again as the
// string holds, so serialising costs amortised constant time per byte; the string is at least
// 16 bytes long after the first Next. Between calls the string holds what was written plus the
// last chunk; after a final BackUp it holds exactly what was written. Never fails.
#ifndef MSG_IO_STRING_OUTPUT_STREAM_H_
#define MSG_IO_STRING_OUTPUT_STREAM_H_

#include <cstdint>
#include <string>

#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class StringOutputStream final : public ZeroCopyOutputStream {
 public:
  // `target` must not be null and must outlive the stream; writing appends to what it holds.
  explicit StringOutputStream(std::string* target);

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  std::string* const target_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_STRING_OUTPUT_STREAM_H_
