/*
 * Answers queries on built schema objects and keeps the tables that find them by name, number or
 * source path. A Symbol is a tagged pointer to any such object; per-file tables file symbols under
 * their enclosing scope, and pool-wide tables file them under full names. Types of lazily built
 * files are resolved on first use, through a once flag with the names stored behind it. Pool
 * tables log additions after a checkpoint, so that a failed build can be undone, and publish
 * snapshots of the symbols through an atomic pointer. Values for undeclared enum numbers are made
 * on demand.
 */
#include "msg/descriptor.h"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"
#include "msg/descriptor_database.h"
#include "msg/internal/field_rules.h"
#include "msg/io/strtod.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

// ---- Symbols. ----

Symbol::Symbol(const Descriptor* d) : ptr_(&d->symbol_kind_) {
  // A symbol is one pointer to the kind byte that starts every object; flags, label, type and
  // name indexes share the first word of a field, so type tests read one byte.
  static_assert(sizeof(Symbol) == sizeof(void*));
  // The kind byte has to sit at offset 0, because a Symbol's pointer is cast straight back to its
  // object. The asserts turn a moved member into a build error instead of wrong reads at run time.
  static_assert(offsetof(FileDescriptor, symbol_kind_) == 0 &&
                offsetof(FileDescriptor, is_placeholder_) == 1 &&
                offsetof(FileDescriptor, finished_building_) == 2 &&
                offsetof(FileDescriptor, syntax_) == 3 &&
                offsetof(FileDescriptor, extension_count_) == 4);
  static_assert(offsetof(Descriptor, symbol_kind_) == 0 && offsetof(Descriptor, flags_) == 1 &&
                offsetof(Descriptor, sequential_field_limit_) == 2 &&
                offsetof(Descriptor, field_count_) == 4);
  static_assert(offsetof(FieldDescriptor, symbol_kind_) == 0 &&
                offsetof(FieldDescriptor, flags_) == 1 && offsetof(FieldDescriptor, type_) == 2 &&
                offsetof(FieldDescriptor, name_indexes_) == 3 &&
                offsetof(FieldDescriptor, number_) == 4);
  static_assert(offsetof(OneofDescriptor, symbol_kind_) == 0 &&
                offsetof(OneofDescriptor, field_count_) == 4);
  static_assert(offsetof(EnumDescriptor, symbol_kind_) == 0 &&
                offsetof(EnumDescriptor, flags_) == 1 &&
                offsetof(EnumDescriptor, sequential_value_limit_) == 2 &&
                offsetof(EnumDescriptor, value_count_) == 4);
  // The second kind byte must stay at offset 1: enum_value_descriptor() steps back exactly one
  // byte from it to reach the object.
  static_assert(offsetof(EnumValueDescriptor, symbol_kind_) == 0 &&
                offsetof(EnumValueDescriptor, symbol_kind_in_enum_) == 1 &&
                offsetof(EnumValueDescriptor, number_) == 4);
  static_assert(offsetof(ServiceDescriptor, symbol_kind_) == 0);
  static_assert(offsetof(MethodDescriptor, symbol_kind_) == 0 &&
                offsetof(MethodDescriptor, client_streaming_) == 1 &&
                offsetof(MethodDescriptor, server_streaming_) == 2);
  static_assert(offsetof(SubPackageSymbol, symbol_kind) == 0);
}
Symbol::Symbol(const FieldDescriptor* d) : ptr_(&d->symbol_kind_) {}
Symbol::Symbol(const OneofDescriptor* d) : ptr_(&d->symbol_kind_) {}
Symbol::Symbol(const EnumDescriptor* d) : ptr_(&d->symbol_kind_) {}
// One value has two symbols, told apart by which of its kind bytes they point at. The first files
// it beside its enum, the second inside the enum, and parent_name_key() gives each a different
// parent.
Symbol::Symbol(const EnumValueDescriptor* d, bool in_enum)
    : ptr_(in_enum ? &d->symbol_kind_in_enum_ : &d->symbol_kind_) {}
Symbol::Symbol(const ServiceDescriptor* d) : ptr_(&d->symbol_kind_) {}
Symbol::Symbol(const MethodDescriptor* d) : ptr_(&d->symbol_kind_) {}
// A package has no object of its own; a file stands for it, and full_name() reads the package name
// from that file.
Symbol::Symbol(const FileDescriptor* package_file) : ptr_(&package_file->symbol_kind_) {}

// Every object starts with its kind byte, so the symbol pointer is the object's address (for a
// value filed inside its enum, the address of its second byte).
const Descriptor* Symbol::descriptor() const {
  return type() == kMessageSymbol ? reinterpret_cast<const Descriptor*>(ptr_) : nullptr;
}
const FieldDescriptor* Symbol::field_descriptor() const {
  return type() == kFieldSymbol ? reinterpret_cast<const FieldDescriptor*>(ptr_) : nullptr;
}
const OneofDescriptor* Symbol::oneof_descriptor() const {
  return type() == kOneofSymbol ? reinterpret_cast<const OneofDescriptor*>(ptr_) : nullptr;
}
const EnumDescriptor* Symbol::enum_descriptor() const {
  return type() == kEnumSymbol ? reinterpret_cast<const EnumDescriptor*>(ptr_) : nullptr;
}
const EnumValueDescriptor* Symbol::enum_value_descriptor() const {
  if (type() == kEnumValueSymbol) return reinterpret_cast<const EnumValueDescriptor*>(ptr_);
  if (type() == kEnumValueInEnumSymbol) {
    return reinterpret_cast<const EnumValueDescriptor*>(ptr_ - 1);
  }
  return nullptr;
}
const ServiceDescriptor* Symbol::service_descriptor() const {
  return type() == kServiceSymbol ? reinterpret_cast<const ServiceDescriptor*>(ptr_) : nullptr;
}
const MethodDescriptor* Symbol::method_descriptor() const {
  return type() == kMethodSymbol ? reinterpret_cast<const MethodDescriptor*>(ptr_) : nullptr;
}

