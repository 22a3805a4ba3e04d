/*
 * Builds a cord from buffers whose length counts bytes as soon as Next hands them out, before the
 * caller fills them, so a caller must back up what it leaves unfilled. state_ tells Next where
 * room comes from: the buffer in hand, the cord's own tail or a new buffer. WriteCord and Consume
 * first move the buffer into the cord, which keeps the bytes in order.
 */
#include "msg/io/cord_output_stream.h"

#include <algorithm>
#include <utility>

#include "core/types/span.h"

namespace msg {
namespace io {
namespace {
// Without a size hint, a new chunk is asked for at least this many bytes.
constexpr size_t kMinChunkBytes = 128;
// Room asked of the cord's own last buffer before a new buffer is preferred.
constexpr size_t kMinAppendBufferRoom = 16;
}  // namespace

CordOutputStream::CordOutputStream(size_t size_hint)
    : size_hint_(size_hint), state_(State::kEmpty) {}

CordOutputStream::CordOutputStream(core::Cord cord, size_t size_hint)
    : cord_(std::move(cord)),
      size_hint_(size_hint),
      state_(cord_.empty() ? State::kEmpty : State::kSteal) {}

CordOutputStream::CordOutputStream(core::Cord cord, core::CordBuffer buffer, size_t size_hint)
    : cord_(std::move(cord)),
      size_hint_(size_hint),
      state_(buffer.length() < buffer.capacity() ? State::kPartial : State::kFull),
      buffer_(std::move(buffer)) {}

bool CordOutputStream::Next(void** data, int* size) {
  const size_t total = cord_.size() + buffer_.length();
  size_t desired;
  bool limited;
  if (size_hint_ > total) {
    // A hint of 100 with 30 bytes present asks for 70, and the cut below keeps the chunk to that
    // even if the buffer has more room.
    desired = size_hint_ - total;
    limited = true;
  } else {
    desired = std::max(total, kMinChunkBytes);
    limited = false;
  }

  switch (state_) {
    case State::kSteal:
      // The buffer may come back holding bytes taken off the cord's end; the two lengths still add
      // up to the same total.
      buffer_ = cord_.GetAppendBuffer(desired, kMinAppendBufferRoom);
      break;
    case State::kPartial:
      break;
    case State::kFull:
      cord_.Append(std::move(buffer_));
      buffer_ = core::CordBuffer::CreateWithDefaultLimit(desired);
      break;
    case State::kEmpty:
      buffer_ = core::CordBuffer::CreateWithDefaultLimit(desired);
      break;
  }

  core::Span<char> room = buffer_.available();
  if (limited && room.size() > desired) {
    room = room.subspan(0, desired);
    state_ = State::kPartial;
  } else {
    state_ = State::kFull;
  }
  buffer_.IncreaseLengthBy(room.size());
  *data = room.data();
  *size = static_cast<int>(room.size());
  return true;
}

void CordOutputStream::BackUp(int count) {
  if (count <= 0) return;
  const size_t n = static_cast<size_t>(count);
  if (n <= buffer_.length()) {
    buffer_.SetLength(buffer_.length() - n);
    state_ = State::kPartial;
    return;
  }
  // More than the private buffer holds: the rest comes off the cord.
  const size_t from_cord = n - buffer_.length();
  // Dropping the buffer takes back its bytes: with 15 in it, BackUp(35) leaves 20 to come off the
  // cord.
  buffer_ = core::CordBuffer();
  cord_.RemoveSuffix(from_cord);
  state_ = State::kSteal;
}

bool CordOutputStream::WriteCord(const core::Cord& cord) {
  if (buffer_.length() > 0) cord_.Append(std::move(buffer_));
  buffer_ = core::CordBuffer();
  cord_.Append(cord);
  state_ = State::kSteal;
  return true;
}

core::Cord CordOutputStream::Consume() {
  if (buffer_.length() > 0) cord_.Append(std::move(buffer_));
  buffer_ = core::CordBuffer();
  state_ = State::kEmpty;
  return std::move(cord_);
}

}  // namespace io
}  // namespace msg
