/*
 * Sets up a writer with the process-wide deterministic default and a byte count that starts at the
 * stream's current count.
 */
#include "msg/io/coded_output_stream.h"

namespace msg {
namespace io {

bool CodedOutputStream::default_serialization_deterministic_ = false;

CodedOutputStream::CodedOutputStream(ZeroCopyOutputStream* stream)
    : impl_(stream, IsDefaultSerializationDeterministic(), &cur_),
      start_count_(stream->ByteCount()) {}

}  // namespace io
}  // namespace msg
