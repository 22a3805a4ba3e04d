/*
 * Compresses one step behind the caller: Next deflates what was written into the input buffer last
 * time, then hands the same buffer out again. Until then the bytes only count as avail_in, which
 * is why BackUp can still take some away. Deflate keeps a partly filled sub-stream chunk from call
 * to call and gives the rest back on a full flush or finish. Close ends the zlib state and leaves
 * zerror_ at Z_STREAM_END, which bars further use.
 */
#include "msg/io/gzip_output_stream.h"

#include <cstdlib>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"

namespace msg {
namespace io {
namespace {
constexpr int kDeflateWindowBits = 15;
// Added to the window bits (15 + 16 = 31) to get a gzip header and trailer instead of zlib's.
constexpr int kDeflateGzipHeaderBits = 16;
constexpr int kDeflateMemoryLevel = 8;
}  // namespace

GzipOutputStream::GzipOutputStream(ZeroCopyOutputStream* sub_stream)
    : GzipOutputStream(sub_stream, Options()) {}

GzipOutputStream::GzipOutputStream(ZeroCopyOutputStream* sub_stream, const Options& options)
    : sub_stream_(sub_stream) {
  input_buffer_length_ = static_cast<size_t>(options.buffer_size);
  input_buffer_ = std::malloc(input_buffer_length_);
  CHECK(input_buffer_ != nullptr);
  std::memset(&zcontext_, 0, sizeof(zcontext_));
  const int window_bits =
      options.format == ZLIB ? kDeflateWindowBits : kDeflateWindowBits + kDeflateGzipHeaderBits;
  // A failure here is kept in zerror_, so Next and Close return false.
  zerror_ = deflateInit2(&zcontext_, options.compression_level, Z_DEFLATED, window_bits,
                         kDeflateMemoryLevel, options.compression_strategy);
}

GzipOutputStream::~GzipOutputStream() {
  // Must come before the free, since deflate still reads pending input from the buffer. After an
  // explicit Close this does nothing.
  Close();
  std::free(input_buffer_);
}

int GzipOutputStream::Deflate(int flush) {
  int error;
  do {
    if (sub_data_ == nullptr || zcontext_.avail_out == 0) {
      if (!sub_stream_->Next(&sub_data_, &sub_data_size_)) {
        sub_data_ = nullptr;
        sub_data_size_ = 0;
        return Z_BUF_ERROR;
      }
      CHECK_GT(sub_data_size_, 0);
      zcontext_.next_out = static_cast<Bytef*>(sub_data_);
      zcontext_.avail_out = static_cast<uInt>(sub_data_size_);
    }
    error = deflate(&zcontext_, flush);
  } while (error == Z_OK && zcontext_.avail_out == 0);
  if (flush == Z_FULL_FLUSH || flush == Z_FINISH) {
    // Hand the unused rest of the chunk back now: the next output may be a while coming.
    sub_stream_->BackUp(static_cast<int>(zcontext_.avail_out));
    sub_data_ = nullptr;
    sub_data_size_ = 0;
  }
  return error;
}

bool GzipOutputStream::Next(void** data, int* size) {
  if (zerror_ != Z_OK && zerror_ != Z_BUF_ERROR) return false;
  if (zcontext_.avail_in != 0) {
    zerror_ = Deflate(Z_NO_FLUSH);
    if (zerror_ != Z_OK) return false;
    if (zcontext_.avail_in != 0) {
      // deflate without flushing consumes all its input; handing out the buffer now would
      // overwrite bytes it still holds.
      LOG(ERROR) << "Deflate left bytes unconsumed";
      return false;
    }
  }
  zcontext_.next_in = static_cast<Bytef*>(input_buffer_);
  zcontext_.avail_in = static_cast<uInt>(input_buffer_length_);
  *data = input_buffer_;
  *size = static_cast<int>(input_buffer_length_);
  return true;
}

void GzipOutputStream::BackUp(int count) {
  // The unsigned comparison also stops a negative count, which turns into a huge value.
  CHECK_GE(zcontext_.avail_in, static_cast<uInt>(count));
  zcontext_.avail_in -= static_cast<uInt>(count);
}

int64_t GzipOutputStream::ByteCount() const {
  // With a 100-byte buffer, 250 bytes end as 200 consumed plus 50 pending after BackUp(50).
  return static_cast<int64_t>(zcontext_.total_in) + zcontext_.avail_in;
}

bool GzipOutputStream::Close() {
  if (zerror_ != Z_OK && zerror_ != Z_BUF_ERROR) return false;
  do {
    zerror_ = Deflate(Z_FINISH);
  } while (zerror_ == Z_OK);
  zerror_ = deflateEnd(&zcontext_);
  const bool ok = zerror_ == Z_OK;
  zerror_ = Z_STREAM_END;
  return ok;
}

}  // namespace io
}  // namespace msg
