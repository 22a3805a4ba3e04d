// IstreamInputStream: a zero-copy input stream over a std::istream, read through a buffer of
// the stream's own (see CopyingInputStreamAdaptor). The istream must outlive the stream. A
// read that fails without reaching the end of file ends the stream as an error.
#ifndef MSG_IO_ISTREAM_INPUT_STREAM_H_
#define MSG_IO_ISTREAM_INPUT_STREAM_H_

#include <cstdint>
#include <istream>

#include "msg/io/copying_input_stream.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {

class IstreamInputStream final : public ZeroCopyInputStream {
 public:
  // A block size of 0 or less means the adaptor's default.
  explicit IstreamInputStream(std::istream* stream, int block_size = -1);

  bool Next(const void** data, int* size) override { return impl_.Next(data, size); }
  void BackUp(int count) override { impl_.BackUp(count); }
  bool Skip(int count) override { return impl_.Skip(count); }
  int64_t ByteCount() const override { return impl_.ByteCount(); }

 private:
  class CopyingIstreamInputStream final : public CopyingInputStream {
   public:
    explicit CopyingIstreamInputStream(std::istream* input) : input_(input) {}
    int Read(void* buffer, int size) override;

   private:
    std::istream* const input_;
  };

  CopyingIstreamInputStream copying_input_;
  CopyingInputStreamAdaptor impl_;
};

}  // namespace io
}  // namespace msg

#endif  // MSG_IO_ISTREAM_INPUT_STREAM_H_
