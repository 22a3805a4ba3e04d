// Descriptor objects: the run-time form of a schema, one FileDescriptor per schema file and inside
// it the message types (Descriptor), fields and extensions (FieldDescriptor), oneofs, enums, enum
// values, services and methods. A DescriptorPool creates them when it builds a file and owns them
// for its whole life; everything else only reads them.
//
// Objects have no constructors of their own and no virtual functions: the pool lays a file's
// objects out in one block and fills them in place. The first byte of every object is its symbol
// kind, so a Symbol (what the pool's tables store) is one pointer to such a byte. Names are kept
// in a names array per object: [0] the short name, [1] the full name (dot-separated from the
// package, without a leading dot); a field adds its lowercase, camel-case and JSON names.
//
// Objects are immutable once their file is finished, except the parts resolved lazily under
// once-flags: a field's type, a method's input and output types and a file's dependencies. They
// may be read from any number of threads without locks.
#ifndef MSG_DESCRIPTOR_H_
#define MSG_DESCRIPTOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/container/btree_map.h"
#include "core/container/flat_hash_map.h"
#include "core/container/flat_hash_set.h"
#include "core/container/hash.h"
#include "core/synchronization/mutex.h"

namespace msg {

class Descriptor;
class DescriptorDatabase;
class DescriptorBuilder;
class DescriptorPool;
class EnumDescriptor;
class EnumValueDescriptor;
class FieldDescriptor;
class FileDescriptor;
class FileDescriptorTables;
class Message;
class MethodDescriptor;
class OneofDescriptor;
class ServiceDescriptor;

class EnumOptions;
class EnumValueOptions;
class ExtensionRangeOptions;
class FieldOptions;
class FileOptions;
class MessageOptions;
class MethodOptions;
class OneofOptions;
class ServiceOptions;
class SourceCodeInfo;
class SourceCodeInfo_Location;

class DescriptorProto;
class EnumDescriptorProto;
class FieldDescriptorProto;
class FileDescriptorProto;
class MethodDescriptorProto;
class ServiceDescriptorProto;

namespace internal {
// Lays descriptor objects out and fills them: the pool's builder, and tests that need objects
// without one.
class DescriptorLayout;
class LazyDescriptor;
// The built-in extension declarations by extendee full name and number
// (msg/internal/extension_declaration.h).
struct ExtensionDeclaration;
using ExtensionDeclarationMap =
    core::flat_hash_map<std::string, core::flat_hash_map<int, const ExtensionDeclaration*>>;
// The memory of one built file (every object, string and table of it), freed whole when the pool
// that holds it goes or a failed build is rolled back.
class FlatAllocation {
 public:
  virtual ~FlatAllocation() = default;
};
// Hands out the pieces of one file's block (msg/internal/flat_allocator.h).
template <typename... Ts>
class FlatAllocatorImpl;
using FlatAllocator =
    FlatAllocatorImpl<char, std::string, SourceCodeInfo, FileDescriptorTables, MessageOptions,
                      FieldOptions, EnumOptions, EnumValueOptions, ExtensionRangeOptions,
                      OneofOptions, ServiceOptions, MethodOptions, FileOptions>;
}  // namespace internal

// What a symbol pointer designates; the first byte of the object it points at.
enum SymbolKind : uint8_t {
  kNullSymbol = 0,
  kMessageSymbol = 1,
  kFieldSymbol = 2,
  kOneofSymbol = 3,
  kEnumSymbol = 4,
  kEnumValueSymbol = 5,         // a value, filed in the scope that holds its enum
  kEnumValueInEnumSymbol = 6,   // the same value filed inside its enum: points at its 2nd byte
  kServiceSymbol = 7,
  kMethodSymbol = 8,
  kPackageSymbol = 9,           // a whole package: the file that first defined it
  kSubPackageSymbol = 10,       // a proper prefix of a package name
};

// A proper prefix of a package name, as filed in a pool's symbol table.
struct SubPackageSymbol {
  uint8_t symbol_kind;  // kSubPackageSymbol
  int32_t name_size;
  const FileDescriptor* file;
};

// How descriptors are written back as schema text.
struct DebugStringOptions {
  // Look up each element's source location and write its comments.
  bool comments = false;
  // Comments as stored (one final line feed dropped) instead of trimmed.
  bool raw_comments = false;
  // A group field's body as " { ... };".
  bool brief_groups = false;
  // A oneof's body as " ... }".
  bool brief_oneofs = false;
};

// Where an element was declared in its schema source, and the comments attached to it. Lines and
// columns count from 0.
struct SourceLocation {
  int32_t start_line = 0;
  int32_t end_line = 0;
  int32_t start_column = 0;
  int32_t end_column = 0;
  std::string leading_comments;
  std::string trailing_comments;
  std::vector<std::string> leading_detached_comments;
};

// One pointer to the kind byte of a descriptor object (or of a SubPackageSymbol record).
class Symbol {
 public:
  Symbol() : ptr_(&kNullKind) {}
  explicit Symbol(const Descriptor* d);
  explicit Symbol(const FieldDescriptor* d);
  explicit Symbol(const OneofDescriptor* d);
  explicit Symbol(const EnumDescriptor* d);
  explicit Symbol(const EnumValueDescriptor* d, bool in_enum);
  explicit Symbol(const ServiceDescriptor* d);
  explicit Symbol(const MethodDescriptor* d);
  explicit Symbol(const FileDescriptor* package_file);
  explicit Symbol(const SubPackageSymbol* sub_package)
      : ptr_(&sub_package->symbol_kind) {}

  SymbolKind type() const { return static_cast<SymbolKind>(*ptr_); }
  bool IsNull() const { return type() == kNullSymbol; }
  bool IsPackage() const { return type() == kPackageSymbol || type() == kSubPackageSymbol; }

  // Each is null unless the symbol is of that kind; an enum value answers for kinds 5 and 6.
  const Descriptor* descriptor() const;
  const FieldDescriptor* field_descriptor() const;
  const OneofDescriptor* oneof_descriptor() const;
  const EnumDescriptor* enum_descriptor() const;
  const EnumValueDescriptor* enum_value_descriptor() const;
  const ServiceDescriptor* service_descriptor() const;
  const MethodDescriptor* method_descriptor() const;