// Yields a name held by the object, or a prefix of one, so no string is built here. A value symbol
// filed inside its enum has no case and ends in the CHECK: where symbols are looked up by full
// name, the value must be entered in its other form.
std::string_view Symbol::full_name() const {
  switch (type()) {
    case kMessageSymbol: return descriptor()->full_name();
    case kFieldSymbol: return field_descriptor()->full_name();
    case kOneofSymbol: return oneof_descriptor()->full_name();
    case kEnumSymbol: return enum_descriptor()->full_name();
    case kEnumValueSymbol: return enum_value_descriptor()->full_name();
    case kServiceSymbol: return service_descriptor()->full_name();
    case kMethodSymbol: return method_descriptor()->full_name();
    case kPackageSymbol:
      return reinterpret_cast<const FileDescriptor*>(ptr_)->package();
    case kSubPackageSymbol: {
      // A parent package is stored as a prefix length over a file's full package name: with
      // package `a.b.c`, a size of 3 gives `a.b`. The clamp keeps the length within the string.
      const auto* sub = reinterpret_cast<const SubPackageSymbol*>(ptr_);
      const std::string& package = sub->file->package();
      return std::string_view(package).substr(
          0, std::min(static_cast<size_t>(sub->name_size), package.size()));
    }
    default:
      CHECK(false);
  }
  return {};
}

// Gives the address of the enclosing scope and the short name, the pair FindNestedSymbol searches
// by. Top-level objects use their file's address as scope. Package symbols have no such key and
// end in the CHECK.
std::pair<const void*, std::string_view> Symbol::parent_name_key() const {
  const auto or_file = [](const void* parent, const FileDescriptor* file) {
    return parent != nullptr ? parent : static_cast<const void*>(file);
  };
  switch (type()) {
    case kMessageSymbol: {
      const Descriptor* d = descriptor();
      return {or_file(d->containing_type(), d->file()), d->name()};
    }
    case kFieldSymbol: {
      const FieldDescriptor* f = field_descriptor();
      // For an extension containing_type() is the extended message, not the place of declaration,
      // so the declaring scope is taken instead; it is null at file level, and the file steps in.
      const void* parent =
          f->is_extension() ? f->scope_.extension_scope : f->containing_type();
      return {or_file(parent, f->file()), f->name()};
    }
    case kOneofSymbol: {
      const OneofDescriptor* o = oneof_descriptor();
      return {o->containing_type(), o->name()};
    }
    case kEnumSymbol: {
      const EnumDescriptor* e = enum_descriptor();
      return {or_file(e->containing_type(), e->file()), e->name()};
    }
    case kEnumValueSymbol: {
      const EnumValueDescriptor* v = enum_value_descriptor();
      // Enum values are scoped as siblings of their enum. For `RED` of `Color` inside message
      // `Msg` the parent here is `Msg`, and in the next case it is `Color`.
      return {or_file(v->type()->containing_type(), v->type()->file()), v->name()};
    }
    case kEnumValueInEnumSymbol: {
      const EnumValueDescriptor* v = enum_value_descriptor();
      return {v->type(), v->name()};
    }
    case kServiceSymbol: {
      const ServiceDescriptor* s = service_descriptor();
      return {s->file(), s->name()};
    }
    case kMethodSymbol: {
      const MethodDescriptor* m = method_descriptor();
      return {m->service(), m->name()};
    }
    default:
      CHECK(false);
  }
  return {};
}

// A kind without a case, as in an empty symbol, gives null here, whereas full_name() and
// parent_name_key() abort on it.
const FileDescriptor* Symbol::GetFile() const {
  switch (type()) {
    case kMessageSymbol: return descriptor()->file();
    case kFieldSymbol: return field_descriptor()->file();
    case kOneofSymbol: return oneof_descriptor()->containing_type()->file();
    case kEnumSymbol: return enum_descriptor()->file();
    case kEnumValueSymbol:
    case kEnumValueInEnumSymbol: return enum_value_descriptor()->type()->file();
    case kServiceSymbol: return service_descriptor()->file();
    case kMethodSymbol: return method_descriptor()->service()->file();
    case kPackageSymbol: return reinterpret_cast<const FileDescriptor*>(ptr_);
    case kSubPackageSymbol: return reinterpret_cast<const SubPackageSymbol*>(ptr_)->file;
    default: return nullptr;
  }
}

// ---- Files, messages, oneofs, enums, services. ----

std::string_view FileDescriptor::edition() const {
  return edition_ != nullptr ? std::string_view(*edition_) : std::string_view();
}

// Like the other accessors by index below, this reads the array without a bounds check: `index`
// must lie between 0 and the matching count less one.
const Descriptor* FileDescriptor::message_type(int index) const { return &message_types_[index]; }
const EnumDescriptor* FileDescriptor::enum_type(int index) const { return &enum_types_[index]; }
const ServiceDescriptor* FileDescriptor::service(int index) const { return &services_[index]; }
const FieldDescriptor* FileDescriptor::extension(int index) const { return &extensions_[index]; }

const Descriptor* Descriptor::nested_type(int index) const { return &nested_types_[index]; }
const EnumDescriptor* Descriptor::enum_type(int index) const { return &enum_types_[index]; }
const FieldDescriptor* Descriptor::extension(int index) const { return &extensions_[index]; }

// Relies on a map entry declaring its key as the first field and its value as the second;
// map_value() reads the next slot. Any other message gives null.
const FieldDescriptor* Descriptor::map_key() const {
  if (!options().map_entry()) return nullptr;
  return field(0);
}

const FieldDescriptor* Descriptor::map_value() const {
  if (!options().map_entry()) return nullptr;
  return field(1);
}

// The table is keyed by containing type, which for an extension is the message it extends, so an
// extension of this message can turn up under the number. It is filtered out, as it is no field of
// the message itself.
const FieldDescriptor* Descriptor::FindFieldByNumberInTables(int number) const {
  const FieldDescriptor* result = file()->tables().FindFieldByNumber(this, number);
  return result == nullptr || result->is_extension() ? nullptr : result;
}

