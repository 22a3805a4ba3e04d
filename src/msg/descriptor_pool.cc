// The pool: lookups over the tables and the fallback database, the generated pool, lazy
// resolution of imports, and the placeholders that stand for names nothing defines.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/check.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/extension_declaration.h"
#include "msg/internal/flat_allocator.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace internal {

// The descriptor schema's file registers on its first use, once, from the bytes msgc generated
// with its classes.
void RegisterDescriptorSchemaOnce() {
  // C++ runs the initialiser of a function-local static once, with racing callers waiting for it
  // to finish. That matters because a second registration of the same file would be refused by the
  // database and end the process through the CHECK in InternalAddGeneratedFile. The lambda returns
  // true merely to give the static a value.
  static const bool registered = [] {
    DescriptorPool::InternalAddGeneratedFile(kDescriptorDescriptorBytes.data(),
                                             static_cast<int>(kDescriptorDescriptorBytes.size()));
    return true;
  }();
  (void)registered;
}

}  // namespace internal

namespace internal {

// Created on the first call, so registrations may come from static initialisers in whatever order
// they run. The object is not deleted, which keeps it usable while the process exits.
EncodedDescriptorDatabase* GeneratedDatabase() {
  static EncodedDescriptorDatabase* const database = new EncodedDescriptorDatabase();
  return database;
}

}  // namespace internal

