/*
 * Keeps a string value either by pointing at the input or by copying it into an owned buffer, and
 * reads one from the parser's stream. Readers see just `data_` and `size_`; `buffer_` and
 * `capacity_` track the owned storage separately, so aliasing a value leaves the buffer ready for
 * a later copy. Copies call Reserve first and then repoint `data_`. ReadStringPiece works in place
 * when the bytes are contiguous and otherwise gathers them chunk by chunk into the buffer.
 */
#include "msg/internal/string_piece_field.h"

#include <cstring>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/eps_copy_input_stream.h"

namespace msg {
namespace internal {

StringPieceField::~StringPieceField() {
  if (arena_ == nullptr) delete[] buffer_;
}

void StringPieceField::Clear() {
  size_ = 0;
  if (arena_ != nullptr) return;
  delete[] buffer_;
  buffer_ = nullptr;
  capacity_ = 0;
}

char* StringPieceField::Reserve(size_t size) {
  if (capacity_ >= size) return buffer_;
  capacity_ = size;
  if (arena_ != nullptr) {
    // Rounds up to a multiple of 8, so 13 bytes take 16, though `capacity_` records 13. An
    // outgrown block stays with the arena.
    buffer_ = static_cast<char*>(arena_->AllocateForArray((size + 7) & ~size_t{7}));
  } else {
    delete[] buffer_;
    buffer_ = new char[size];
  }
  return buffer_;
}

void StringPieceField::CopyFrom(std::string_view value) {
  // A view into the buffer is never longer than the buffer, so the buffer is then reused
  // and the copy may overlap.
  char* buffer = Reserve(value.size());
  // An empty view may carry a null pointer, which memmove must not be given.
  if (!value.empty()) std::memmove(buffer, value.data(), value.size());
  data_ = buffer;
  size_ = value.size();
}

void StringPieceField::CopyFrom(const core::Cord& value) {
  char* buffer = Reserve(value.size());
  size_t at = 0;
  for (std::string_view chunk : value.Chunks()) {
    std::memcpy(buffer + at, chunk.data(), chunk.size());
    at += chunk.size();
  }
  data_ = buffer;
  size_ = at;
}

const char* EpsCopyInputStream::ReadStringPiece(const char* ptr, int size,
                                                StringPieceField* field) {
  if (size > BytesAvailable(ptr)) return ReadStringPieceFallback(ptr, size, field);
  const std::string_view value(ptr, static_cast<size_t>(size));
  if (aliasing_ < kNoDelta) {
    field->CopyFrom(value);
  } else {
    field->SetAliased(std::string_view(AliasedAddress(ptr), value.size()));
  }
  return ptr + size;
}

const char* EpsCopyInputStream::ReadStringPieceFallback(const char* ptr, int size,
                                                        StringPieceField* field) {
  if (size > buffer_end_ - ptr + limit_) return nullptr;
  char* buffer = size > 0 ? field->Reserve(static_cast<size_t>(size)) : field->buffer_;
  field->data_ = buffer;
  // `size_` doubles as the write position of the chunk callback, so it starts at 0 and counts just
  // the bytes copied so far if the read fails.
  field->size_ = 0;
  return ChunkedRead(ptr, size, [field, buffer](const char* p, int n) {
    std::memcpy(buffer + field->size_, p, static_cast<size_t>(n));
    field->size_ += static_cast<size_t>(n);
  });
}

}  // namespace internal
}  // namespace msg