  // The full name: element 1 of the names array, the package of a package symbol, the prefix of
  // a sub-package. Ends the process for a kind-6 symbol or the null symbol.
  std::string_view full_name() const;
  // (parent, short name): how the symbol is filed in its file's tables. The parent is the
  // enclosing message, enum (kind 6), service or oneof-holding message, else the file. Kinds 1 to
  // 8 only.
  std::pair<const void*, std::string_view> parent_name_key() const;
  // The file that defines the symbol; null for the null symbol.
  const FileDescriptor* GetFile() const;

  friend bool operator==(Symbol a, Symbol b) { return a.ptr_ == b.ptr_; }
  friend bool operator!=(Symbol a, Symbol b) { return a.ptr_ != b.ptr_; }

 private:
  static constexpr uint8_t kNullKind = kNullSymbol;
  const uint8_t* ptr_;
};

class FileDescriptor {
 public:
  enum Syntax { SYNTAX_UNKNOWN = 0, SYNTAX_PROTO2 = 2, SYNTAX_PROTO3 = 3, SYNTAX_EDITIONS = 99 };

  const std::string& name() const { return *name_; }
  const std::string& package() const { return *package_; }
  const DescriptorPool* pool() const { return pool_; }
  Syntax syntax() const { return static_cast<Syntax>(syntax_); }
  // The edition of an editions file; the empty string for any other file.
  std::string_view edition() const;
  bool is_placeholder() const { return is_placeholder_; }

  int dependency_count() const { return dependency_count_; }
  // With lazily built dependencies, the first call resolves every import by name; one that
  // cannot be found becomes a placeholder file of that name.
  const FileDescriptor* dependency(int index) const {
    if (dependencies_once_ != nullptr) DependenciesOnceInit();
    return dependencies_[index];
  }
  int public_dependency_count() const { return public_dependency_count_; }
  const FileDescriptor* public_dependency(int index) const {
    return dependency(public_dependencies_[index]);
  }
  int weak_dependency_count() const { return weak_dependency_count_; }
  const FileDescriptor* weak_dependency(int index) const {
    return dependency(weak_dependencies_[index]);
  }

  int message_type_count() const { return message_type_count_; }
  const Descriptor* message_type(int index) const;
  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  int service_count() const { return service_count_; }
  const ServiceDescriptor* service(int index) const;
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;

  const FileOptions& options() const { return *options_; }
  const FileDescriptorTables& tables() const { return *tables_; }
  const SourceCodeInfo& source_code_info() const { return *source_code_info_; }
  bool finished_building() const { return finished_building_; }

  // Writes the file back as a schema message (without source information), appending to
  // `proto`'s repeated fields; resolves lazily built imports first.
  void CopyTo(FileDescriptorProto* proto) const;
  // Only the heading: name, package, syntax (and edition), options.
  void CopyHeadingTo(FileDescriptorProto* proto) const;

  // The source location recorded under `path` (a location path, see GetLocationPath); false
  // when the file has no source information, no location of that path, or one whose span does
  // not hold 3 or 4 numbers. `out_location` must not be null.
  bool GetSourceLocation(const std::vector<int>& path, SourceLocation* out_location) const;

 private:
  void DependenciesOnceInit() const;
  void InternalDependenciesOnceInit() const;
  // The import name stored for lazy resolution at `index`; empty when resolved at build time.
  const char* LazyDependencyName(int index) const;

  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class internal::LazyDescriptor;
  FileDescriptor() = default;

  uint8_t symbol_kind_ = kPackageSymbol;
  bool is_placeholder_;
  bool finished_building_;
  uint8_t syntax_;
  int32_t extension_count_;
  const std::string* name_;
  const std::string* package_;
  const DescriptorPool* pool_;
  const std::string* edition_;
  core::once_flag* dependencies_once_;
  int32_t dependency_count_;
  int32_t public_dependency_count_;
  int32_t weak_dependency_count_;
  int32_t message_type_count_;
  int32_t enum_type_count_;
  int32_t service_count_;
  const FileDescriptor** dependencies_;
  int32_t* public_dependencies_;
  int32_t* weak_dependencies_;
  Descriptor* message_types_;
  EnumDescriptor* enum_types_;
  ServiceDescriptor* services_;
  FieldDescriptor* extensions_;
  const FileOptions* options_;
  const FileDescriptorTables* tables_;
  const SourceCodeInfo* source_code_info_;

  friend class Symbol;
};

class Descriptor {
 public:
  // Start inclusive, end exclusive.
  struct ExtensionRange {
    int32_t start;
    int32_t end;
    const ExtensionRangeOptions* options;
  };
  struct ReservedRange {
    int32_t start;
    int32_t end;
  };
  enum WellKnownType {
    WELLKNOWNTYPE_UNSPECIFIED = 0,
    WELLKNOWNTYPE_DOUBLEVALUE = 1,
    WELLKNOWNTYPE_FLOATVALUE = 2,
    WELLKNOWNTYPE_INT64VALUE = 3,
    WELLKNOWNTYPE_UINT64VALUE = 4,
    WELLKNOWNTYPE_INT32VALUE = 5,
    WELLKNOWNTYPE_UINT32VALUE = 6,
    WELLKNOWNTYPE_STRINGVALUE = 7,
    WELLKNOWNTYPE_BYTESVALUE = 8,
    WELLKNOWNTYPE_BOOLVALUE = 9,
    WELLKNOWNTYPE_ANY = 10,
    WELLKNOWNTYPE_FIELDMASK = 11,
    WELLKNOWNTYPE_DURATION = 12,
    WELLKNOWNTYPE_TIMESTAMP = 13,
    WELLKNOWNTYPE_VALUE = 14,
    WELLKNOWNTYPE_LISTVALUE = 15,
    WELLKNOWNTYPE_STRUCT = 16,
  };

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const FileDescriptor* file() const { return file_; }
  const Descriptor* containing_type() const { return containing_type_; }
  const MessageOptions& options() const { return *options_; }
  bool is_placeholder() const { return flags_ & 1; }
  bool is_unqualified_placeholder() const { return flags_ & 2; }
  WellKnownType well_known_type() const { return static_cast<WellKnownType>(flags_ >> 3); }
  int sequential_field_limit() const { return sequential_field_limit_; }

  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  int oneof_decl_count() const { return oneof_decl_count_; }
  int real_oneof_decl_count() const { return real_oneof_decl_count_; }
  const OneofDescriptor* oneof_decl(int index) const;
  int nested_type_count() const { return nested_type_count_; }
  const Descriptor* nested_type(int index) const;
  int enum_type_count() const { return enum_type_count_; }
  const EnumDescriptor* enum_type(int index) const;
  int extension_range_count() const { return extension_range_count_; }
  const ExtensionRange* extension_range(int index) const { return &extension_ranges_[index]; }
  int extension_count() const { return extension_count_; }
  const FieldDescriptor* extension(int index) const;
  int reserved_range_count() const { return reserved_range_count_; }
  const ReservedRange* reserved_range(int index) const { return &reserved_ranges_[index]; }
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const { return *reserved_names_[index]; }

