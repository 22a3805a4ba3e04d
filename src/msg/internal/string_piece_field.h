// StringPieceField: a string value that either points into the parser's input (an aliasing
// parse) or into a buffer the field owns. The buffer comes from the field's arena, or from the
// heap, in which case the field frees it. Thread-compatible; 40 bytes.
#ifndef MSG_INTERNAL_STRING_PIECE_FIELD_H_
#define MSG_INTERNAL_STRING_PIECE_FIELD_H_

#include <cstddef>
#include <string_view>

namespace core {
class Cord;
}  // namespace core

namespace msg {

class Arena;

namespace internal {

class StringPieceField {
 public:
  explicit StringPieceField(Arena* arena = nullptr) : arena_(arena) {}
  StringPieceField(const StringPieceField&) = delete;
  StringPieceField& operator=(const StringPieceField&) = delete;
  ~StringPieceField();

  std::string_view Get() const { return std::string_view(data_, size_); }
  // Points at `value`, which must outlive the field's use of it.
  void SetAliased(std::string_view value) { data_ = value.data(), size_ = value.size(); }

  // Makes the field own a copy of `value`, which may lie in the field's own buffer.
  void CopyFrom(std::string_view value);
  void CopyFrom(const core::Cord& value);
  // Empties the field; without an arena it also frees the buffer it owns.
  void Clear();

  const char* buffer() const { return buffer_; }
  size_t buffer_capacity() const { return capacity_; }
  Arena* arena() const { return arena_; }

 private:
  friend class EpsCopyInputStream;  // reads into the buffer

  // Makes the buffer hold at least `size` bytes; its old contents are lost when it grows.
  char* Reserve(size_t size);

  const char* data_ = nullptr;
  size_t size_ = 0;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  Arena* arena_;
};

static_assert(sizeof(StringPieceField) == 40);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_STRING_PIECE_FIELD_H_
