/*
 * Keeps a message's content in two stores, an extension set and a string of raw unknown bytes, and
 * clears, merges, sizes and writes the two together. Parsing passes each field's tag to the
 * extension set along with the metadata that keeps the unknown bytes. Sizing has to come before
 * writing, because the extensions are written from cached sizes.
 */
#include "msg/bridge/message_set.h"

#include <set>

#include "msg/internal/field_parsers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"

namespace msg {
namespace bridge {

const MessageSet& MessageSet::default_instance() {
  // Never deleted, so references to it stay valid through static destruction.
  static const MessageSet* const instance = new MessageSet();
  return *instance;
}

void MessageSet::Clear() {
  _extensions_.Clear();
  _internal_metadata_.Clear();
}

void MessageSet::CheckTypeAndMergeFrom(const MessageLite& other) {
  // The cast is unchecked, so the caller must pass a MessageSet.
  const auto& from = static_cast<const MessageSet&>(other);
  _extensions_.MergeFrom(&default_instance(), from._extensions_);
  _internal_metadata_.MergeFrom(from._internal_metadata_);
}

size_t MessageSet::ByteSizeLong() const {
  const size_t size = _extensions_.MessageSetByteSize() + unknown_fields().size();
  cached_size_ = static_cast<int>(size);
  return size;
}

const char* MessageSet::_InternalParse(const char* ptr, internal::ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = internal::ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // A zero or end-group tag ends this message rather than the input; it is recorded so that the
    // caller can match it to the group it opened.
    if (tag == 0 || (tag & 7) == internal::WireFormatLite::WIRETYPE_END_GROUP) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    ptr = _extensions_.ParseField(tag, ptr, &default_instance(), &_internal_metadata_, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

uint8_t* MessageSet::_InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const {
  ptr = _extensions_.InternalSerializeMessageSetWithCachedSizesToArray(&default_instance(), ptr,
                                                                      stream);
  const std::string& unknown = unknown_fields();
  return stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()), ptr);
}

int MessageSet::NumMessages() const {
  std::set<uint32_t> numbers;
  const std::string& unknown = unknown_fields();
  const char* ptr;
  internal::ParseContext ctx(100, false, &ptr, std::string_view(unknown));
  while (!ctx.Done(&ptr)) {
    uint32_t tag;
    ptr = internal::ReadTag(ptr, &tag);
    if (ptr == nullptr || tag == 0) break;
    // A repeated number counts once: tags 8 and 10 both give 1.
    numbers.insert(tag >> 3);
    ptr = internal::UnknownFieldParse(tag, nullptr, ptr, &ctx);
    if (ptr == nullptr) break;
  }
  return static_cast<int>(numbers.size()) + _extensions_.NumExtensions();
}

bool MessageSet::Empty() const {
  return _extensions_.NumExtensions() == 0 && unknown_fields().empty();
}

}  // namespace bridge
}  // namespace msg
