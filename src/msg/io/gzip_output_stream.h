// GzipOutputStream: a zero-copy output stream that deflates what is written to it into another
// one, as a gzip member or a zlib stream.
//
// Chunks handed out are the stream's own input buffer; deflate writes straight into the
// sub-stream's chunks. Close (or destruction) finishes the compressed data. When the sub-stream
// refuses a chunk, the Next that needed it is false; Close tries again. The sub-stream must
// outlive this object. Not thread-safe.
#ifndef MSG_IO_GZIP_OUTPUT_STREAM_H_
#define MSG_IO_GZIP_OUTPUT_STREAM_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class GzipOutputStream final : public ZeroCopyOutputStream {
 public:
  enum Format {
    GZIP = 1,
    ZLIB = 2,
  };

  struct Options {
    Format format = GZIP;
    // Bytes of the input buffer, and so the largest chunk Next hands out.
    int buffer_size = 65536;
    // zlib's level (-1: its default) and strategy (0: its default).
    int compression_level = Z_DEFAULT_COMPRESSION;
    int compression_strategy = Z_DEFAULT_STRATEGY;
  };

  explicit GzipOutputStream(ZeroCopyOutputStream* sub_stream);
  GzipOutputStream(ZeroCopyOutputStream* sub_stream, const Options& options);
  ~GzipOutputStream() override;

  // Finishes the compressed data and gives the unused rest of the sub-stream's chunk back.
  // False when compression failed, or when the stream was closed before.
  bool Close();

  const char* ZlibErrorMessage() const { return zcontext_.msg; }
  int ZlibErrorCode() const { return zerror_; }

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;

 private:
  // Runs deflate over the pending input, taking sub-stream chunks as needed.
  int Deflate(int flush);

  ZeroCopyOutputStream* const sub_stream_;
  // The sub-stream's current chunk, or null.
  void* sub_data_ = nullptr;
  int sub_data_size_ = 0;
  z_stream zcontext_;
  int zerror_;
  void* input_buffer_;
  size_t input_buffer_length_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_GZIP_OUTPUT_STREAM_H_
