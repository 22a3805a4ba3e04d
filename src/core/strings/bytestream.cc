/*
 * Supplies the default buffer and copy behaviour that sinks and sources inherit: the caller's
 * scratch is handed straight back, and copying repeats Peek, Append and Skip.
 */
#include "core/strings/bytestream.h"

#include <algorithm>

#include "core/base/internal/raw_logging.h"

namespace strings {

char* ByteSink::GetAppendBuffer(size_t min_capacity, size_t /*desired_capacity_hint*/,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_size) {
  RAW_CHECK(min_capacity >= 1, "");
  RAW_CHECK(scratch_capacity >= min_capacity, "");
  *allocated_size = scratch_capacity;
  return scratch;
}

void ByteSource::CopyTo(ByteSink* sink, size_t n) {
  while (n > 0) {
    std::string_view chunk = Peek();
    if (chunk.empty()) {
      RAW_LOG(ERROR, "ByteSource::CopyTo() overran input.");
      return;
    }
    const size_t k = std::min(n, chunk.size());
    // Append comes before Skip because the chunk is valid only until the source's next operation.
    sink->Append(chunk.data(), k);
    Skip(k);
    n -= k;
  }
}

}  // namespace strings
