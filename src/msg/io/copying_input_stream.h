// CopyingInputStream: a byte source that copies into a caller's buffer (the classic read
// interface), and CopyingInputStreamAdaptor, which turns one into a zero-copy input stream by
// reading through a buffer of its own.
//
// The adaptor allocates its buffer on first use and frees it when the source reports its end.
// Once the source has reported an error (a negative Read) the adaptor stays failed. Not
// thread-safe.
#ifndef MSG_IO_COPYING_INPUT_STREAM_H_
#define MSG_IO_COPYING_INPUT_STREAM_H_

#include <cstdint>
#include <memory>

#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class CopyingInputStream {
 public:
  virtual ~CopyingInputStream() = default;

  // Reads up to `size` bytes into `buffer`: the number read, 0 at the end, negative on an error.
  virtual int Read(void* buffer, int size) = 0;
  // Skips up to `count` bytes and returns how many were skipped (fewer only at the end or on an
  // error). The default reads and discards.
  virtual int Skip(int count);
};

class CopyingInputStreamAdaptor final : public ZeroCopyInputStream {
 public:
  // A block size of 0 or less means 8192 bytes. The adaptor does not own `copying_stream`
  // unless SetOwnsCopyingStream(true) is called.
  explicit CopyingInputStreamAdaptor(CopyingInputStream* copying_stream, int block_size = -1);
  ~CopyingInputStreamAdaptor() override;

  void SetOwnsCopyingStream(bool value) { owns_copying_stream_ = value; }

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return position_ - backup_bytes_; }

 private:
  void FreeBuffer() { buffer_.reset(); }

  CopyingInputStream* const copying_stream_;
  bool owns_copying_stream_ = false;
  bool failed_ = false;
  // Bytes read from the copying stream so far.
  int64_t position_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  const int buffer_size_;
  // Bytes of the buffer filled by the last Read.
  int buffer_used_ = 0;
  // The last backup_bytes_ bytes of the filled buffer are handed out again by the next Next.
  int backup_bytes_ = 0;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_COPYING_INPUT_STREAM_H_