// An extension declared inside this message shares its scope with the fields, so a hit may be one
// and is then reported as not found. FindFieldByLowercaseName filters for the same reason.
const FieldDescriptor* Descriptor::FindFieldByName(std::string_view name) const {
  const FieldDescriptor* field = file()->tables().FindNestedSymbol(this, name).field_descriptor();
  return field == nullptr || field->is_extension() ? nullptr : field;
}

const FieldDescriptor* Descriptor::FindFieldByLowercaseName(std::string_view lowercase_name) const {
  const FieldDescriptor* field =
      file()->tables().FindFieldByLowercaseName(this, lowercase_name);
  return field == nullptr || field->is_extension() ? nullptr : field;
}

const FieldDescriptor* OneofDescriptor::field(int index) const { return &fields_[index]; }


const EnumValueDescriptor* EnumDescriptor::value(int index) const { return &values_[index]; }

// Searching with the enum itself as parent finds the symbol that files a value inside its enum, so
// a value of the same name in a sibling enum does not match.
const EnumValueDescriptor* EnumDescriptor::FindValueByName(std::string_view name) const {
  return file()->tables().FindNestedSymbol(this, name).enum_value_descriptor();
}

// A placeholder enum's one value (PLACEHOLDER_VALUE, 0) is in no table and outside the
// sequential run: it is found here, as a parse of the enum accepts it (otherwise reflection took
// the parsed values for undeclared ones, and a copy moved them to the unknown fields).
const EnumValueDescriptor* EnumDescriptor::PlaceholderValue(int number) const {
  return is_placeholder() && value_count_ > 0 && values_[0].number() == number ? &values_[0]
                                                                              : nullptr;
}

const EnumValueDescriptor* EnumDescriptor::FindValueByNumberInTables(int number) const {
  if (const EnumValueDescriptor* value = PlaceholderValue(number)) return value;
  return file()->tables().FindEnumValueByNumber(this, number);
}

const EnumValueDescriptor* EnumDescriptor::FindValueByNumberCreatingIfUnknown(int number) const {
  if (const EnumValueDescriptor* value = PlaceholderValue(number)) return value;
  return file()->tables().FindEnumValueByNumberCreatingIfUnknown(this, number);
}

// The index is the distance from the first value, so it has meaning only for values stored in
// their enum's own array.
int EnumValueDescriptor::index() const { return static_cast<int>(this - type_->value(0)); }

const MethodDescriptor* ServiceDescriptor::method(int index) const { return &methods_[index]; }

namespace internal {

// Without a once flag the pointer was given by Set() and is returned as it is. With one, the first
// caller resolves the name while concurrent callers wait in call_once.
const Descriptor* LazyDescriptor::Get(const ServiceDescriptor* service) const {
  if (once_ != nullptr) core::call_once(*once_, [&] { Once(service); });
  return descriptor_;
}

// Set() and SetLazy() exclude each other: a pointer set beside a pending flag would be overwritten
// by the later lookup.
void LazyDescriptor::Set(const Descriptor* descriptor) {
  CHECK(!once_) << "!once_";
  descriptor_ = descriptor;
}

void LazyDescriptor::SetLazy(std::string_view name, const FileDescriptor* file) {
  CHECK(!descriptor_) << "!descriptor_";
  CHECK(!once_) << "!once_";
  CHECK(file && file->pool_) << "file && file->pool_";
  CHECK(file->pool_->lazily_build_dependencies_) << "file->pool_->lazily_build_dependencies_";
  CHECK(!file->finished_building_) << "!file->finished_building_";
  // One block holds the once flag and, right behind it, the name with its terminating zero. Once()
  // finds the text at `once_ + 1`, so no separate pointer to it is kept.
  const int size = static_cast<int>(sizeof(core::once_flag) + name.size() + 1);
  char* block = static_cast<char*>(file->pool_->tables_->AllocateBytes(size));
  once_ = new (block) core::once_flag();
  char* text = block + sizeof(core::once_flag);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
}

// Runs at most once per descriptor, under the flag. The file must be finished, since the lookup
// goes back into its pool. If the name resolves to something other than a message, the result is
// null and stays null.
void LazyDescriptor::Once(const ServiceDescriptor* service) const {
  const FileDescriptor* file = service->file();
  CHECK(file->finished_building()) << "file->finished_building_";
  const char* name = reinterpret_cast<const char*>(once_ + 1);
  descriptor_ = file->pool()->CrossLinkOnDemandHelper(name, false).descriptor();
}

}  // namespace internal

// ---- Fields. ----

const char* const FieldDescriptor::kTypeToName[MAX_TYPE + 1] = {
    "ERROR",  "double", "float",  "int64",  "uint64",   "int32",    "fixed64",
    "fixed32", "bool",  "string", "group",  "message",  "bytes",    "uint32",
    "enum",   "sfixed32", "sfixed64", "sint32", "sint64",
};

// Indexed by field type, like kTypeToName above, so the three lists of types must keep the same
// order. Slot 0 belongs to no type. Several types share one C++ type: int32, sint32 and sfixed32
// all map to CPPTYPE_INT32.
const int32_t FieldDescriptor::kTypeToCppTypeMap[MAX_TYPE + 1] = {
    0,
    CPPTYPE_DOUBLE,   // TYPE_DOUBLE
    CPPTYPE_FLOAT,    // TYPE_FLOAT
    CPPTYPE_INT64,    // TYPE_INT64
    CPPTYPE_UINT64,   // TYPE_UINT64
    CPPTYPE_INT32,    // TYPE_INT32
    CPPTYPE_UINT64,   // TYPE_FIXED64
    CPPTYPE_UINT32,   // TYPE_FIXED32
    CPPTYPE_BOOL,     // TYPE_BOOL
    CPPTYPE_STRING,   // TYPE_STRING
    CPPTYPE_MESSAGE,  // TYPE_GROUP
    CPPTYPE_MESSAGE,  // TYPE_MESSAGE
    CPPTYPE_STRING,   // TYPE_BYTES
    CPPTYPE_UINT32,   // TYPE_UINT32
    CPPTYPE_ENUM,     // TYPE_ENUM
    CPPTYPE_INT32,    // TYPE_SFIXED32
    CPPTYPE_INT64,    // TYPE_SFIXED64
    CPPTYPE_INT32,    // TYPE_SINT32
    CPPTYPE_INT64,    // TYPE_SINT64
};

