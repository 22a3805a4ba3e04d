// The descriptor-aware half of the extension set: listing present extensions for reflection and
// memory accounting.
#include <string>
#include <vector>

#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/helpers.h"
#include "msg/message.h"

namespace msg {
namespace internal {

namespace {

// Bytes of one record slot: the number and its Extension.
constexpr size_t kExtensionRecordBytes = sizeof(ExtensionSet::KeyValue);
// The header word of a repeated container's element array.
constexpr size_t kExtensionArrayHeaderBytes = 8;

template <typename T>
size_t RepeatedScalarSpace(const RepeatedField<T>* field) {
  const int capacity = field->Capacity();
  return sizeof(RepeatedField<T>) +
         (capacity >= 1 ? static_cast<size_t>(capacity) * sizeof(T) + kExtensionArrayHeaderBytes
                        : 0);
}

}  // namespace

void ExtensionSet::AppendToList(const Descriptor* extendee, const DescriptorPool* pool,
                                std::vector<const FieldDescriptor*>* output) const {
  ForEach([&](int number, const Extension& ext) {
    const bool present = ext.is_repeated ? ext.GetSize() > 0 : !ext.is_cleared;
    if (!present) return;
    const FieldDescriptor* field =
        ext.descriptor != nullptr ? ext.descriptor : pool->FindExtensionByNumber(extendee, number);
    // A record set by number alone that the pool does not know has nothing to list.
    if (field != nullptr) output->push_back(field);
  });
}

size_t ExtensionSet::Extension::SpaceUsedExcludingSelfLong() const {
  using WFL = WireFormatLite;
  const WFL::CppType cpp_type = WFL::FieldTypeToCppType(static_cast<WFL::FieldType>(type));
  if (!is_repeated) {
    switch (cpp_type) {
      case WFL::CPPTYPE_MESSAGE:
        if (is_lazy) return lazymessage_value->SpaceUsedLong();
        return static_cast<const Message*>(message_value)->SpaceUsedLong();
      case WFL::CPPTYPE_STRING:
        return StringSpaceUsedExcludingSelfLong(*string_value) + sizeof(std::string);
      default:
        return 0;
    }
  }
  switch (cpp_type) {
    case WFL::CPPTYPE_INT32:
    case WFL::CPPTYPE_ENUM:
      return RepeatedScalarSpace(repeated_int32_t_value);
    case WFL::CPPTYPE_UINT32:
      return RepeatedScalarSpace(repeated_uint32_t_value);
    case WFL::CPPTYPE_FLOAT:
      return RepeatedScalarSpace(repeated_float_value);
    case WFL::CPPTYPE_INT64:
      return RepeatedScalarSpace(repeated_int64_t_value);
    case WFL::CPPTYPE_UINT64:
      return RepeatedScalarSpace(repeated_uint64_t_value);
    case WFL::CPPTYPE_DOUBLE:
      return RepeatedScalarSpace(repeated_double_value);
    case WFL::CPPTYPE_BOOL:
      return RepeatedScalarSpace(repeated_bool_value);
    case WFL::CPPTYPE_STRING: {
      const auto* strings = repeated_string_value;
      size_t bytes = static_cast<size_t>(strings->Capacity()) * sizeof(void*) +
                     sizeof(RepeatedPtrField<std::string>);
      if (!strings->has_element_array()) return bytes;
      bytes += kExtensionArrayHeaderBytes;
      strings->ForEachAllocated([&bytes](const void* element) {
        bytes += StringSpaceUsedExcludingSelfLong(*static_cast<const std::string*>(element)) +
                 sizeof(std::string);
      });
      return bytes;
    }
    case WFL::CPPTYPE_MESSAGE: {
      const auto* messages = repeated_message_value;
      size_t bytes = static_cast<size_t>(messages->Capacity()) * sizeof(void*) +
                     sizeof(RepeatedPtrField<MessageLite>);
      if (!messages->has_element_array()) return bytes;
      bytes += kExtensionArrayHeaderBytes;
      messages->ForEachAllocated([&bytes](const void* element) {
        bytes += static_cast<const Message*>(element)->SpaceUsedLong();
      });
      return bytes;
    }
  }
  return 0;
}

size_t ExtensionSet::SpaceUsedExcludingSelfLong() const {
  size_t total = (is_large() ? static_cast<size_t>(map_.large->size()) : flat_capacity_) *
                 kExtensionRecordBytes;
  ForEach([&total](int, const Extension& ext) { total += ext.SpaceUsedExcludingSelfLong(); });
  return total;
}

}  // namespace internal
}  // namespace msg