  // For a map entry type (option map_entry): its key and value fields; null otherwise.
  const FieldDescriptor* map_key() const;
  const FieldDescriptor* map_value() const;

  // Null when absent; an extension is never returned.
  const FieldDescriptor* FindFieldByNumber(int number) const;
  const FieldDescriptor* FindFieldByName(std::string_view name) const;
  const FieldDescriptor* FindFieldByLowercaseName(std::string_view lowercase_name) const;
  // The first range, in declaration order, that holds `number`; null when none does.
  const ExtensionRange* FindExtensionRangeContainingNumber(int number) const;
  const ReservedRange* FindReservedRangeContainingNumber(int number) const;

  void CopyTo(DescriptorProto* proto) const;

  // Appends the message as schema text at indentation `depth` (2 spaces a level). Without the
  // opening clause the text starts at " {" (a group's body). A map entry type writes nothing.
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options,
                   bool include_opening_clause) const;
  // Appends the path of the message's source location: schema field numbers and indexes.
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  Descriptor() = default;

  // FindFieldByNumber past the sequential run: through the file's tables.
  const FieldDescriptor* FindFieldByNumberInTables(int number) const;

  uint8_t symbol_kind_ = kMessageSymbol;
  uint8_t flags_;  // bit 0 placeholder, bit 1 unqualified placeholder, bits 3-7 well-known type
  uint16_t sequential_field_limit_;
  int32_t field_count_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  const Descriptor* containing_type_;
  const MessageOptions* options_;
  FieldDescriptor* fields_;
  OneofDescriptor* oneof_decls_;
  Descriptor* nested_types_;
  EnumDescriptor* enum_types_;
  ExtensionRange* extension_ranges_;
  FieldDescriptor* extensions_;
  ReservedRange* reserved_ranges_;
  const std::string** reserved_names_;
  int32_t oneof_decl_count_;
  int32_t real_oneof_decl_count_;
  int32_t nested_type_count_;
  int32_t enum_type_count_;
  int32_t extension_range_count_;
  int32_t extension_count_;
  int32_t reserved_range_count_;
  int32_t reserved_name_count_;

  friend class Symbol;
};

class FieldDescriptor {
 public:
  enum Type {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
    MAX_TYPE = 18,
  };
  enum CppType {
    CPPTYPE_INT32 = 1,
    CPPTYPE_INT64 = 2,
    CPPTYPE_UINT32 = 3,
    CPPTYPE_UINT64 = 4,
    CPPTYPE_DOUBLE = 5,
    CPPTYPE_FLOAT = 6,
    CPPTYPE_BOOL = 7,
    CPPTYPE_ENUM = 8,
    CPPTYPE_STRING = 9,
    CPPTYPE_MESSAGE = 10,
    MAX_CPPTYPE = 10,
  };
  enum Label {
    LABEL_OPTIONAL = 1,
    LABEL_REQUIRED = 2,
    LABEL_REPEATED = 3,
    MAX_LABEL = 3,
  };

  // Indexed by the numeric code; entry 0 is "ERROR" (and cpp type 0).
  static const char* const kTypeToName[MAX_TYPE + 1];
  static const int32_t kTypeToCppTypeMap[MAX_TYPE + 1];
  static const char* const kCppTypeToName[MAX_CPPTYPE + 1];
  static const char* const kLabelToName[MAX_LABEL + 1];

  static CppType TypeToCppType(Type type) { return static_cast<CppType>(kTypeToCppTypeMap[type]); }
  static const char* TypeName(Type type) { return kTypeToName[type]; }
  static const char* CppTypeName(CppType cpp_type) { return kCppTypeToName[cpp_type]; }
  static const char* LabelName(Label label) { return kLabelToName[label]; }

  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const std::string& lowercase_name() const { return all_names_[name_indexes_ & 3]; }
  const std::string& camelcase_name() const { return all_names_[(name_indexes_ >> 2) & 3]; }
  const std::string& json_name() const { return all_names_[(name_indexes_ >> 4) & 7]; }
  bool has_json_name() const { return flags_ & kHasJsonName; }
  const FileDescriptor* file() const { return file_; }
  int number() const { return number_; }
  // The position in the parent's fields (or extensions) array.
  int index() const;

  Type type() const;
  const char* type_name() const { return TypeName(type()); }
  CppType cpp_type() const { return TypeToCppType(type()); }
  const char* cpp_type_name() const { return CppTypeName(cpp_type()); }
  Label label() const { return static_cast<Label>((flags_ >> 5) & 3); }
  bool is_required() const { return label() == LABEL_REQUIRED; }
  bool is_optional() const { return label() == LABEL_OPTIONAL; }
  bool is_repeated() const { return label() == LABEL_REPEATED; }
  bool is_extension() const { return flags_ & kIsExtension; }
  bool has_default_value() const;
  bool proto3_optional() const { return flags_ & kProto3Optional; }

  // The message a field belongs to; for an extension, the extended message.
  const Descriptor* containing_type() const { return containing_type_; }
  const OneofDescriptor* containing_oneof() const {
    return (flags_ & kInOneof) ? scope_.containing_oneof : nullptr;
  }
  // The containing oneof unless it is the synthetic oneof of a proto3 optional field.
  const OneofDescriptor* real_containing_oneof() const;
  // For an extension: the message it is declared in, null at file level.
  const Descriptor* extension_scope() const;
  const Descriptor* message_type() const;
  const EnumDescriptor* enum_type() const;
  const FieldOptions& options() const { return *options_; }