const char* const FieldDescriptor::kCppTypeToName[MAX_CPPTYPE + 1] = {
    "ERROR", "int32", "int64", "uint32", "uint64", "double",
    "float", "bool",  "enum",  "string", "message",
};

const char* const FieldDescriptor::kLabelToName[MAX_LABEL + 1] = {
    "ERROR", "optional", "required", "repeated",
};

// Extensions lie in one array per declaring scope, so the index is the distance from that scope's
// first extension, or from the file's first when the scope is null. The field must be an
// extension.
int FieldDescriptor::ExtensionIndex() const {
  if (scope_.extension_scope != nullptr) {
    return static_cast<int>(this - scope_.extension_scope->extension(0));
  }
  return static_cast<int>(this - file_->extension(0));
}

// A null flag means the type was linked when the file was built and nothing is left to resolve.
void FieldDescriptor::TypeOnceInit() const {
  if (type_once_ != nullptr) core::call_once(*type_once_, [this] { InternalTypeOnceInit(); });
}

const char* FieldDescriptor::lazy_type_name() const {
  return reinterpret_cast<const char*>(type_once_ + 1);
}

// Two zero-terminated strings follow the once flag, the type name and then the default value's
// name. With `pkg.Color` the second starts 10 bytes after the first; it is empty when no default
// was given.
const char* FieldDescriptor::lazy_default_value_enum_name() const {
  const char* type_name = lazy_type_name();
  return type_name + std::char_traits<char>::length(type_name) + 1;
}

// Resolves the stored type name on first use and fills in the type, its descriptor and, for an
// enum, the default value. Accessors that depend on these results call TypeOnceInit() before
// reading them.
void FieldDescriptor::InternalTypeOnceInit() const {
  CHECK(file()->finished_building() == true) << "file()->finished_building_ == true";
  const DescriptorPool* pool = file()->pool();
  Symbol result = pool->CrossLinkOnDemandHelper(lazy_type_name(), type_ == TYPE_ENUM);
  if (result.enum_descriptor() == nullptr && result.descriptor() == nullptr) {
    // The name is taken by something that is no type (a field, a package): the field gets a
    // placeholder type of that name, as for a name that is not there at all. The builder refused
    // names no placeholder can have.
    core::MutexLock lock(pool->mutex());
    // Creating the placeholder needs the pool's mutex, which is held for this block only; the
    // lookups before and after it run without it.
    result = pool->NewPlaceholderWithMutexHeld(
        lazy_type_name(),
        type_ == TYPE_ENUM ? DescriptorPool::PLACEHOLDER_ENUM : DescriptorPool::PLACEHOLDER_MESSAGE);
  }
  CHECK(result.enum_descriptor() != nullptr || result.descriptor() != nullptr)
      << "no type for " << lazy_type_name();
  if (const EnumDescriptor* enum_type = result.enum_descriptor()) {
    // The object found decides the final type, so `type_` may differ from what it was before the
    // lookup.
    type_ = TYPE_ENUM;
    type_descriptor_.enum_type = enum_type;
    const std::string_view default_name = lazy_default_value_enum_name();
    const EnumValueDescriptor* default_value = nullptr;
    if (!default_name.empty()) {
      // Values are siblings of their enum: replace the enum's own name with the value's.
      const std::string& enum_full_name = enum_type->full_name();
      const size_t dot = enum_full_name.rfind('.');
      // For the enum `pkg.Msg.Color` and the default `RED` the lookup name is `pkg.Msg.RED`; an
      // enum name without a dot leaves just `RED`.
      const std::string lookup =
          dot == std::string::npos
              ? std::string(default_name)
              : core::StrCat(std::string_view(enum_full_name).substr(0, dot), ".", default_name);
      default_value = pool->CrossLinkOnDemandHelper(lookup, true).enum_value_descriptor();
    }
    // Without a stored default, or when its name does not lead to an enum value, the first value
    // of the enum serves. The enum must therefore have at least one value.
    if (default_value == nullptr) {
      CHECK(enum_type->value_count());
      default_value = enum_type->value(0);
    }
    default_value_.enum_value = default_value;
  } else if (const Descriptor* message_type = result.descriptor()) {
    type_ = TYPE_MESSAGE;
    type_descriptor_.message_type = message_type;
  }
}

const Descriptor* FieldDescriptor::extension_scope() const {
  CHECK(is_extension()) << "is_extension_";
  return scope_.extension_scope;
}

// Resolving comes first because it may change `type_`; testing the type before it could give null
// for a field that turns out to be a message. enum_type() follows the same order.
const Descriptor* FieldDescriptor::message_type() const {
  TypeOnceInit();
  return type_ == TYPE_MESSAGE || type_ == TYPE_GROUP ? type_descriptor_.message_type : nullptr;
}

const EnumDescriptor* FieldDescriptor::enum_type() const {
  TypeOnceInit();
  return type_ == TYPE_ENUM ? type_descriptor_.enum_type : nullptr;
}

// The default of a lazily linked enum field is set along with its type, so this getter has to
// resolve the type too.
const EnumValueDescriptor* FieldDescriptor::default_value_enum() const {
  TypeOnceInit();
  return default_value_.enum_value;
}

bool FieldDescriptor::is_map_message_type() const {
  // Read without resolving the type: meaningful for message fields only.
  return type_descriptor_.message_type != nullptr &&
         type_descriptor_.message_type->options().map_entry();
}

// Only a repeated field is a map: a pool that trusts its schemas (builds lazily, unvalidated) can
// hold a singular field of an entry type, which is stored and written as one message.
bool FieldDescriptor::is_map() const {
  // The type test must precede is_map_message_type(), which reads the type descriptor as a message
  // and would misread that of an enum field.
  return is_repeated() && type() == TYPE_MESSAGE && is_map_message_type();
}

bool FieldDescriptor::is_packable() const {
  return is_repeated() && internal::IsPackable(label(), type());
}