namespace {

using internal::GeneratedDatabase;

// The lazy setting has to be in place before the pool is handed out, because it governs how the
// imports of a file are treated when that file is built.
DescriptorPool* NewGeneratedPool() {
  auto* generated = new DescriptorPool(GeneratedDatabase());
  generated->InternalSetLazilyBuildDependencies();
  return generated;
}

// One past the largest field number: the end of an extendable placeholder's range.
constexpr int32_t kPlaceholderExtensionRangeEnd = 536870912;

// Accepts ASCII letters, digits, underscore and dot, independent of the locale. Where dots may
// stand is checked by NewPlaceholderWithMutexHeld.
bool IsPlaceholderNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

// The pool keeps the database pointer and consults it during later lookups, so the database must
// outlive them. With a null database every lookup is answered from the tables alone.
DescriptorPool::DescriptorPool(DescriptorDatabase* fallback_database,
                               ErrorCollector* error_collector)
    : mutex_(std::make_unique<core::Mutex>()),
      fallback_database_(fallback_database),
      default_error_collector_(error_collector),
      tables_(std::make_unique<Tables>()),
      extension_declarations_(&internal::GetExtensionDeclarationMap()) {}

// Looks up in two steps, first by the extendee's full name and then by field number. The result is
// null when the field has no containing type, when the extendee has no declarations, or when this
// number is not declared for it.
const internal::ExtensionDeclaration* DescriptorPool::GetExtensionDeclaration(
    const FieldDescriptor& field) const {
  const Descriptor* extendee = field.containing_type();
  if (extendee == nullptr) return nullptr;
  const auto by_extendee = extension_declarations_->find(extendee->full_name());
  if (by_extendee == extension_declarations_->end()) return nullptr;
  const auto found = by_extendee->second.find(field.number());
  return found == by_extendee->second.end() ? nullptr : found->second;
}

DescriptorPool::~DescriptorPool() = default;

// Dependencies stop being enforced as well, because with lazy imports a missing file is noticed
// after the importer has been built. It then becomes a placeholder in InternalDependenciesOnceInit
// instead of a build error. Call this before the first lookup that could build a file.
void DescriptorPool::InternalSetLazilyBuildDependencies() {
  lazily_build_dependencies_ = true;
  enforce_dependencies_ = false;
}

// Returns the pool without registering the descriptor schema; generated_pool adds that step. The
// static makes all callers share one pool, and it is not destroyed at exit.
DescriptorPool* DescriptorPool::internal_generated_pool() {
  static DescriptorPool* const pool = NewGeneratedPool();
  return pool;
}

const DescriptorPool* DescriptorPool::generated_pool() {
  DescriptorPool* pool = internal_generated_pool();
  internal::RegisterDescriptorSchemaOnce();
  return pool;
}

// Registration touches the database and not the pool, so it builds nothing; a file is parsed into
// descriptors when a lookup first needs it. A refusal by the database ends the process.
void DescriptorPool::InternalAddGeneratedFile(const void* encoded_file_descriptor, int size) {
  CHECK(GeneratedDatabase()->Add(encoded_file_descriptor, size));
}

// A later call for the same file name replaces the earlier is_error value. With true an unused
// import fails the build of that file, with false it is logged as a warning.
void DescriptorPool::AddUnusedImportTrackFile(std::string_view file_name, bool is_error) {
  unused_import_track_files_[std::string(file_name)] = is_error;
}

// ---- Lookups. ----

Symbol DescriptorPool::Tables::FindByNameHelper(const DescriptorPool* pool,
                                                std::string_view name) {
  // Most hits need no lock: see PublishSymbolsIfGrown.
  if (const Symbol published = FindPublishedSymbol(name); !published.IsNull()) return published;
  {
    // The shared lock allows reading but not clearing the known-bad sets, so this path is taken
    // when both are already empty. A miss here falls through to the exclusive lock.
    core::ReaderMutexLock lock(pool->mutex_.get());
    if (known_bad_symbols_.empty() && known_bad_files_.empty()) {
      const Symbol result = FindSymbol(name);
      if (!result.IsNull()) return result;
    }
  }
  core::MutexLock lock(pool->mutex_.get());
  // The known-bad sets keep one lookup, with all the imports it builds, from asking the database
  // twice for the same failure. Clearing them at the start of the next lookup lets a name that
  // failed before be tried again.
  if (pool->fallback_database_ != nullptr) {
    known_bad_symbols_.clear();
    known_bad_files_.clear();
  }
  // The tables are searched again because another thread may have built the file between the
  // release of the shared lock and the taking of this one. After a successful fallback build a
  // third search is needed, since the fallback reports that a file was built and not which symbol
  // it holds.
  Symbol result = FindSymbol(name);
  if (result.IsNull() && pool->TryFindSymbolInFallbackDatabase(name)) {
    result = FindSymbol(name);
  }
  return result;
}

// Takes the exclusive lock at once, so the caller must not hold the pool's mutex. Code that
// already runs under the lock uses TryFindFileInFallbackDatabase and the tables directly.
const FileDescriptor* DescriptorPool::FindFileByName(std::string_view name) const {
  core::MutexLock lock(mutex_.get());
  if (fallback_database_ != nullptr) {
    tables_->known_bad_symbols_.clear();
    tables_->known_bad_files_.clear();
  }
  const FileDescriptor* result = tables_->FindFile(name);
  if (result != nullptr) return result;
  if (TryFindFileInFallbackDatabase(name)) result = tables_->FindFile(name);
  return result;
}

// A name that belongs to another kind of symbol, such as a package, gives null. The lookup may
// build a file from the fallback database as a side effect.
const Descriptor* DescriptorPool::FindMessageTypeByName(std::string_view name) const {
  return tables_->FindByNameHelper(this, name).descriptor();
}

const FieldDescriptor* DescriptorPool::FindExtensionByNumber(const Descriptor* extendee,
                                                             int number) const {
  // Without extension ranges nothing can extend the message, so neither the lock nor the database
  // is needed.
  if (extendee->extension_range_count() == 0) return nullptr;
  {
    core::ReaderMutexLock lock(mutex_.get());
    if (const FieldDescriptor* result = tables_->FindExtension(extendee, number)) return result;
  }
  core::MutexLock lock(mutex_.get());
  if (fallback_database_ != nullptr) {
    tables_->known_bad_symbols_.clear();
    tables_->known_bad_files_.clear();
  }
  // Repeated under the exclusive lock, as another thread may have added the extension after the
  // shared lock was released.
  if (const FieldDescriptor* result = tables_->FindExtension(extendee, number)) return result;
  if (TryFindExtensionInFallbackDatabase(extendee, number)) {
    return tables_->FindExtension(extendee, number);
  }
  return nullptr;
}

// For callers that already hold the mutex. It reads the tables alone and does not turn to the
// fallback database, so an extension in a file not yet built is not found.
const FieldDescriptor* DescriptorPool::InternalFindExtensionByNumberNoLock(
    const Descriptor* extendee, int number) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  return tables_->FindExtension(extendee, number);
}

const FieldDescriptor* DescriptorPool::FindExtensionByPrintableName(
    const Descriptor* extendee, std::string_view printable_name) const {
  if (extendee->extension_range_count() == 0) return nullptr;
  const FieldDescriptor* field =
      tables_->FindByNameHelper(this, printable_name).field_descriptor();
  // A field of the right name that extends some other message is not accepted; the search then
  // goes on to the message-set rule below.
  if (field != nullptr && field->is_extension() && field->containing_type() == extendee) {
    return field;
  }
  if (extendee->options().message_set_wire_format()) {
    // A message-set extension is also found by the name of the message it carries.
    const Descriptor* type = tables_->FindByNameHelper(this, printable_name).descriptor();
    if (type != nullptr) {
      // The extension must be declared inside the message it carries, extend this extendee, and be
      // an optional field of that same message type. Other extensions nested in the type are
      // passed over.
      for (int i = 0; i < type->extension_count(); ++i) {
        const FieldDescriptor* extension = type->extension(i);
        if (extension->containing_type() == extendee &&
            extension->type() == FieldDescriptor::TYPE_MESSAGE &&
            extension->is_optional() && extension->message_type() == type) {
          return extension;
        }
      }
    }
  }
  return nullptr;
}

