/*
 * Inflates into one buffer of its own and hands out the bytes between output_position_ and
 * zcontext_.next_out. Next calls Inflate only when that range is empty, and Inflate takes a new
 * sub-stream chunk only when zlib has used up the last one and did not fill the output buffer.
 * zerror_ carries the last zlib result over to the following Next, which then goes on, starts
 * another member or fails. A null next_out marks the end of the input.
 */
#include "msg/io/gzip_input_stream.h"

#include <cstdlib>
#include <cstring>

#include "core/log/check.h"

namespace msg {
namespace io {
namespace {

constexpr int kDefaultBufferSize = 65536;
constexpr int kMaxWindowBits = 15;
// Added to the window bits to ask zlib for a gzip header, or for either header.
constexpr int kGzipHeaderBits = 16;
constexpr int kAutoHeaderBits = 32;

// GZIP gives 15 + 16 = 31, ZLIB 15 and AUTO 15 + 32 = 47.
int WindowBits(GzipInputStream::Format format) {
  switch (format) {
    case GzipInputStream::GZIP:
      return kMaxWindowBits + kGzipHeaderBits;
    case GzipInputStream::ZLIB:
      return kMaxWindowBits;
    case GzipInputStream::AUTO:
      break;
  }
  return kMaxWindowBits + kAutoHeaderBits;
}

}  // namespace

GzipInputStream::GzipInputStream(ZeroCopyInputStream* sub_stream, Format format,
                                 int buffer_size)
    : format_(format), sub_stream_(sub_stream) {
  // Null allocator fields make zlib use its default allocator, and a zero total_out lets ByteCount
  // work before inflateInit2 has run.
  std::memset(&zcontext_, 0, sizeof(zcontext_));
  output_buffer_length_ = static_cast<size_t>(buffer_size == -1 ? kDefaultBufferSize : buffer_size);
  output_buffer_ = std::malloc(output_buffer_length_);
  CHECK(output_buffer_ != nullptr);
  zcontext_.next_out = static_cast<Bytef*>(output_buffer_);
  zcontext_.avail_out = static_cast<uInt>(output_buffer_length_);
  // Equal to next_out, so nothing is pending and the first Next goes straight to Inflate.
  output_position_ = output_buffer_;
}

GzipInputStream::~GzipInputStream() {
  if (inflate_initialized_) inflateEnd(&zcontext_);
  std::free(output_buffer_);
}

int GzipInputStream::Inflate(int flush) {
  if (zerror_ == Z_OK && zcontext_.avail_out == 0) {
    // The last call filled the output buffer: zlib may have more output for the same input.
  } else if (zcontext_.avail_in == 0) {
    const void* in;
    int in_size;
    bool got;
    do {
      got = sub_stream_->Next(&in, &in_size);
    } while (got && in_size == 0);
    if (!got) {
      // Null tells Next that the input ended; the end of a single member returns the same
      // Z_STREAM_END.
      zcontext_.next_out = nullptr;
      zcontext_.avail_out = 0;
      return Z_STREAM_END;
    }
    zcontext_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    zcontext_.avail_in = static_cast<uInt>(in_size);
    if (!inflate_initialized_) {
      const int error = inflateInit2(&zcontext_, WindowBits(format_));
      if (error != Z_OK) return error;
      inflate_initialized_ = true;
    }
  }
  // The buffer is refilled from its start, so this may run only once its bytes have all been
  // handed out.
  zcontext_.next_out = static_cast<Bytef*>(output_buffer_);
  zcontext_.avail_out = static_cast<uInt>(output_buffer_length_);
  output_position_ = output_buffer_;
  return inflate(&zcontext_, flush);
}

void GzipInputStream::DoNextOutput(const void** data, int* size) {
  *data = output_position_;
  *size = static_cast<int>(reinterpret_cast<uintptr_t>(zcontext_.next_out) -
                           reinterpret_cast<uintptr_t>(output_position_));
  output_position_ = zcontext_.next_out;
}

bool GzipInputStream::Next(const void** data, int* size) {
  // Z_BUF_ERROR only means that zlib could make no progress; a later call with more input can go
  // on.
  const bool readable = zerror_ == Z_OK || zerror_ == Z_STREAM_END || zerror_ == Z_BUF_ERROR;
  if (!readable || zcontext_.next_out == nullptr) return false;
  if (zcontext_.next_out != output_position_) {
    DoNextOutput(data, size);
    return true;
  }
  if (zerror_ == Z_STREAM_END && zcontext_.next_out != nullptr) {
    // One member is finished; another one may follow in the input.
    zerror_ = inflateEnd(&zcontext_);
    inflate_initialized_ = false;
    byte_count_ += static_cast<int64_t>(zcontext_.total_out);
    if (zerror_ != Z_OK) return false;
    // inflateInit2 zeroes total_out, hence the addition above, but keeps next_in and avail_in, so
    // the next member is read from the rest of the same chunk.
    zerror_ = inflateInit2(&zcontext_, WindowBits(format_));
    if (zerror_ != Z_OK) return false;
    inflate_initialized_ = true;
  }
  zerror_ = Inflate(Z_NO_FLUSH);
  if (zerror_ == Z_STREAM_END && zcontext_.next_out == nullptr) return false;  // input ended
  if (zerror_ != Z_OK && zerror_ != Z_STREAM_END && zerror_ != Z_BUF_ERROR) return false;
  DoNextOutput(data, size);
  return true;
}

void GzipInputStream::BackUp(int count) {
  output_position_ = static_cast<char*>(output_position_) - count;
}

bool GzipInputStream::Skip(int count) {
  const void* data;
  int size = 0;
  bool ok = Next(&data, &size);
  while (ok && size < count) {
    count -= size;
    size = 0;  // a failed Next leaves it alone
    ok = Next(&data, &size);
  }
  // With 1000-byte chunks, Skip(2500) takes three and gives back 500 bytes of the last.
  if (size > count) BackUp(size - count);
  return ok;
}

int64_t GzipInputStream::ByteCount() const {
  int64_t count = byte_count_ + static_cast<int64_t>(zcontext_.total_out);
  // total_out already counts the inflated bytes not yet handed out.
  if (zcontext_.next_out != nullptr && output_position_ != nullptr) {
    count -= reinterpret_cast<uintptr_t>(zcontext_.next_out) -
             reinterpret_cast<uintptr_t>(output_position_);
  }
  return count;
}

}  // namespace io
}  // namespace msg