bool FieldDescriptor::is_packed() const {
  if (!is_repeated()) return false;
  // Whether the option is present is passed beside its value, so that an explicit `packed = false`
  // can be told from one that was not given.
  return internal::IsPacked(label(), type(), file()->syntax(), options().has_packed(),
                            options().packed());
}

bool FieldDescriptor::has_presence() const {
  if (is_repeated()) return false;
  return internal::HasPresence(label(), type(), containing_oneof() != nullptr, file()->syntax());
}

bool FieldDescriptor::legacy_enum_field_treated_as_closed() const {
  return internal::IsClosedEnumField(type(), file()->syntax());
}

bool FieldDescriptor::requires_utf8_validation() const {
  return internal::RequiresUtf8Validation(type(), options().enforce_utf8(), file()->syntax());
}

// Covers a message set extension declared inside its own message type: it is shown under the
// type's name rather than its own full name. is_extension() has to be tested first, since
// extension_scope() aborts for other fields.
const std::string& FieldDescriptor::PrintableNameForExtension() const {
  const bool stands_for_type = is_extension() &&
                               containing_type()->options().message_set_wire_format() &&
                               type() == TYPE_MESSAGE && is_optional() &&
                               extension_scope() == message_type();
  return stands_for_type ? message_type()->full_name() : full_name();
}

std::string FieldDescriptor::DefaultValueAsString(bool quote_string_type) const {
  CHECK(has_default_value()) << "No default value";
  switch (cpp_type()) {
    case CPPTYPE_INT32: return core::StrCat(default_value_int32());
    case CPPTYPE_INT64: return core::StrCat(default_value_int64());
    case CPPTYPE_UINT32: return core::StrCat(default_value_uint32());
    case CPPTYPE_UINT64: return core::StrCat(default_value_uint64());
    case CPPTYPE_DOUBLE: return io::SimpleDtoa(default_value_double());
    case CPPTYPE_FLOAT: return io::SimpleFtoa(default_value_float());
    case CPPTYPE_BOOL: return default_value_bool() ? "true" : "false";
    case CPPTYPE_ENUM: return default_value_enum()->name();
    case CPPTYPE_STRING:
      if (quote_string_type) return core::StrCat("\"", core::CEscape(default_value_string()), "\"");
      // Bytes are escaped even without quotes, because they may hold unprintable characters, while
      // an unquoted string is returned as it is. A line break in a default thus appears as `\n`
      // for bytes and as a real line break for a string.
      if (type() == TYPE_BYTES) return core::CEscape(default_value_string());
      return default_value_string();
    case CPPTYPE_MESSAGE:
      LOG(ERROR) << "Messages can't have default values!";
      break;
  }
  LOG(FATAL) << "Can't get here: failed to get default value as string";
  return "";
}

namespace internal {

// Recognizes the message by its full name and then verifies fields 1 and 2 by type. With another
// name the output pointers are left untouched; if a field check fails they have already been
// written, so callers must go by the return value.
bool GetAnyFieldDescriptors(const Descriptor* descriptor, const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field) {
  if (descriptor->full_name() != "vornel.msg.Any") return false;
  *type_url_field = descriptor->FindFieldByNumber(1);
  *value_field = descriptor->FindFieldByNumber(2);
  return *type_url_field != nullptr && (*type_url_field)->type() == FieldDescriptor::TYPE_STRING &&
         *value_field != nullptr && (*value_field)->type() == FieldDescriptor::TYPE_BYTES;
}

namespace cpp {

bool HasPreservingUnknownEnumSemantics(const FieldDescriptor* field) {
  // The field's own option settles the question before the syntax is considered.
  if (field->options().cc_open_enum()) return true;
  return PreservesUnknownEnumValues(false, field->type(), field->file()->syntax());
}

bool HasHasbit(const FieldDescriptor* field) {
  // Repeated fields are turned away before the oneof and option lookups; for the rest, the shared
  // rule decides from plain values, including how many fields the oneof has.
  if (field->is_repeated()) return false;
  const OneofDescriptor* oneof = field->containing_oneof();
  return internal::HasHasbit(field->label(), field->type(), oneof != nullptr,
                             oneof != nullptr ? oneof->field_count() : 0,
                             field->proto3_optional(), field->file()->syntax(),
                             field->options().weak());
}

int GetUtf8CheckMode(const FieldDescriptor* field, bool is_lite) {
  return static_cast<int>(internal::GetUtf8CheckMode(
      field->file()->syntax(), field->options().enforce_utf8(), is_lite,
      field->file()->options().cc_utf8_verification()));
}

}  // namespace cpp
}  // namespace internal

// ---- The tables of one file. ----

namespace {

// A value made for an enum number the enum does not declare: one object and its two names.
class UnknownEnumValueAllocation : public internal::FlatAllocation {
 public:
  // Raw storage, so the descriptor is created by placement new once the names exist. It points at
  // `names` beside it, so both must stay in this one allocation.
  alignas(EnumValueDescriptor) unsigned char value[sizeof(EnumValueDescriptor)];
  std::string names[2];
};

// The key of a location path: its numbers in decimal, joined with ",".
template <typename Path>
std::string PathKey(const Path& path) {
  // The separator keeps paths distinct: {1, 2} gives `1,2` and {12} gives `12`. An empty path
  // gives an empty key.
  std::string key;
  bool first = true;
  for (int n : path) {
    if (!first) key += ',';
    first = false;
    core::StrAppend(&key, n);
  }
  return key;
}

}  // namespace

// For an extension this is the extended message, so its number is filed beside that message's own
// fields.
std::pair<const void*, int> FileDescriptorTables::ParentNumberQuery::Key(
    const FieldDescriptor* f) {
  return {f->containing_type(), f->number()};
}

std::pair<const void*, int> FileDescriptorTables::ParentNumberQuery::Key(
    const EnumValueDescriptor* v) {
  return {v->type(), v->number()};
}

FileDescriptorTables::FileDescriptorTables() = default;
FileDescriptorTables::~FileDescriptorTables() = default;