// ---- The fallback database; all under the mutex. ----

bool DescriptorPool::TryFindFileInFallbackDatabase(std::string_view name) const {
  if (fallback_database_ == nullptr) return false;
  const std::string name_string(name);
  if (tables_->known_bad_files_.contains(name_string)) return false;
  FileDescriptorProto file_proto;
  // Both the fetch and the build must succeed. Either failure marks the requested name as bad, so
  // that another import of it during the same lookup returns at once.
  if (fallback_database_->FindFileByName(name_string, &file_proto) &&
      BuildFileFromDatabase(file_proto) != nullptr) {
    return true;
  }
  tables_->known_bad_files_.insert(name_string);
  return false;
}

// Strips one trailing component at a time: for "a.b.C.d" it tries "a.b.C", "a.b" and "a". Packages
// do not count, because several files may add names to one package, whereas a message or enum is
// complete once its file is built.
bool DescriptorPool::IsSubSymbolOfBuiltType(std::string_view name) const {
  for (;;) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    name = name.substr(0, dot);
    const Symbol symbol = tables_->FindSymbol(name);
    if (!symbol.IsNull() && !symbol.IsPackage()) return true;
  }
}

bool DescriptorPool::TryFindSymbolInFallbackDatabase(std::string_view name) const {
  if (fallback_database_ == nullptr) return false;
  const std::string name_string(name);
  if (tables_->known_bad_symbols_.contains(name_string)) return false;
  FileDescriptorProto file_proto;
  // A member of a type already built cannot come from another file; nor can a file be built
  // twice when the database names one that is already here.
  if (IsSubSymbolOfBuiltType(name) ||
      !fallback_database_->FindFileContainingSymbol(name_string, &file_proto) ||
      tables_->FindFile(file_proto.name()) != nullptr ||
      BuildFileFromDatabase(file_proto) == nullptr) {
    tables_->known_bad_symbols_.insert(name_string);
    return false;
  }
  return true;
}

// Unlike the file and symbol variants it does not record a miss. If the file named by the database
// is already built, the caller's table search has seen its extensions, so building again could add
// nothing.
bool DescriptorPool::TryFindExtensionInFallbackDatabase(const Descriptor* containing_type,
                                                        int number) const {
  if (fallback_database_ == nullptr) return false;
  FileDescriptorProto file_proto;
  if (!fallback_database_->FindFileContainingExtension(containing_type->full_name(), number,
                                                       &file_proto)) {
    return false;
  }
  if (tables_->FindFile(file_proto.name()) != nullptr) return false;
  return BuildFileFromDatabase(file_proto) != nullptr;
}

const FileDescriptor* DescriptorPool::BuildFileFromDatabase(
    const FileDescriptorProto& proto) const {
  // The builder changes the shared tables, so the exclusive lock must be held throughout,
  // including while imports are built recursively.
  mutex_->AssertHeld();
  if (tables_->known_bad_files_.contains(proto.name())) return nullptr;
  const FileDescriptor* result;
  {
    auto builder =
        std::make_unique<DescriptorBuilder>(this, tables_.get(), default_error_collector_);
    result = builder->BuildFile(proto);
  }
  if (result == nullptr) tables_->known_bad_files_.insert(proto.name());
  return result;
}

Symbol DescriptorPool::CrossLinkOnDemandHelper(std::string_view name, bool expecting_enum) const {
  std::string_view lookup_name = name;
  // Lookup names carry no leading dot, but the original name goes on to the placeholder, where the
  // dot marks it as fully qualified.
  if (!lookup_name.empty() && lookup_name[0] == '.') lookup_name.remove_prefix(1);
  Symbol result = tables_->FindByNameHelper(this, lookup_name);
  if (result.IsNull()) {
    // Locked after the lookup has returned, because FindByNameHelper takes the same mutex itself.
    core::MutexLock lock(mutex_.get());
    result = NewPlaceholderWithMutexHeld(name, expecting_enum ? PLACEHOLDER_ENUM
                                                              : PLACEHOLDER_MESSAGE);
  }
  return result;
}

