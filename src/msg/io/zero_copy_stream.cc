/*
 * Supplies the default bodies of the streams' bulk operations, relying on Next and BackUp alone,
 * so a concrete stream overrides them only when it can do better. The copying loops take lent
 * chunks until they have moved enough and then back up the unused tail, which leaves the stream
 * exactly behind the last byte used. A false result undoes nothing: bytes already copied stay in
 * the cord, the sink or the output.
 */
#include "msg/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/log/log.h"
#include "core/strings/bytestream.h"
#include "core/strings/cord.h"
#include "core/types/span.h"

namespace msg {
namespace io {
namespace {
// Room asked of a non-empty cord's own last buffer before a new buffer is preferred.
constexpr size_t kStringAppendMinRoom = 16;
}  // namespace

bool ZeroCopyInputStream::ReadCord(core::Cord* cord, int count) {
  if (count <= 0) return true;
  size_t wanted = static_cast<size_t>(count);
  // This may be the cord's own last buffer, old bytes included, which is why both exits append it,
  // even when nothing was read.
  core::CordBuffer buffer = cord->GetAppendBuffer(wanted, kStringAppendMinRoom);
  core::Span<char> room = buffer.available_up_to(wanted);
  const void* data;
  int size;
  while (Next(&data, &size)) {
    const char* in = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
      if (room.empty()) {
        cord->Append(std::move(buffer));
        buffer = core::CordBuffer::CreateWithDefaultLimit(wanted);
        room = buffer.available_up_to(wanted);
      }
      const size_t n = std::min(room.size(), left);
      std::memcpy(room.data(), in, n);
      buffer.IncreaseLengthBy(n);
      room = room.subspan(n);
      in += n;
      left -= n;
      wanted -= n;
      if (wanted == 0) {
        if (left > 0) BackUp(static_cast<int>(left));
        cord->Append(std::move(buffer));
        return true;
      }
    }
  }
  cord->Append(std::move(buffer));
  return false;
}

bool ZeroCopyInputStream::CopyToByteSink(strings::ByteSink* sink, int count) {
  if (count <= 0) return true;
  const void* data;
  int size;
  while (Next(&data, &size)) {
    if (size >= count) {
      sink->Append(static_cast<const char*>(data), static_cast<size_t>(count));
      // With count 5 and chunks of 4, the first pass appends 4 and leaves count 1; the second
      // appends 1 and backs up 3.
      if (size > count) BackUp(size - count);
      return true;
    }
    sink->Append(static_cast<const char*>(data), static_cast<size_t>(size));
    count -= size;
  }
  return false;
}

bool ZeroCopyOutputStream::WriteCord(const core::Cord& cord) {
  if (cord.empty()) return true;
  void* buffer;
  int buffer_size = 0;
  if (!Next(&buffer, &buffer_size)) return false;
  for (std::string_view chunk : cord.Chunks()) {
    while (!chunk.empty()) {
      // Next may lend an empty chunk, so the size is tested again before a copy.
      if (buffer_size == 0) {
        if (!Next(&buffer, &buffer_size)) return false;
        continue;
      }
      const size_t n = std::min(chunk.size(), static_cast<size_t>(buffer_size));
      std::memcpy(buffer, chunk.data(), n);
      buffer = static_cast<char*>(buffer) + n;
      buffer_size -= static_cast<int>(n);
      chunk.remove_prefix(n);
    }
  }
  if (buffer_size > 0) BackUp(buffer_size);
  return true;
}

bool ZeroCopyOutputStream::WriteAliasedRaw(const void* /*data*/, int /*size*/) {
  LOG(FATAL) << "This ZeroCopyOutputStream doesn't support aliasing. "
                "Reaching here usually means a ZeroCopyOutputStream implementation bug.";
  return false;
}

}  // namespace io
}  // namespace msg