// The instance is allocated once and not destroyed, so references to it stay valid even during
// shutdown.
const FileDescriptorTables& FileDescriptorTables::GetEmptyInstance() {
  static const FileDescriptorTables* const empty = new FileDescriptorTables();
  return *empty;
}

// The parent and the name are not read here: the set is given the symbol alone. The result is
// false when an equal entry exists, and the earlier symbol then stays.
bool FileDescriptorTables::AddAliasUnderParent(const void*, std::string_view, Symbol symbol) {
  return symbols_by_parent_.insert(symbol).second;
}

Symbol FileDescriptorTables::FindNestedSymbol(const void* parent, std::string_view name) const {
  const auto it = symbols_by_parent_.find(std::make_pair(parent, name));
  return it == symbols_by_parent_.end() ? Symbol() : *it;
}

// Returns false when the number is already taken. With fields 1 to 3 in sequence, a later field
// numbered 2 is compared with the second array slot, does not match and is refused without
// entering the table.
bool FileDescriptorTables::AddFieldByNumber(FieldDescriptor* field) {
  const Descriptor* parent = field->containing_type();
  if (parent != nullptr && field->number() >= 1 &&
      field->number() <= parent->sequential_field_limit()) {
    // Found by its place in the fields array, never through this table.
    return !field->is_extension() && field == parent->field(field->number() - 1);
  }
  return fields_by_number_.insert(field).second;
}

// When several values of an enum share a number, the first one added stays and later ones get
// false, so lookups by number yield the first.
bool FileDescriptorTables::AddEnumValueByNumber(EnumValueDescriptor* value) {
  return enum_values_by_number_.insert(value).second;
}

const FieldDescriptor* FileDescriptorTables::FindFieldByNumber(const Descriptor* parent,
                                                               int number) const {
  const auto it = fields_by_number_.find(std::make_pair(static_cast<const void*>(parent), number));
  return it == fields_by_number_.end() ? nullptr : *it;
}

const EnumValueDescriptor* FileDescriptorTables::FindEnumValueByNumber(
    const EnumDescriptor* parent, int number) const {
  const auto it =
      enum_values_by_number_.find(std::make_pair(static_cast<const void*>(parent), number));
  return it == enum_values_by_number_.end() ? nullptr : *it;
}

void FileDescriptorTables::BuildLowercaseIndex() const {
  auto index = std::make_unique<LowercaseIndex>();
  for (Symbol symbol : symbols_by_parent_) {
    const FieldDescriptor* field = symbol.field_descriptor();
    if (field == nullptr) continue;
    // An extension is indexed under the scope that declares it, or the file at top level, and not
    // under the message it extends. This matches the parent used for lookups by exact name.
    const void* parent = field->containing_type();
    if (field->is_extension()) {
      parent = field->extension_scope();
      if (parent == nullptr) parent = field->file();
    }
    // Of two fields whose lowercase names clash, the later one in the walk stays.
    (*index)[std::make_pair(parent, std::string_view(field->lowercase_name()))] = field;
  }
  fields_by_lowercase_name_ = std::move(index);
}

// The index is built by the first lookup and then reused, so fields added to the scope table later
// would not be found. The once flag lets concurrent callers share one build.
const FieldDescriptor* FileDescriptorTables::FindFieldByLowercaseName(
    const void* parent, std::string_view lowercase_name) const {
  core::call_once(fields_by_lowercase_name_once_, [this] { BuildLowercaseIndex(); });
  const auto it = fields_by_lowercase_name_->find(std::make_pair(parent, lowercase_name));
  return it == fields_by_lowercase_name_->end() ? nullptr : it->second;
}

// Tries the declared values first, then values made earlier, and makes a new one last. Declared
// values need no lock; the made ones are guarded by `unknown_enum_values_mu_`.
const EnumValueDescriptor* FileDescriptorTables::FindEnumValueByNumberCreatingIfUnknown(
    const EnumDescriptor* parent, int number) const {
  if (parent->value_count_ > 0) {
    // The limit is an offset from the first value: with first 5 and limit 3, numbers 5 to 8 map to
    // slots 0 to 3. The 64-bit type keeps the sum from overflowing when the first value is near
    // the int32 maximum.
    const int64_t first = parent->values_[0].number();
    if (number >= first && number <= first + parent->sequential_value_limit_) {
      return &parent->values_[number - first];
    }
  }
  if (const EnumValueDescriptor* declared = FindEnumValueByNumber(parent, number)) {
    return declared;
  }
  const auto key = std::make_pair(static_cast<const void*>(parent), number);
  {
    // Repeated lookups need just the shared lock. The table by number is asked before the shared
    // value, so a number that got its own value before the cap keeps it.
    core::ReaderMutexLock lock(&unknown_enum_values_mu_);
    const auto it = unknown_enum_values_by_number_.find(key);
    if (it != unknown_enum_values_by_number_.end()) return *it;
    const auto past_cap = unknown_enum_past_cap_.find(parent);
    if (past_cap != unknown_enum_past_cap_.end()) return past_cap->second;
  }
  core::WriterMutexLock lock(&unknown_enum_values_mu_);
  // Another thread may have made the value between the release of the reader lock and this point,
  // so both tables are checked again; otherwise a number could get two descriptors.
  const auto it = unknown_enum_values_by_number_.find(key);
  if (it != unknown_enum_values_by_number_.end()) return *it;
  const auto past_cap = unknown_enum_past_cap_.find(parent);
  if (past_cap != unknown_enum_past_cap_.end()) return past_cap->second;

  // Outside data decides which numbers come: each enum makes values for a bounded number of
  // them, and past that every other number shares one value, whose number is not the stored one
  // (the number itself is GetEnumValue's to give).
  int& made = unknown_enum_values_made_[parent];
  // The counter also covers the shared value: once the cap is reached, the next new number makes
  // that value, and later numbers find it in `unknown_enum_past_cap_`.
  const bool shared = made >= kMaxUnknownEnumValuesPerEnum;
  ++made;

  // Made in an allocation of its own, which the generated pool keeps until the process ends,
  // whatever pool the enum belongs to.
  auto allocation = std::make_unique<UnknownEnumValueAllocation>();
  allocation->names[0] = shared ? core::StrCat("UNKNOWN_ENUM_VALUE_", parent->name())
                                : core::StrFormat("UNKNOWN_ENUM_VALUE_%s_%d", parent->name(), number);
  allocation->names[1] = core::StrCat(parent->full_name(), ".", allocation->names[0]);
  EnumValueDescriptor* value = new (allocation->value) EnumValueDescriptor();
  value->number_ = shared ? kSharedUnknownEnumNumber : number;
  // Points into the allocation, which stays in place when its unique_ptr moves to the pool.
  value->all_names_ = allocation->names;
  value->type_ = parent;
  value->options_ = &EnumValueOptions::default_instance();
  {
    DescriptorPool* generated = DescriptorPool::internal_generated_pool();
    // The generated pool's mutex is taken while `unknown_enum_values_mu_` is held. Code that takes
    // the two in the opposite order, or calls this with that mutex already held, could deadlock.
    core::MutexLock pool_lock(generated->mutex());
    generated->tables().AddFlatAllocation(std::move(allocation));
  }
  if (shared) {
    unknown_enum_past_cap_.emplace(parent, value);
  } else {
    // The table derives its key from the value itself, so the number and the type must be set
    // before this insertion.
    unknown_enum_values_by_number_.insert(value);
  }
  return value;
}