  bool is_map_message_type() const;
  bool is_map() const;
  bool is_packable() const;
  bool is_packed() const;
  bool has_presence() const;
  bool legacy_enum_field_treated_as_closed() const;
  bool requires_utf8_validation() const;

  int32_t default_value_int32() const { return default_value_.int32_value; }
  int64_t default_value_int64() const { return default_value_.int64_value; }
  uint32_t default_value_uint32() const { return default_value_.uint32_value; }
  uint64_t default_value_uint64() const { return default_value_.uint64_value; }
  float default_value_float() const { return default_value_.float_value; }
  double default_value_double() const { return default_value_.double_value; }
  bool default_value_bool() const { return default_value_.bool_value; }
  const std::string& default_value_string() const { return *default_value_.string_value; }
  const EnumValueDescriptor* default_value_enum() const;

  // A message field's cached default instance of its type (null until reflection first asks
  // the generated factory). Concurrent first callers may both store it, the same prototype;
  // the store releases and the load acquires, so a reader sees the prototype fully built.
  const Message* cached_default_message() const {
    return std::atomic_ref<const Message*>(default_value_.message_value)
        .load(std::memory_order_acquire);
  }
  void set_cached_default_message(const Message* prototype) const {
    std::atomic_ref<const Message*>(default_value_.message_value)
        .store(prototype, std::memory_order_release);
  }

  // The default as schema text: numbers in decimal (floats and doubles so that they read back
  // exactly), "true"/"false", an enum value's name; strings C-escaped between double quotes when
  // `quote_string_type`, else bytes C-escaped and strings raw. Ends the process for a field
  // without a default and for a message field.
  std::string DefaultValueAsString(bool quote_string_type) const;

  // The full name of the message type for an extension that stands for that type in a message
  // set; the field's own full name otherwise.
  const std::string& PrintableNameForExtension() const;

  // Runs the field's lazy type resolution, when it has one, once.
  void TypeOnceInit() const;

  void CopyTo(FieldDescriptorProto* proto) const;

  // The field as schema text; an extension comes inside its "extend" block.
  std::string DebugString() const;
  std::string DebugStringWithOptions(const DebugStringOptions& options) const;
  // Appends the field's declaration at indentation `depth`.
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  // "." and the full name of a message or enum type; the type's name for any other type.
  std::string FieldTypeNameDebugString() const;
  // Whether a group field's type is declared in the field's own scope (and file), where its
  // body is written inside the field.
  bool GroupTypeDeclaredInScope() const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  FieldDescriptor() = default;

  static constexpr uint8_t kHasDefaultValue = 1 << 0;
  static constexpr uint8_t kProto3Optional = 1 << 1;
  static constexpr uint8_t kHasJsonName = 1 << 2;
  static constexpr uint8_t kIsExtension = 1 << 3;
  static constexpr uint8_t kInOneof = 1 << 4;

  void InternalTypeOnceInit() const;
  // index() of an extension: its position in its scope's or file's extensions.
  int ExtensionIndex() const;
  // The type name and the default enum value's name stored after the type once-flag.
  const char* lazy_type_name() const;
  const char* lazy_default_value_enum_name() const;

  uint8_t symbol_kind_ = kFieldSymbol;
  uint8_t flags_;  // see the k* bits above; bits 5-6 the label
  mutable uint8_t type_;
  uint8_t name_indexes_;  // bits 0-1 lowercase, 2-3 camel-case, 4-6 JSON: indexes into names
  int32_t number_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  core::once_flag* type_once_;  // null when the type was resolved when the file was built
  const Descriptor* containing_type_;
  union {
    const Descriptor* extension_scope;
    const OneofDescriptor* containing_oneof;
  } scope_;
  mutable union {
    const Descriptor* message_type;
    const EnumDescriptor* enum_type;
  } type_descriptor_;
  const FieldOptions* options_;
  mutable union {
    int32_t int32_value;
    int64_t int64_value;
    uint32_t uint32_value;
    uint64_t uint64_value;
    float float_value;
    double double_value;
    bool bool_value;
    const std::string* string_value;
    const EnumValueDescriptor* enum_value;
    const Message* message_value;  // message fields: the cache above, null when built
  } default_value_;
};

class OneofDescriptor {
 public:
  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const Descriptor* containing_type() const { return containing_type_; }
  int index() const;
  int field_count() const { return field_count_; }
  const FieldDescriptor* field(int index) const;
  const OneofOptions& options() const { return *options_; }
  // The one-field oneof of a proto3 optional field.
  bool is_synthetic() const;

  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  OneofDescriptor() = default;

  uint8_t symbol_kind_ = kOneofSymbol;
  int32_t field_count_;
  const std::string* all_names_;
  const Descriptor* containing_type_;
  const OneofOptions* options_;
  const FieldDescriptor* fields_;  // the first member inside the message's fields array
};

class EnumDescriptor {
 public:
  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const FileDescriptor* file() const { return file_; }
  const Descriptor* containing_type() const { return containing_type_; }
  const EnumOptions& options() const { return *options_; }
  bool is_placeholder() const { return flags_ & 1; }
  bool is_unqualified_placeholder() const { return flags_ & 2; }
  int value_count() const { return value_count_; }
  const EnumValueDescriptor* value(int index) const;
  int reserved_range_count() const { return reserved_range_count_; }
  int reserved_name_count() const { return reserved_name_count_; }
  const std::string& reserved_name(int index) const { return *reserved_names_[index]; }

  const EnumValueDescriptor* FindValueByName(std::string_view name) const;
  // The first value declared with `number`, or null.
  const EnumValueDescriptor* FindValueByNumber(int number) const;
  // FindValueByNumber past the sequential run (values numbered first, first + 1, ...).
  const EnumValueDescriptor* FindValueByNumberInTables(int number) const;
  // Like FindValueByNumber, but an undeclared number gets a value of its own, made once and kept
  // until the process ends; past a bounded number of them per enum, one shared value whose
  // number is not the one asked for (see FileDescriptorTables). Never null.
  const EnumValueDescriptor* FindValueByNumberCreatingIfUnknown(int number) const;

