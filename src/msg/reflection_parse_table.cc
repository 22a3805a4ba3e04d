// The parse table a reflection object builds for its type: no field entries and one fast slot,
// so that every tag reaches the fallback, which parses the field through reflection. Types
// whose classes bring no table of their own (or whose table leaves a field to reflection) are
// parsed through it.
#include "core/base/internal/call_once.h"
#include "msg/descriptor.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/parse_table.h"
#include "msg/internal/tc_parser.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/wire_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

constexpr uint32_t kTableWireTypeMask = 7;
constexpr uint32_t kTableEndGroupWireType = 4;

}  // namespace

namespace internal {

const char* ReflectionParseFallback(MessageLite* msg, const char* ptr, ParseContext* ctx,
                                    TcFieldData data, const TcParseTableBase* table,
                                    uint64_t hasbits) {
  // A null position asks for the unknown-field operations, which are those of every message
  // with descriptors.
  if (ptr == nullptr) return internal::TcParser::GenericFallback(msg, ptr, ctx, data, table, hasbits);
  const uint32_t tag = data.tag();
  if (tag == 0 || (tag & kTableWireTypeMask) == kTableEndGroupWireType) {
    ctx->SetLastTag(tag);
    return ptr;
  }
  Message* message = static_cast<Message*>(msg);
  const Metadata metadata = message->GetMetadata();
  if (metadata.descriptor->options().message_set_wire_format()) {
    internal::WireFormat::MessageSetParser parser(message, metadata.descriptor,
                                                  metadata.reflection);
    return parser.ParseMessageSetField(tag, ptr, ctx);
  }
  const FieldDescriptor* field = internal::WireFormat::FindFieldForNumber(
      metadata.descriptor, metadata.reflection, static_cast<int>(tag >> 3), ctx);
  return internal::WireFormat::_InternalParseAndMergeField(message, ptr, ctx, tag,
                                                           metadata.reflection, field);
}

}  // namespace internal

Reflection::~Reflection() = default;

const internal::TcParseTableBase* Reflection::CreateTcParseTable() const {
  internal::TableLayout layout;
  layout.fast_entry_count = 1;
  layout.default_instance = schema_.default_instance;
  layout.fallback = &internal::ReflectionParseFallback;
  layout.empty_slot = &internal::TcParser::MiniParse;
  tc_table_storage_ = std::make_unique<internal::ParseTable>(internal::BuildParseTable(layout));
  return tc_table_storage_->get();
}

const internal::TcParseTableBase* Reflection::GetTcParseTable() const {
  core::call_once(tc_table_once_, [this] { tc_table_ = CreateTcParseTable(); });
  return tc_table_;
}

bool Reflection::IsLazilyVerifiedLazyField(const FieldDescriptor* field) const {
  return field->options().unverified_lazy();
}

bool Reflection::IsEagerlyVerifiedLazyField(const FieldDescriptor* field) const {
  return !field->is_extension() && field->type() == FieldDescriptor::TYPE_MESSAGE &&
         !IsLazilyVerifiedLazyField(field) && IsLazyField(field);
}

bool Reflection::IsLazyExtension(const Message& message, const FieldDescriptor* field) const {
  return field->is_extension() && schema_.HasExtensionSet() &&
         GetExtensionSet(message).HasLazy(field->number());
}

}  // namespace msg