// The table keeps pointers into `info`, which must therefore outlive these tables and stay
// unchanged.
void FileDescriptorTables::BuildLocationsByPath(const SourceCodeInfo* info) const {
  for (int i = 0; i < info->location_size(); ++i) {
    const SourceCodeInfo_Location& location = info->location(i);
    std::vector<int> path(location.path_size());
    for (int j = 0; j < location.path_size(); ++j) path[j] = location.path(j);
    // A later location with the same path replaces an earlier one.
    locations_by_path_[PathKey(path)] = &location;
  }
}

const SourceCodeInfo_Location* FileDescriptorTables::GetSourceLocation(
    const std::vector<int>& path, const SourceCodeInfo* info) const {
  // Only the first call reads `info`; later calls answer from the same table whatever they pass,
  // so a file must be asked with one and the same SourceCodeInfo.
  core::call_once(locations_by_path_once_, [this, info] { BuildLocationsByPath(info); });
  const auto it = locations_by_path_.find(PathKey(path));
  return it == locations_by_path_.end() ? nullptr : it->second;
}

// ---- The pool's tables. ----

DescriptorPool::Tables::Tables() {
  static constexpr const char* kWellKnownTypes[] = {
      "vornel.msg.DoubleValue", "vornel.msg.FloatValue",  "vornel.msg.Int64Value",
      "vornel.msg.UInt64Value", "vornel.msg.Int32Value",  "vornel.msg.UInt32Value",
      "vornel.msg.StringValue", "vornel.msg.BytesValue",  "vornel.msg.BoolValue",
      "vornel.msg.Any",         "vornel.msg.FieldMask",   "vornel.msg.Duration",
      "vornel.msg.Timestamp",   "vornel.msg.Value",       "vornel.msg.ListValue",
      "vornel.msg.Struct",
  };
  // A type's code is its position in the list, from 1 for DoubleValue to 16 for Struct, so
  // reordering the list changes the codes. WellKnownTypeCode() uses 0 for any other name.
  int code = 0;
  for (const char* name : kWellKnownTypes) well_known_types_.insert({name, ++code});
}

DescriptorPool::Tables::~Tables() = default;

// AllocateBytes keeps the rounded size in the 8 bytes before the block. Sized delete needs the
// start and the full size of the original allocation, hence the step back and the added 8.
void DescriptorPool::Tables::MiscBlockDeleter::operator()(void* block) const {
  char* start = static_cast<char*>(block) - 8;
  int32_t size;
  std::memcpy(&size, start, sizeof(size));
  ::operator delete(start, static_cast<size_t>(size) + 8);
}

// A fixed hash table over the symbols, filled before it is published and not changed afterwards,
// so readers can search it without a lock.
struct DescriptorPool::Tables::SymbolSnapshot {
  struct Slot {
    size_t hash = 0;
    Symbol symbol;
  };
  // Open addressing with linear probing, at most half full: a probe ends at a null symbol.
  size_t mask = 0;
  std::unique_ptr<Slot[]> slots;

  Symbol Find(std::string_view name) const {
    const size_t hash = core::Hash<std::string_view>()(name);
    // Wraps around through the mask, which works because the capacity is a power of two. The loop
    // has no other bound: it ends because at least half of the slots are empty.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.symbol.IsNull()) return Symbol();
      // Comparing the stored hashes first avoids most string comparisons on occupied slots.
      if (slot.hash == hash && slot.symbol.full_name() == name) return slot.symbol;
    }
  }
};

void DescriptorPool::Tables::PublishSymbolsIfGrown() {
  const size_t count = symbols_by_name_.size();
  // Copying again only once the count has doubled keeps the total work in proportion to the number
  // of symbols. After a snapshot of 10 symbols the next comes at 20 or more, and symbols added in
  // between are missing from it.
  if (count == 0 || count < 2 * published_symbol_count_) return;
  auto snapshot = std::make_unique<SymbolSnapshot>();
  size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  snapshot->mask = capacity - 1;
  snapshot->slots = std::make_unique<SymbolSnapshot::Slot[]>(capacity);
  for (const Symbol symbol : symbols_by_name_) {
    const size_t hash = core::Hash<std::string_view>()(symbol.full_name());
    size_t i = hash & snapshot->mask;
    while (!snapshot->slots[i].symbol.IsNull()) i = (i + 1) & snapshot->mask;
    snapshot->slots[i] = {hash, symbol};
  }
  // The release store comes after all slots are filled and pairs with the acquire load in
  // FindPublishedSymbol, so a reader that sees the pointer also sees the contents.
  published_symbols_.store(snapshot.get(), std::memory_order_release);
  // Earlier snapshots are kept as well, because a reader may still be searching one it loaded
  // before the store.
  symbol_snapshots_.push_back(std::move(snapshot));
  published_symbol_count_ = count;
}