  void CopyTo(EnumDescriptorProto* proto) const;

  // The enum as schema text at depth 0.
  std::string DebugString() const;
  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  // A placeholder's own value numbered `number`, or null.
  const EnumValueDescriptor* PlaceholderValue(int number) const;

  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  friend class FileDescriptorTables;
  EnumDescriptor() = default;

  uint8_t symbol_kind_ = kEnumSymbol;
  uint8_t flags_;  // bit 0 placeholder, bit 1 unqualified placeholder
  int16_t sequential_value_limit_;
  int32_t value_count_;
  const std::string* all_names_;
  const FileDescriptor* file_;
  const Descriptor* containing_type_;
  const EnumOptions* options_;
  EnumValueDescriptor* values_;
  int32_t reserved_range_count_;
  int32_t reserved_name_count_;
  int32_t* reserved_ranges_;  // start, end (inclusive) pairs
  const std::string** reserved_names_;
};

class EnumValueDescriptor {
 public:
  const std::string& name() const { return all_names_[0]; }
  // The enum's scope plus the value's name: values are siblings of their enum.
  const std::string& full_name() const { return all_names_[1]; }
  int number() const { return number_; }
  const EnumDescriptor* type() const { return type_; }
  const EnumValueOptions& options() const { return *options_; }
  int index() const;

  void DebugString(int depth, std::string* contents, const DebugStringOptions& options) const;
  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  friend class FileDescriptorTables;
  EnumValueDescriptor() = default;

  uint8_t symbol_kind_ = kEnumValueSymbol;
  uint8_t symbol_kind_in_enum_ = kEnumValueInEnumSymbol;
  int32_t number_;
  const std::string* all_names_;
  const EnumDescriptor* type_;
  const EnumValueOptions* options_;
};

class ServiceDescriptor {
 public:
  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const FileDescriptor* file() const { return file_; }
  const ServiceOptions& options() const { return *options_; }
  int method_count() const { return method_count_; }
  const MethodDescriptor* method(int index) const;

  void CopyTo(ServiceDescriptorProto* proto) const;

  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  ServiceDescriptor() = default;

  uint8_t symbol_kind_ = kServiceSymbol;
  const std::string* all_names_;
  const FileDescriptor* file_;
  const ServiceOptions* options_;
  MethodDescriptor* methods_;
  int32_t method_count_;
};

namespace internal {

// A message type known at build time, or a name resolved on first use (lazily built
// dependencies): the once-flag is followed in memory by the NUL-terminated type name.
class LazyDescriptor {
 public:
  // The message type, resolving the stored name once; null when it names no message type.
  const Descriptor* Get(const ServiceDescriptor* service) const;

  void Clear() {
    descriptor_ = nullptr;
    once_ = nullptr;
  }
  // A type known when the file is built.
  void Set(const Descriptor* descriptor);
  // Stores `name` for resolution on first use; only while `file`, of a lazily building pool, is
  // being built, and only once per slot.
  void SetLazy(std::string_view name, const FileDescriptor* file);

 private:
  friend class DescriptorLayout;
  void Once(const ServiceDescriptor* service) const;

  mutable const Descriptor* descriptor_;
  core::once_flag* once_;
};

}  // namespace internal

class MethodDescriptor {
 public:
  const std::string& name() const { return all_names_[0]; }
  const std::string& full_name() const { return all_names_[1]; }
  const ServiceDescriptor* service() const { return service_; }
  const Descriptor* input_type() const { return input_type_.Get(service_); }
  const Descriptor* output_type() const { return output_type_.Get(service_); }
  bool client_streaming() const { return client_streaming_; }
  bool server_streaming() const { return server_streaming_; }
  const MethodOptions& options() const { return *options_; }

  void CopyTo(MethodDescriptorProto* proto) const;

  void GetLocationPath(std::vector<int>* output) const;

 private:
  friend class internal::DescriptorLayout;
  friend class DescriptorBuilder;
  friend class DescriptorPool;
  friend class Symbol;
  MethodDescriptor() = default;

  uint8_t symbol_kind_ = kMethodSymbol;
  bool client_streaming_;
  bool server_streaming_;
  const std::string* all_names_;
  const ServiceDescriptor* service_;
  internal::LazyDescriptor input_type_;
  internal::LazyDescriptor output_type_;
  const MethodOptions* options_;
};

// The lookup tables of one file: its symbols by (parent, short name), fields and enum values by
// number (outside the sequential runs that arrays answer), fields by lowercase name and source
// locations by path (both built on first use), and the values made for undeclared enum numbers.
class FileDescriptorTables {
 public:
  FileDescriptorTables();
  ~FileDescriptorTables();
  FileDescriptorTables(const FileDescriptorTables&) = delete;
  FileDescriptorTables& operator=(const FileDescriptorTables&) = delete;

  // The shared empty tables of placeholder files, made once per process.
  static const FileDescriptorTables& GetEmptyInstance();

  // Files `symbol` under its own parent_name_key() (the parent and name passed are not
  // consulted); false when the key is taken.
  bool AddAliasUnderParent(const void* parent, std::string_view name, Symbol symbol);
  // The symbol filed under (parent, name), or the null symbol.
  Symbol FindNestedSymbol(const void* parent, std::string_view name) const;

  // A field numbered inside its message's sequential run is not stored: true when it is at its
  // place in the fields array (false for an extension). Any other field is stored under
  // (containing type, number); false when that key is taken.
  bool AddFieldByNumber(FieldDescriptor* field);
  // Files a declared enum value by (enum, number); a taken key keeps the first value.
  bool AddEnumValueByNumber(EnumValueDescriptor* value);