// ---- Descriptor lookups and lazy imports. ----

const Descriptor::ExtensionRange* Descriptor::FindExtensionRangeContainingNumber(
    int number) const {
  for (int i = 0; i < extension_range_count(); ++i) {
    // Ranges are half-open: with start 100 and end 200, number 199 lies inside and 200 does not.
    if (number >= extension_range(i)->start && number < extension_range(i)->end) {
      return extension_range(i);
    }
  }
  return nullptr;
}

const Descriptor::ReservedRange* Descriptor::FindReservedRangeContainingNumber(int number) const {
  for (int i = 0; i < reserved_range_count(); ++i) {
    if (number >= reserved_range(i)->start && number < reserved_range(i)->end) {
      return reserved_range(i);
    }
  }
  return nullptr;
}

void FileDescriptor::DependenciesOnceInit() const {
  // The first caller resolves all imports of the file, and concurrent callers wait until that is
  // done. The once flag must have been allocated, which makes this a call for files with lazy
  // imports.
  core::call_once(*dependencies_once_, [this] { InternalDependenciesOnceInit(); });
}

const char* FileDescriptor::LazyDependencyName(int index) const {
  // The import names lie directly behind the once flag as consecutive NUL-terminated strings. For
  // "a.proto", "" and "b.proto", index 2 skips 8 bytes and then 1, and so starts at offset 9.
  const char* name = reinterpret_cast<const char*>(dependencies_once_ + 1);
  for (int i = 0; i < index; ++i) name += std::strlen(name) + 1;
  return name;
}

void FileDescriptor::InternalDependenciesOnceInit() const {
  CHECK(finished_building_ == true);
  const char* name = reinterpret_cast<const char*>(dependencies_once_ + 1);
  for (int i = 0; i < dependency_count(); ++i) {
    const size_t length = std::strlen(name);
    // An empty name means there is nothing to resolve for this slot, and its existing pointer
    // stays. The name still takes one byte, so the cursor moves on regardless.
    if (length != 0) {
      const std::string_view dependency_name(name, length);
      dependencies_[i] = pool_->FindFileByName(dependency_name);
      if (dependencies_[i] == nullptr) {
        // FindFileByName locks and unlocks the mutex itself, so the lock for making a placeholder
        // is taken separately, after the search has failed.
        core::MutexLock lock(pool_->mutex_.get());
        internal::FlatAllocator alloc;
        alloc.PlanArray<FileDescriptor>(1);
        alloc.PlanArray<std::string>(1);
        alloc.FinalizePlanning(pool_->tables_);
        dependencies_[i] = pool_->NewPlaceholderFileWithMutexHeld(dependency_name, alloc);
      }
    }
    name += length + 1;
  }
}

// ---- Placeholders. ----

FileDescriptor* DescriptorPool::NewPlaceholderFileWithMutexHeld(
    std::string_view name, internal::FlatAllocator& alloc) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  FileDescriptor* placeholder = alloc.AllocateArray<FileDescriptor>(1);
  // Counts and pointers not set below stay zero or null, so the file reads as having no imports,
  // messages or enums. This must come before the other assignments, which it would wipe out.
  std::memset(static_cast<void*>(placeholder), 0, sizeof(*placeholder));
  placeholder->symbol_kind_ = kPackageSymbol;
  placeholder->name_ = alloc.AllocateStrings(name);
  static const std::string* const kEmptyString = new std::string();
  placeholder->package_ = kEmptyString;
  placeholder->pool_ = this;
  placeholder->options_ = &FileOptions::default_instance();
  placeholder->tables_ = &FileDescriptorTables::GetEmptyInstance();
  placeholder->source_code_info_ = &SourceCodeInfo::default_instance();
  placeholder->is_placeholder_ = true;
  placeholder->finished_building_ = true;
  placeholder->syntax_ = FileDescriptor::SYNTAX_UNKNOWN;
  return placeholder;
}