// A null result does not prove that the name is absent: it may have been added since the last
// snapshot, and FindSymbol has to decide.
Symbol DescriptorPool::Tables::FindPublishedSymbol(std::string_view full_name) const {
  const SymbolSnapshot* published = published_symbols_.load(std::memory_order_acquire);
  return published == nullptr ? Symbol() : published->Find(full_name);
}

Symbol DescriptorPool::Tables::FindSymbol(std::string_view full_name) const {
  const auto it = symbols_by_name_.find(full_name);
  return it == symbols_by_name_.end() ? Symbol() : *it;
}

const FileDescriptor* DescriptorPool::Tables::FindFile(std::string_view name) const {
  const auto it = files_by_name_.find(name);
  return it == files_by_name_.end() ? nullptr : *it;
}

const FieldDescriptor* DescriptorPool::Tables::FindExtension(const Descriptor* extendee,
                                                             int number) const {
  const auto it = extensions_.find(std::make_pair(extendee, number));
  return it == extensions_.end() ? nullptr : it->second;
}

// A refused symbol is not logged. If it were, a rollback would erase by name the earlier symbol
// that owns the entry. AddFile and AddExtension keep the same rule.
bool DescriptorPool::Tables::AddSymbol(std::string_view, Symbol symbol) {
  if (!symbols_by_name_.insert(symbol).second) return false;
  symbols_after_checkpoint_.push_back(symbol);
  return true;
}

bool DescriptorPool::Tables::AddFile(const FileDescriptor* file) {
  if (!files_by_name_.insert(file).second) return false;
  files_after_checkpoint_.push_back(file);
  return true;
}

bool DescriptorPool::Tables::AddExtension(const FieldDescriptor* field) {
  // The key is logged instead of the field, so a rollback can erase the entry without reading the
  // descriptor.
  const auto key = std::make_pair(field->containing_type(), field->number());
  if (!extensions_.insert({key, field}).second) return false;
  extensions_after_checkpoint_.push_back(key);
  return true;
}

int DescriptorPool::Tables::WellKnownTypeCode(std::string_view full_name) const {
  const auto it = well_known_types_.find(full_name);
  return it == well_known_types_.end() ? 0 : it->second;
}

void DescriptorPool::Tables::AddFlatAllocation(
    std::unique_ptr<internal::FlatAllocation> allocation) {
  flat_allocs_.push_back(std::move(allocation));
}

// Rounds up to a multiple of 8 and puts an 8-byte header in front, so the returned address keeps
// 8-byte alignment. A request for 13 bytes stores 16 and allocates 24. The tables own the block;
// size 0 allocates nothing and gives null.
void* DescriptorPool::Tables::AllocateBytes(int size) {
  if (size == 0) return nullptr;
  const size_t rounded = (static_cast<size_t>(size) + 7) & ~size_t{7};
  char* block = static_cast<char*>(::operator new(rounded + 8));
  const int32_t stored = static_cast<int32_t>(rounded);
  std::memcpy(block, &stored, sizeof(stored));
  misc_allocs_.emplace_back(block + 8);
  return block + 8;
}

// Records how long each list is now. Checkpoints nest, and a rollback cuts the lists back to the
// lengths of the innermost one.
void DescriptorPool::Tables::AddCheckpoint() {
  checkpoints_.push_back(CheckPoint{static_cast<int32_t>(flat_allocs_.size()),
                                    static_cast<int32_t>(misc_allocs_.size()),
                                    static_cast<int32_t>(symbols_after_checkpoint_.size()),
                                    static_cast<int32_t>(files_after_checkpoint_.size()),
                                    static_cast<int32_t>(extensions_after_checkpoint_.size())});
}

// Accepts the innermost build. While an outer checkpoint remains the logs are kept, since that
// build may still be rolled back together with what was added here.
void DescriptorPool::Tables::ClearLastCheckpoint() {
  CHECK(!checkpoints_.empty());
  checkpoints_.pop_back();
  if (checkpoints_.empty()) {
    // No build is open any more: nothing can be rolled back.
    symbols_after_checkpoint_.clear();
    files_after_checkpoint_.clear();
    extensions_after_checkpoint_.clear();
    // Publishing waits until no checkpoint is open, so a snapshot cannot hold a symbol whose
    // object a rollback would free.
    PublishSymbolsIfGrown();
  }
}

// Undoes all that was added since the innermost checkpoint. The order matters: table entries go
// first, while the objects that supply their names still exist, and the memory is released after
// that.
void DescriptorPool::Tables::RollbackToLastCheckpoint() {
  CHECK(!checkpoints_.empty());
  const CheckPoint& checkpoint = checkpoints_.back();
  for (size_t i = checkpoint.pending_symbols_before_checkpoint;
       i < symbols_after_checkpoint_.size(); ++i) {
    // The name is read from the object being removed, which is why the allocations may be cut back
    // only after these loops.
    symbols_by_name_.erase(symbols_after_checkpoint_[i].full_name());
  }
  for (size_t i = checkpoint.pending_files_before_checkpoint; i < files_after_checkpoint_.size();
       ++i) {
    files_by_name_.erase(std::string_view(files_after_checkpoint_[i]->name()));
  }
  for (size_t i = checkpoint.pending_extensions_before_checkpoint;
       i < extensions_after_checkpoint_.size(); ++i) {
    extensions_.erase(extensions_after_checkpoint_[i]);
  }
  symbols_after_checkpoint_.resize(checkpoint.pending_symbols_before_checkpoint);
  files_after_checkpoint_.resize(checkpoint.pending_files_before_checkpoint);
  extensions_after_checkpoint_.resize(checkpoint.pending_extensions_before_checkpoint);
  // Frees the built objects (and their file's tables) with their blocks.
  flat_allocs_.resize(checkpoint.flat_allocations_before_checkpoint);
  misc_allocs_.resize(checkpoint.misc_allocations_before_checkpoint);
  // `checkpoint` refers to this last element, so it is removed only after its final use.
  checkpoints_.pop_back();
}

}  // namespace msg