  const FieldDescriptor* FindFieldByNumber(const Descriptor* parent, int number) const;
  const FieldDescriptor* FindFieldByLowercaseName(const void* parent,
                                                  std::string_view lowercase_name) const;
  const EnumValueDescriptor* FindEnumValueByNumber(const EnumDescriptor* parent,
                                                   int number) const;
  // The declared value with `number`, or one made (once) for an undeclared number: named
  // "UNKNOWN_ENUM_VALUE_" + the enum's name + "_" + the number, and kept until the process ends.
  // An enum makes at most kMaxUnknownEnumValuesPerEnum such values; every later undeclared
  // number gives one shared value, "UNKNOWN_ENUM_VALUE_" + the enum's name, whose number is
  // kSharedUnknownEnumNumber.
  const EnumValueDescriptor* FindEnumValueByNumberCreatingIfUnknown(const EnumDescriptor* parent,
                                                                    int number) const;
  static constexpr int kMaxUnknownEnumValuesPerEnum = 64;
  static constexpr int kSharedUnknownEnumNumber = INT32_MIN;

  // The location of `info` whose path is `path`, or null; the index over `info` is built on the
  // first call (every call for one file must pass the same `info`).
  const SourceCodeInfo_Location* GetSourceLocation(const std::vector<int>& path,
                                                   const SourceCodeInfo* info) const;

 private:
  struct ParentNameKeyHash {
    using is_transparent = void;
    size_t operator()(Symbol s) const { return (*this)(s.parent_name_key()); }
    size_t operator()(const std::pair<const void*, std::string_view>& k) const {
      return core::Hash<std::pair<const void*, std::string_view>>()(k);
    }
  };
  struct ParentNameKeyEq {
    using is_transparent = void;
    static std::pair<const void*, std::string_view> Key(Symbol s) { return s.parent_name_key(); }
    static const std::pair<const void*, std::string_view>& Key(
        const std::pair<const void*, std::string_view>& k) {
      return k;
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) == Key(b);
    }
  };
  template <typename T>
  struct ParentNumberHash {
    using is_transparent = void;
    size_t operator()(const T* d) const { return (*this)(ParentNumberQuery::Key(d)); }
    size_t operator()(const std::pair<const void*, int>& k) const {
      return core::Hash<std::pair<const void*, int>>()(k);
    }
  };
  struct ParentNumberQuery {
    static std::pair<const void*, int> Key(const FieldDescriptor* f);
    static std::pair<const void*, int> Key(const EnumValueDescriptor* v);
    static const std::pair<const void*, int>& Key(const std::pair<const void*, int>& k) {
      return k;
    }
  };
  struct ParentNumberEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return ParentNumberQuery::Key(a) == ParentNumberQuery::Key(b);
    }
  };
  using LowercaseIndex =
      core::flat_hash_map<std::pair<const void*, std::string_view>, const FieldDescriptor*>;

  void BuildLowercaseIndex() const;
  void BuildLocationsByPath(const SourceCodeInfo* info) const;

  core::flat_hash_set<Symbol, ParentNameKeyHash, ParentNameKeyEq> symbols_by_parent_;
  mutable core::once_flag fields_by_lowercase_name_once_;
  mutable std::unique_ptr<LowercaseIndex> fields_by_lowercase_name_;
  core::flat_hash_set<const FieldDescriptor*, ParentNumberHash<FieldDescriptor>, ParentNumberEq>
      fields_by_number_;
  core::flat_hash_set<const EnumValueDescriptor*, ParentNumberHash<EnumValueDescriptor>,
                      ParentNumberEq>
      enum_values_by_number_;
  mutable core::flat_hash_set<const EnumValueDescriptor*, ParentNumberHash<EnumValueDescriptor>,
                              ParentNumberEq>
      unknown_enum_values_by_number_;
  // Per enum: how many undeclared values it made, and its shared one once past the cap.
  mutable core::flat_hash_map<const void*, int> unknown_enum_values_made_;
  mutable core::flat_hash_map<const void*, const EnumValueDescriptor*> unknown_enum_past_cap_;
  mutable core::once_flag locations_by_path_once_;
  mutable core::flat_hash_map<std::string, const SourceCodeInfo_Location*> locations_by_path_;
  mutable core::Mutex unknown_enum_values_mu_;
};

// Owns built descriptors and answers lookups by name and number. A pool sits over a fallback
// database: a lookup that misses fetches the schema of the file that would hold the answer, builds
// it and looks again. A name the database could not supply is remembered as known bad until the
// next by-name lookup.
//
// Thread safety: every lookup may run concurrently. One mutex (not reentrant) guards the tables;
// hits are answered under a shared lock, and a build, with every import it fetches, runs entirely
// under the exclusive lock.
class DescriptorPool {
 public:
  class Tables;

  // Receives the errors and warnings of builds. No pool of this program has one: reports go to
  // the log.
  class ErrorCollector {
   public:
    enum ErrorLocation {
      NAME = 0,
      NUMBER = 1,
      TYPE = 2,
      EXTENDEE = 3,
      DEFAULT_VALUE = 4,
      INPUT_TYPE = 5,
      OUTPUT_TYPE = 6,
      OPTION_NAME = 7,
      OPTION_VALUE = 8,
      IMPORT = 9,
      OTHER = 11,
    };
    ErrorCollector() = default;
    virtual ~ErrorCollector() = default;
    virtual void RecordError(std::string_view filename, std::string_view element_name,
                             const void* descriptor, ErrorLocation location,
                             std::string_view message) = 0;
    virtual void RecordWarning(std::string_view filename, std::string_view element_name,
                               const void* descriptor, ErrorLocation location,
                               std::string_view message) = 0;
  };

  enum PlaceholderType {
    PLACEHOLDER_MESSAGE = 0,
    PLACEHOLDER_ENUM = 1,
    PLACEHOLDER_EXTENDABLE_MESSAGE = 2,
  };

  // `fallback_database` (not owned, may be null) is where missing files come from;
  // `error_collector` (not owned, may be null) receives the errors of files built from it.
  explicit DescriptorPool(DescriptorDatabase* fallback_database = nullptr,
                          ErrorCollector* error_collector = nullptr);
  ~DescriptorPool();
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;

  // The process-wide pool of the compiled-in schemas, made on first use and never destroyed. It
  // builds imports lazily and does not enforce them.
  static DescriptorPool* internal_generated_pool();
  // The generated pool, with the descriptor schema's own file registered in its database.
  static const DescriptorPool* generated_pool();
  // Registers the serialised schema of a compiled-in file (before main; nothing is built). A
  // refusal of the database ends the process.
  static void InternalAddGeneratedFile(const void* encoded_file_descriptor, int size);