Symbol DescriptorPool::NewPlaceholderWithMutexHeld(std::string_view symbol_name,
                                                   PlaceholderType placeholder_type) const {
  if (mutex_ != nullptr) mutex_->AssertHeld();
  if (symbol_name.empty()) return Symbol();
  // Rejects foreign characters and doubled dots, but lets a single leading dot through. "." alone
  // is caught by the check for a trailing dot.
  for (size_t i = 0; i < symbol_name.size(); ++i) {
    const char c = symbol_name[i];
    if (!IsPlaceholderNameByte(c)) return Symbol();
    if (c == '.' && i > 0 && symbol_name[i - 1] == '.') return Symbol();
  }
  if (symbol_name.back() == '.') return Symbol();
  const bool qualified = symbol_name[0] == '.';
  const std::string_view full_name = qualified ? symbol_name.substr(1) : symbol_name;

  internal::FlatAllocator alloc;
  alloc.PlanArray<FileDescriptor>(1);
  alloc.PlanArray<std::string>(1);  // the file's name
  if (placeholder_type == PLACEHOLDER_ENUM) {
    alloc.PlanArray<EnumDescriptor>(1);
    alloc.PlanArray<EnumValueDescriptor>(1);
    alloc.PlanArray<std::string>(5);  // package, enum names, value names
  } else {
    alloc.PlanArray<Descriptor>(1);
    alloc.PlanArray<std::string>(3);  // package, message names
    if (placeholder_type == PLACEHOLDER_EXTENDABLE_MESSAGE) {
      alloc.PlanArray<Descriptor::ExtensionRange>(1);
    }
  }
  // Everything must be planned before this call and taken after it. The string plan adds up to six
  // for an enum and four for a message, the file's name included.
  alloc.FinalizePlanning(tables_);

  std::string_view package;
  std::string_view short_name = full_name;
  // For ".foo.Bar" the full name is "foo.Bar", the package "foo" and the short name "Bar". A name
  // without a dot, such as "Bar", leaves the package empty.
  const size_t dot = full_name.rfind('.');
  if (dot != std::string_view::npos) {
    package = full_name.substr(0, dot);
    short_name = full_name.substr(dot + 1);
  }
  FileDescriptor* file =
      NewPlaceholderFileWithMutexHeld(core::StrCat(full_name, ".placeholder.proto"), alloc);
  file->package_ = alloc.AllocateStrings(package);
  // Bit 1 marks a placeholder and bit 2 one whose name was given without a leading dot. So
  // ".foo.Bar" gets 1 and "Bar" gets 3.
  const uint8_t flags = 1 | (qualified ? 0 : 2);

  if (placeholder_type == PLACEHOLDER_ENUM) {
    file->enum_type_count_ = 1;
    EnumDescriptor* placeholder_enum = alloc.AllocateArray<EnumDescriptor>(1);
    std::memset(static_cast<void*>(placeholder_enum), 0, sizeof(*placeholder_enum));
    file->enum_types_ = placeholder_enum;
    placeholder_enum->all_names_ = alloc.AllocateStrings(short_name, full_name);
    placeholder_enum->file_ = file;
    placeholder_enum->options_ = &EnumOptions::default_instance();
    placeholder_enum->flags_ = flags;
    placeholder_enum->value_count_ = 1;
    placeholder_enum->sequential_value_limit_ = -1;
    EnumValueDescriptor* value = alloc.AllocateArray<EnumValueDescriptor>(1);
    std::memset(static_cast<void*>(value), 0, sizeof(*value));
    placeholder_enum->values_ = value;
    static constexpr std::string_view kValueName = "PLACEHOLDER_VALUE";
    // An enum value is a sibling of its enum and not a member of it, so for ".a.b.C" the value's
    // full name is "a.b.PLACEHOLDER_VALUE".
    value->all_names_ = alloc.AllocateStrings(
        kValueName, package.empty() ? std::string(kValueName)
                                    : core::StrCat(package, ".", kValueName));
    value->number_ = 0;
    value->type_ = placeholder_enum;
    value->options_ = &EnumValueOptions::default_instance();
    placeholder_enum->symbol_kind_ = kEnumSymbol;
    return Symbol(placeholder_enum);
  }

  file->message_type_count_ = 1;
  Descriptor* placeholder_message = alloc.AllocateArray<Descriptor>(1);
  std::memset(static_cast<void*>(placeholder_message), 0, sizeof(*placeholder_message));
  file->message_types_ = placeholder_message;
  placeholder_message->all_names_ = alloc.AllocateStrings(short_name, full_name);
  placeholder_message->file_ = file;
  placeholder_message->options_ = &MessageOptions::default_instance();
  placeholder_message->flags_ = flags;
  if (placeholder_type == PLACEHOLDER_EXTENDABLE_MESSAGE) {
    placeholder_message->extension_range_count_ = 1;
    Descriptor::ExtensionRange* range = alloc.AllocateArray<Descriptor::ExtensionRange>(1);
    range->start = 1;
    range->end = kPlaceholderExtensionRangeEnd;
    range->options = nullptr;
    placeholder_message->extension_ranges_ = range;
  }
  placeholder_message->symbol_kind_ = kMessageSymbol;
  return Symbol(placeholder_message);
}

}  // namespace msg
