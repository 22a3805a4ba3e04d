// GzipInputStream: a zero-copy input stream that inflates the data of another one. It reads
// gzip, zlib or either (told apart by the header), and decodes concatenated gzip members one
// after another as one stream.
//
// Chunks are handed out of an output buffer of the stream's own; corrupt data ends the stream
// (Next is false from then on). The sub-stream must outlive this object. Not thread-safe.
#ifndef MSG_IO_GZIP_INPUT_STREAM_H_
#define MSG_IO_GZIP_INPUT_STREAM_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class GzipInputStream final : public ZeroCopyInputStream {
 public:
  enum Format {
    AUTO = 0,  // gzip or zlib, by the header
    GZIP = 1,
    ZLIB = 2,
  };

  // A buffer size of -1 means 65536 bytes.
  explicit GzipInputStream(ZeroCopyInputStream* sub_stream, Format format = AUTO,
                           int buffer_size = -1);
  ~GzipInputStream() override;

  // zlib's message about the last error, or null.
  const char* ZlibErrorMessage() const { return zcontext_.msg; }
  int ZlibErrorCode() const { return zerror_; }

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override;

 private:
  // Feeds zlib the next input when it needs some and inflates into the output buffer.
  int Inflate(int flush);
  // Hands out the inflated bytes not yet handed out.
  void DoNextOutput(const void** data, int* size);

  const Format format_;
  ZeroCopyInputStream* const sub_stream_;
  z_stream zcontext_;
  int zerror_ = Z_OK;
  bool inflate_initialized_ = false;
  void* output_buffer_;
  // First inflated byte not yet handed out; zcontext_.next_out is the end of the inflated ones.
  void* output_position_;
  size_t output_buffer_length_;
  // Output of the gzip members finished before the current one.
  int64_t byte_count_ = 0;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_GZIP_INPUT_STREAM_H_
