// ZeroFieldsBase: the base of generated message classes with descriptors whose type declares no
// fields and no extension ranges. Such a message holds only unknown fields, so clearing,
// sizing, parsing and writing are the same for every such type and live here once; the derived
// class adds its type's New, GetMetadata, table and default instance, and names MergeImpl and
// CopyImpl in its class data.
//
// The cached size is a relaxed atomic (CachedSize), as in every message.
#ifndef MSG_INTERNAL_ZERO_FIELDS_BASE_H_
#define MSG_INTERNAL_ZERO_FIELDS_BASE_H_

#include <cstddef>
#include <cstdint>

#include "msg/internal/cached_size.h"
#include "msg/message.h"

namespace msg {
namespace internal {

class ZeroFieldsBase : public Message {
 public:
  ~ZeroFieldsBase() override;

  // Clears the unknown fields, when there are any.
  void Clear() override;
  bool IsInitialized() const override { return true; }
  // The unknown fields' size, also stored as the cached size.
  size_t ByteSizeLong() const override;
  int GetCachedSize() const override { return cached_size_.Get(); }
  // Reads fields up to the end of the input or the limit, a tag 0 or an end-group tag (left as
  // the context's last tag), each into the unknown fields; null on malformed input.
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override;
  // Writes the unknown fields, if any.
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;
  void SetCachedSize(int size) const override { cached_size_.Set(size); }

  // The class data's merge and copy of every derived class: the unknown fields of `from` are
  // merged into `to`'s; a copy first clears `to`'s, and does nothing onto itself.
  static void MergeImpl(Message& to, const Message& from);
  static void CopyImpl(Message& to, const Message& from);

 protected:
  ZeroFieldsBase() = default;
  explicit ZeroFieldsBase(Arena* arena) : Message(arena) {}

 private:
  CachedSize cached_size_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_ZERO_FIELDS_BASE_H_
