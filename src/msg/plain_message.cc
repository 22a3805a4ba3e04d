/*
 * Runs a message's sizing, writing, parsing and merging as loops over its field table, calling the
 * function each entry holds. Sizing must come before writing, since a sub-message's length prefix
 * is taken from the size cached here.
 */
#include "msg/plain_message.h"

#include <algorithm>

#include "msg/internal/field_parsers.h"

namespace msg {
namespace plain {

void FieldTable::Add(const FieldInfo& field) {
  // Keeps the entries sorted whatever order they are added in (8, 2, 11 becomes 2, 8, 11); Find's
  // binary search depends on it.
  auto at = std::lower_bound(fields_.begin(), fields_.end(), field.number,
                             [](const FieldInfo& f, int number) { return f.number < number; });
  fields_.insert(at, field);
}

const FieldInfo* FieldTable::Find(int number) const {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), number,
                             [](const FieldInfo& f, int n) { return f.number < n; });
  return at != fields_.end() && at->number == number ? &*at : nullptr;
}

size_t MessageBase::TableByteSize(const FieldTable& table) const {
  size_t size = unknown_fields().size();
  for (const FieldInfo& field : table.fields()) size += field.size(this);
  cached_size_ = static_cast<int>(size);
  return size;
}

uint8_t* MessageBase::TableSerialize(const FieldTable& table, uint8_t* ptr,
                                     io::EpsCopyOutputStream* stream) const {
  for (const FieldInfo& field : table.fields()) {
    ptr = field.serialize(this, ptr, stream);
    if (ptr == nullptr) return nullptr;
  }
  // Unknown fields go after all known ones, wherever they stood in the input.
  const std::string& unknown = unknown_fields();
  if (unknown.empty()) return ptr;
  return stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()), ptr);
}

const char* MessageBase::TableParse(const FieldTable& table, const char* ptr,
                                    internal::ParseContext* ctx) {
  constexpr uint32_t kEndGroup = 4;
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = internal::ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // A zero or end-group tag (12 is field 1, type 4) ends this message; ctx keeps it for the
    // caller.
    if (tag == 0 || (tag & 7) == kEndGroup) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    const FieldInfo* field = table.Find(static_cast<int>(tag >> 3));
    // For a packed field 2, tag 18 takes this branch and tag 16 the next; any other wire type is
    // kept as unknown.
    if (field != nullptr && (tag & 7) == field->wire_type) {
      ptr = field->parse(this, ptr, ctx);
    } else if (field != nullptr && field->parse_unpacked != nullptr && (tag & 7) == kWireVarint) {
      ptr = field->parse_unpacked(this, ptr, ctx);
    } else {
      ptr = internal::UnknownFieldParse(tag, _internal_metadata_.mutable_unknown_fields(), ptr,
                                        ctx);
    }
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

void MessageBase::TableMerge(const FieldTable& table, const MessageBase& from) {
  // Otherwise a repeated field would insert a vector's own range into itself, which std::vector
  // forbids.
  if (&from == this) return;
  for (const FieldInfo& field : table.fields()) field.merge(this, &from);
  _internal_metadata_.MergeFrom(from._internal_metadata_);
}

}  // namespace plain
}  // namespace msg
