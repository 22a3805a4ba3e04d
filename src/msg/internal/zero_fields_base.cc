/*
 * Handles a message whose whole content is its unknown fields. Parsing puts each field into the
 * set, sizing and writing go through WireFormat, and merging joins two sets. Except for parsing
 * and destruction, the operations first ask whether there are unknown fields, so an empty message
 * does no work on the set.
 */
#include "msg/internal/zero_fields_base.h"

#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"

namespace msg {
namespace internal {

namespace {

constexpr uint32_t kZeroFieldsWireTypeMask = 7;
// The low three bits of a tag are its wire type: 0x24 is field 4 with type 4.
constexpr uint32_t kZeroFieldsEndGroupWireType = 4;

}  // namespace

ZeroFieldsBase::~ZeroFieldsBase() { DeleteUnknownFields(); }

void ZeroFieldsBase::Clear() {
  if (_internal_metadata_.have_unknown_fields()) mutable_unknown_fields()->Clear();
}

size_t ZeroFieldsBase::ByteSizeLong() const {
  const size_t size = _internal_metadata_.have_unknown_fields()
                          ? WireFormat::ComputeUnknownFieldsSize(unknown_fields())
                          : 0;
  cached_size_.Set(static_cast<int>(size));
  return size;
}

const char* ZeroFieldsBase::_InternalParse(const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // Returns a non-null position here, so the caller has to look at the last tag to learn whether
    // this end was expected.
    if (tag == 0 || (tag & kZeroFieldsWireTypeMask) == kZeroFieldsEndGroupWireType) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = UnknownFieldParse(tag, mutable_unknown_fields(), ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

uint8_t* ZeroFieldsBase::_InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const {
  if (!_internal_metadata_.have_unknown_fields()) return ptr;
  return WireFormat::InternalSerializeUnknownFieldsToArray(unknown_fields(), ptr, stream);
}

void ZeroFieldsBase::MergeImpl(Message& to, const Message& from) {
  if (!static_cast<const ZeroFieldsBase&>(from)._internal_metadata_.have_unknown_fields()) return;
  to.mutable_unknown_fields()->MergeFrom(from.unknown_fields());
}

void ZeroFieldsBase::CopyImpl(Message& to, const Message& from) {
  // Without this, Clear would empty the source before it is merged.
  if (&to == &from) return;
  static_cast<ZeroFieldsBase&>(to).Clear();
  MergeImpl(to, from);
}

}  // namespace internal
}  // namespace msg
