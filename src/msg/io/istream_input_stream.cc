/*
 * Pulls blocks from the istream for the adaptor: a short read still delivers its bytes, and a
 * zero-byte failure short of end of file becomes -1.
 */
#include "msg/io/istream_input_stream.h"

namespace msg {
namespace io {

IstreamInputStream::IstreamInputStream(std::istream* stream, int block_size)
    : copying_input_(stream), impl_(&copying_input_, block_size) {}

int IstreamInputStream::CopyingIstreamInputStream::Read(void* buffer, int size) {
  input_->read(static_cast<char*>(buffer), size);
  const int result = static_cast<int>(input_->gcount());
  if (result == 0 && input_->fail() && !input_->eof()) return -1;
  return result;
}

}  // namespace io
}  // namespace msg