  // Lookups; null when neither the pool nor its database has the answer.
  const FileDescriptor* FindFileByName(std::string_view name) const;
  const Descriptor* FindMessageTypeByName(std::string_view name) const;
  const FieldDescriptor* FindExtensionByNumber(const Descriptor* extendee, int number) const;
  const FieldDescriptor* FindExtensionByPrintableName(const Descriptor* extendee,
                                                      std::string_view printable_name) const;
  // The extension in this pool's tables only: no lock, no database.
  const FieldDescriptor* InternalFindExtensionByNumberNoLock(const Descriptor* extendee,
                                                             int number) const;

  // Resolves a type name for lazy building: one leading "." is dropped; a name the pool cannot
  // find gets a placeholder (an enum when `expecting_enum`). Never the null symbol for a valid
  // name.
  Symbol CrossLinkOnDemandHelper(std::string_view name, bool expecting_enum) const;

  // Build options that only tests set; all are off by default.
  void AllowUnknownDependencies() { allow_unknown_ = true; }
  void EnforceWeakDependencies(bool enforce) { enforce_weak_ = enforce; }
  void EnforceExtensionDeclarations(bool enforce) { enforce_extension_declarations_ = enforce; }
  void DisallowEnforceUtf8() { disallow_enforce_utf8_ = true; }
  void UseDeprecatedLegacyJsonFieldConflicts() { deprecated_legacy_json_field_conflicts_ = true; }
  // An unused import of `file_name` becomes an error (`is_error`) or a warning.
  void AddUnusedImportTrackFile(std::string_view file_name, bool is_error = false);
  void ClearUnusedImportTrackFiles() { unused_import_track_files_.clear(); }

  Tables& tables() const { return *tables_; }
  core::Mutex* mutex() const { return mutex_.get(); }

  // The built-in declaration of the field's extendee and number, or null.
  const internal::ExtensionDeclaration* GetExtensionDeclaration(
      const FieldDescriptor& field) const;

  // Builds imports, field types and method types on first use and stops enforcing imports, as
  // the generated pool does.
  void InternalSetLazilyBuildDependencies();

 private:
  friend class DescriptorBuilder;
  friend class FileDescriptor;
  friend class Tables;
  friend class internal::LazyDescriptor;

  // Called with the mutex held; true when they built a new file.
  bool TryFindFileInFallbackDatabase(std::string_view name) const;
  bool TryFindSymbolInFallbackDatabase(std::string_view name) const;
  bool TryFindExtensionInFallbackDatabase(const Descriptor* containing_type, int number) const;
  // Builds one file from its schema; null when the build fails. Mutex held.
  const FileDescriptor* BuildFileFromDatabase(const FileDescriptorProto& proto) const;
  // Whether some proper dot-prefix of `name` is a built symbol that is not a package.
  bool IsSubSymbolOfBuiltType(std::string_view name) const;

 public:
  // Placeholders for names that cannot be found; the mutex must be held. A rejected name gives
  // the null symbol.
  Symbol NewPlaceholderWithMutexHeld(std::string_view symbol_name,
                                     PlaceholderType placeholder_type) const;
  // A placeholder file of `name` taken from `alloc` (planned for one file and one string).
  FileDescriptor* NewPlaceholderFileWithMutexHeld(std::string_view name,
                                                 internal::FlatAllocator& alloc) const;

 private:
  std::unique_ptr<core::Mutex> mutex_;
  DescriptorDatabase* fallback_database_;
  ErrorCollector* default_error_collector_;
  std::unique_ptr<Tables> tables_;
  // Shared by every pool; built by the first pool made.
  const internal::ExtensionDeclarationMap* extension_declarations_;
  bool enforce_dependencies_ = true;
  bool lazily_build_dependencies_ = false;
  bool allow_unknown_ = false;
  bool enforce_weak_ = false;
  bool enforce_extension_declarations_ = false;
  bool disallow_enforce_utf8_ = false;
  bool deprecated_legacy_json_field_conflicts_ = false;
  core::flat_hash_map<std::string, bool> unused_import_track_files_;
};

// Everything one pool has built: symbols by full name, files by name, extensions by (extended
// message, number), the well-known type names, the negative-lookup caches of the fallback
// database, and the memory of every built file. Checkpoints let a failed build be undone.
// Guarded by the pool's mutex.
class DescriptorPool::Tables {
 public:
  Tables();
  ~Tables();
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // The symbol with this full name, or the null symbol.
  Symbol FindSymbol(std::string_view full_name) const;
  // The full lookup of `pool` (whose tables these are): a shared-lock hit, else under the
  // exclusive lock the tables and then the fallback database.
  Symbol FindByNameHelper(const DescriptorPool* pool, std::string_view name);
  const FileDescriptor* FindFile(std::string_view name) const;
  const FieldDescriptor* FindExtension(const Descriptor* extendee, int number) const;

  // Each refuses (false, nothing changed) what is already there, keeping the first entry. The
  // symbol is keyed by its own full_name(); `full_name` is not consulted.
  bool AddSymbol(std::string_view full_name, Symbol symbol);
  bool AddFile(const FileDescriptor* file);
  bool AddExtension(const FieldDescriptor* field);

  // The code of a well-known type's full name, 0 for any other name.
  int WellKnownTypeCode(std::string_view full_name) const;

  // Takes ownership of a built file's memory.
  void AddFlatAllocation(std::unique_ptr<internal::FlatAllocation> allocation);
  // `size` bytes (8-aligned) for the pool's own use, freed with the pool or at rollback.
  void* AllocateBytes(int size);

  // A build opens a checkpoint and then closes it (success) or rolls back to it (failure), which
  // removes every symbol, file and extension added since and frees the memory taken since.
  void AddCheckpoint();
  void ClearLastCheckpoint();
  void RollbackToLastCheckpoint();

  std::vector<std::string> pending_files_;
  core::flat_hash_set<std::string> known_bad_symbols_;
  core::flat_hash_set<std::string> known_bad_files_;
  core::flat_hash_set<const Descriptor*> extensions_loaded_from_db_;

 private:
  struct CheckPoint {
    int32_t flat_allocations_before_checkpoint;
    int32_t misc_allocations_before_checkpoint;
    int32_t pending_symbols_before_checkpoint;
    int32_t pending_files_before_checkpoint;
    int32_t pending_extensions_before_checkpoint;
  };
  struct SymbolByFullNameHash {
    using is_transparent = void;
    size_t operator()(Symbol s) const { return (*this)(s.full_name()); }
    size_t operator()(std::string_view name) const {
      return core::Hash<std::string_view>()(name);
    }
  };
  struct SymbolByFullNameEq {
    using is_transparent = void;
    static std::string_view Key(Symbol s) { return s.full_name(); }
    static std::string_view Key(std::string_view name) { return name; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) == Key(b);
    }
  };
  struct DescriptorsByNameHash {
    using is_transparent = void;
    size_t operator()(const FileDescriptor* f) const { return (*this)(f->name()); }
    size_t operator()(std::string_view name) const {
      return core::Hash<std::string_view>()(name);
    }
  };
  struct DescriptorsByNameEq {
    using is_transparent = void;
    static std::string_view Key(const FileDescriptor* f) { return f->name(); }
    static std::string_view Key(std::string_view name) { return name; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) == Key(b);
    }
  };
  struct MiscBlockDeleter {
    void operator()(void* block) const;
  };

  core::flat_hash_map<std::string, int> well_known_types_;
  std::vector<std::unique_ptr<void, MiscBlockDeleter>> misc_allocs_;
  std::vector<std::unique_ptr<internal::FlatAllocation>> flat_allocs_;
  core::flat_hash_set<Symbol, SymbolByFullNameHash, SymbolByFullNameEq> symbols_by_name_;
  core::flat_hash_set<const FileDescriptor*, DescriptorsByNameHash, DescriptorsByNameEq>
      files_by_name_;
  core::btree_map<std::pair<const Descriptor*, int>, const FieldDescriptor*> extensions_;
  std::vector<CheckPoint> checkpoints_;
  std::vector<Symbol> symbols_after_checkpoint_;
  std::vector<const FileDescriptor*> files_after_checkpoint_;
  std::vector<std::pair<const Descriptor*, int>> extensions_after_checkpoint_;

  // Lookups by name that hit take no lock: when the last open build closes and the symbols have
  // doubled since, an immutable copy of the table is published for readers. Published symbols
  // were committed before any later checkpoint, so no rollback removes them; names added since
  // are found under the lock. Every copy lives as long as the tables (readers may hold one).
  struct SymbolSnapshot;
  void PublishSymbolsIfGrown();
  // The published symbol of this name, or the null symbol; takes no lock.
  Symbol FindPublishedSymbol(std::string_view full_name) const;
  std::atomic<const SymbolSnapshot*> published_symbols_{nullptr};
  std::vector<std::unique_ptr<const SymbolSnapshot>> symbol_snapshots_;
  size_t published_symbol_count_ = 0;
};

// Fields numbered 1 to n in declaration order are found by index; the rest by the tables.
inline const FieldDescriptor* Descriptor::FindFieldByNumber(int number) const {
  if (number >= 1 && number <= sequential_field_limit_) {
    return fields_ == nullptr ? nullptr : &fields_[number - 1];
  }
  return FindFieldByNumberInTables(number);
}

// Values numbered first, first + 1, ... in declaration order are found by index; the rest by the
// tables.
inline const EnumValueDescriptor* EnumDescriptor::FindValueByNumber(int number) const {
  if (value_count_ > 0) {
    const int64_t first = values_[0].number();
    if (number >= first && number <= first + sequential_value_limit_) {
      return &values_[number - first];
    }
  }
  return FindValueByNumberInTables(number);
}

// The lookups that reflection makes on every access, inline.
inline const FieldDescriptor* Descriptor::field(int index) const { return &fields_[index]; }
inline const OneofDescriptor* Descriptor::oneof_decl(int index) const {
  return &oneof_decls_[index];
}

inline int FieldDescriptor::index() const {
  if (!is_extension()) [[likely]] {
    return static_cast<int>(this - containing_type_->field(0));
  }
  return ExtensionIndex();
}

inline FieldDescriptor::Type FieldDescriptor::type() const {
  if (type_once_ != nullptr) [[unlikely]] {
    TypeOnceInit();
  }
  return static_cast<Type>(type_);
}

// A field whose type is resolved on first use keeps the default text it was given, which only an
// enum can take: one resolved to a message has none, as one built at once is refused for it.
inline bool FieldDescriptor::has_default_value() const {
  if ((flags_ & kHasDefaultValue) == 0) return false;
  if (type_once_ != nullptr) [[unlikely]] {
    return type() != TYPE_MESSAGE;
  }
  return true;
}

inline const OneofDescriptor* FieldDescriptor::real_containing_oneof() const {
  if ((flags_ & kInOneof) == 0) [[likely]] {
    return nullptr;
  }
  const OneofDescriptor* oneof = scope_.containing_oneof;
  return oneof->is_synthetic() ? nullptr : oneof;
}

inline int OneofDescriptor::index() const {
  return static_cast<int>(this - containing_type_->oneof_decl(0));
}

inline bool OneofDescriptor::is_synthetic() const {
  return field_count_ == 1 && fields_[0].proto3_optional();
}

namespace internal {

// For the any-message type ("vornel.msg.Any"): its type-URL field (number 1) and value field
// (number 2), written to the out-pointers; true when both exist as string and bytes fields.
// False, leaving the out-pointers alone, for any other type.
bool GetAnyFieldDescriptors(const Descriptor* descriptor, const FieldDescriptor** type_url_field,
                            const FieldDescriptor** value_field);

namespace cpp {
// Whether unknown enum numbers stay in the field (open enums) rather than in the unknown fields.
bool HasPreservingUnknownEnumSemantics(const FieldDescriptor* field);
// Whether generated code gives the field a has-bit.
bool HasHasbit(const FieldDescriptor* field);
// How strictly the field's UTF-8 is checked: 0 strict, 1 verify, 2 none.
int GetUtf8CheckMode(const FieldDescriptor* field, bool is_lite);
}  // namespace cpp

}  // namespace internal

}  // namespace msg

#endif  // MSG_DESCRIPTOR_H_
