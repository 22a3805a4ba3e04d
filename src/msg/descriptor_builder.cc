/*
 * Turns a FileDescriptorProto into a FileDescriptor held in a pool's tables. BuildFile loads
 * missing imports through the fallback database, unless the pool is lazy, then takes a checkpoint,
 * sizes one flat allocation from the proto and lets BuildFileImpl fill it: file, package, imports,
 * messages, enums, services, extensions, then links and options. AddError sets had_errors_ without
 * stopping the build, so one run can report several errors; the flag makes the result null at the
 * end and BuildFile rolls the tables back. Lookups leave hints in the builder that the next "not
 * defined" report reads. The planning functions must agree with what the build later allocates.
 */
#include "msg/internal/descriptor_builder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/container/flat_hash_set.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor_database.h"
#include "msg/internal/helpers.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace internal {

namespace {

bool IsLowerOrDigitOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Both case helpers touch ASCII letters only, so the result does not depend on the locale and the
// bytes of a multi-byte character pass through unchanged.
char AsciiToUpperForNames(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
char AsciiToLowerForNames(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

// Every '_' dropped, the byte after a run of them upper-cased; the first byte lower-cased when
// `lower_first`.
std::string CamelCaseForNames(std::string_view name, bool lower_first) {
  // For "foo_bar" the result is "fooBar" either way. For "_foo" it is "Foo", or "foo" when
  // lower_first is set, because the leading '_' upper-cases the byte after it first.
  std::string result;
  bool capitalize_next = false;
  for (char c : name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      result.push_back(AsciiToUpperForNames(c));
      capitalize_next = false;
    } else {
      result.push_back(c);
    }
  }
  // A name made only of underscores leaves nothing behind, so there may be no first byte to
  // change.
  if (lower_first && !result.empty()) result[0] = AsciiToLowerForNames(result[0]);
  return result;
}

// Counts the strings a field's names need: the name, its lowercase, camel-case and JSON forms,
// with equal ones sharing one string, plus the full name. "FooBar" without an explicit JSON name
// gives FooBar, foobar, fooBar and FooBar again: three distinct, so four strings are planned.
template <typename... Ts>
void FlatAllocatorImpl<Ts...>::PlanFieldNames(std::string_view name,
                                              const std::string* opt_json_name) {
  // This shortcut must give the same count as the general path below. The first byte has to be a
  // letter: "_foo" has the forms _foo, foo and Foo and needs four strings, where the shortcut
  // would plan three.
  if (opt_json_name == nullptr && !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
      std::all_of(name.begin(), name.end(), IsLowerOrDigitOrUnderscore)) {
    // Plain snake case: the lowercase name is the name; the camel-case name is also the JSON name.
    PlanArray<std::string>(name.find('_') == std::string_view::npos ? 2 : 3);
    return;
  }
  std::string names[4];
  names[0] = std::string(name);
  for (char c : name) names[1].push_back(AsciiToLowerForNames(c));
  names[2] = CamelCaseForNames(name, true);
  names[3] = opt_json_name != nullptr ? *opt_json_name : CamelCaseForNames(name, false);
  // std::unique drops only neighbouring duplicates, so the four names have to be sorted before
  // they are counted.
  std::sort(names, names + 4);
  const int distinct = static_cast<int>(std::unique(names, names + 4) - names);
  PlanArray<std::string>(distinct + 1);  // the full name is never shared
}

// After every member's definition: an explicit instantiation instantiates only the members
// defined before it.
template class FlatAllocatorImpl<char, std::string, SourceCodeInfo, FileDescriptorTables,
                                 MessageOptions, FieldOptions, EnumOptions, EnumValueOptions,
                                 ExtensionRangeOptions, OneofOptions, ServiceOptions,
                                 MethodOptions, FileOptions>;

}  // namespace internal

// ---- Planning. ----

template <>
void PlanAllocationSize<FieldDescriptorProto>(const RepeatedPtrField<MessageLite>& fields,
                                              internal::FlatAllocator& alloc) {
  alloc.PlanArray<FieldDescriptor>(fields.size());
  for (int i = 0; i < fields.size(); ++i) {
    // The cast is unchecked: the template argument of each PlanAllocationSize call must match the
    // element type of the list passed in. The same holds for the enum and message versions.
    const auto& field = static_cast<const FieldDescriptorProto&>(fields.Get(i));
    if (field.has_options()) alloc.PlanArray<FieldOptions>(1);
    alloc.PlanFieldNames(field.name(), field.has_json_name() ? &field.json_name() : nullptr);
    // A default gets a planned string only when the proto itself states the type as string or
    // bytes; a field that leaves its type out plans none.
    if (field.has_default_value() && field.has_type() &&
        (field.type() == FieldDescriptorProto_TYPE_STRING ||
         field.type() == FieldDescriptorProto_TYPE_BYTES)) {
      alloc.PlanArray<std::string>(1);
    }
  }
}

template <>
void PlanAllocationSize<EnumDescriptorProto>(const RepeatedPtrField<MessageLite>& enums,
                                             internal::FlatAllocator& alloc) {
  alloc.PlanArray<EnumDescriptor>(enums.size());
  // Two strings per enum, and below two per value: the name and the full name, as
  // AllocateNameStrings takes them.
  alloc.PlanArray<std::string>(2 * enums.size());
  for (int i = 0; i < enums.size(); ++i) {
    const auto& enum_proto = static_cast<const EnumDescriptorProto&>(enums.Get(i));
    if (enum_proto.has_options()) alloc.PlanArray<EnumOptions>(1);
    alloc.PlanArray<EnumValueDescriptor>(enum_proto.value_size());
    alloc.PlanArray<std::string>(2 * enum_proto.value_size());
    for (int v = 0; v < enum_proto.value_size(); ++v) {
      if (enum_proto.value(v).has_options()) alloc.PlanArray<EnumValueOptions>(1);
    }
    // Each reserved range is a (start, end) pair of int32.
    alloc.PlanArray<int32_t>(2 * enum_proto.reserved_range_size());
    // A reserved name needs two things, a slot in a pointer array and the string the slot points
    // to, so both counts grow together.
    alloc.PlanArray<const std::string*>(enum_proto.reserved_name_size());
    alloc.PlanArray<std::string>(enum_proto.reserved_name_size());
  }
}

// Recurses through nested messages, so one call covers a whole tree of types. For a message with
// fields "id" and "user_name" and no options, defaults or JSON names, it plans 2 strings for the
// message, 2 for id and 3 for user_name, 7 in all.
template <>
void PlanAllocationSize<DescriptorProto>(const RepeatedPtrField<MessageLite>& messages,
                                         internal::FlatAllocator& alloc) {
  alloc.PlanArray<Descriptor>(messages.size());
  alloc.PlanArray<std::string>(2 * messages.size());
  for (int i = 0; i < messages.size(); ++i) {
    const auto& message = static_cast<const DescriptorProto&>(messages.Get(i));
    if (message.has_options()) alloc.PlanArray<MessageOptions>(1);
    PlanAllocationSize<DescriptorProto>(message.nested_type(), alloc);
    PlanAllocationSize<FieldDescriptorProto>(message.field(), alloc);
    // Extensions declared inside a message are FieldDescriptors too and are planned exactly as its
    // fields are.
    PlanAllocationSize<FieldDescriptorProto>(message.extension(), alloc);
    alloc.PlanArray<Descriptor::ExtensionRange>(message.extension_range_size());
    for (int r = 0; r < message.extension_range_size(); ++r) {
      if (message.extension_range(r).has_options()) alloc.PlanArray<ExtensionRangeOptions>(1);
    }
    alloc.PlanArray<Descriptor::ReservedRange>(message.reserved_range_size());
    alloc.PlanArray<const std::string*>(message.reserved_name_size());
    alloc.PlanArray<std::string>(message.reserved_name_size());
    PlanAllocationSize<EnumDescriptorProto>(message.enum_type(), alloc);
    alloc.PlanArray<OneofDescriptor>(message.oneof_decl_size());
    alloc.PlanArray<std::string>(2 * message.oneof_decl_size());
    for (int o = 0; o < message.oneof_decl_size(); ++o) {
      if (message.oneof_decl(o).has_options()) alloc.PlanArray<OneofOptions>(1);
    }
  }
}

namespace {

// The tool that removes unused imports, named in the hint of an unused-import report.
constexpr std::string_view kSchemaFormatterTool = "msgc_format";
// Packages of this many characters or more are refused before anything is registered.
constexpr size_t kMaxPackageNameSize = 512;
// A package may have at most this many dots.
constexpr int kMaxPackageDepth = 100;

// `text` as one POSIX shell word: single-quoted, each quote written as '\''.
std::string ShellSingleQuoted(std::string_view text) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and opens it again: it's.proto becomes 'it'\''s.proto'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// A name in a report's text, which may reach a log line: its control bytes are escaped.
std::string QuotedInReport(std::string_view text) {
  return core::StrCat("\"", internal::LoggedText(text), "\"");
}

// A dot is not accepted, so callers must split a dotted name and check it one component at a time.
bool IsSymbolNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---- Reporting. ----

DescriptorBuilder::DescriptorBuilder(const DescriptorPool* pool, DescriptorPool::Tables* tables,
                                     DescriptorPool::ErrorCollector* error_collector)
    : pool_(pool), tables_(tables), error_collector_(error_collector) {}

// Records an error and returns; the caller decides whether to go on. Without a collector the log
// gets a heading naming the file before the first error, which is why had_errors_ is set only
// after the log lines are written.
void DescriptorBuilder::AddError(std::string_view element_name, const MessageLite& descriptor,
                                 ErrorLocation location, std::string_view error) {
  if (error_collector_ != nullptr) {
    error_collector_->RecordError(filename_, element_name, &descriptor, location, error);
  } else {
    if (!had_errors_) {
      LOG(ERROR) << "Invalid proto descriptor for file \"" << internal::LoggedText(filename_)
                 << "\":";
    }
    LOG(ERROR) << "  " << internal::LoggedText(element_name) << ": " << error;
  }
  had_errors_ = true;
}

// Leaves had_errors_ alone, so a warning never makes the build fail.
void DescriptorBuilder::AddWarning(std::string_view element_name, const MessageLite& descriptor,
                                   ErrorLocation location, std::string_view error) {
  if (error_collector_ != nullptr) {
    error_collector_->RecordWarning(filename_, element_name, &descriptor, location, error);
  } else {
    LOG(WARNING) << internal::LoggedText(filename_) << " " << internal::LoggedText(element_name)
                 << ": " << error;
  }
}

// Explains the latest failed lookup using possible_undeclared_dependency_ and
// undefine_resolved_name_. LookupSymbolNoPlaceholder resets both when it starts, so this must be
// called before any other lookup through it. When both hints are set, two errors are added for the
// one symbol.
void DescriptorBuilder::AddNotDefinedError(std::string_view element_name,
                                           const MessageLite& descriptor, ErrorLocation location,
                                           std::string_view undefined_symbol) {
  if (possible_undeclared_dependency_ == nullptr && undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location,
             core::StrCat(QuotedInReport(undefined_symbol), " is not defined."));
    return;
  }
  if (possible_undeclared_dependency_ != nullptr) {
    AddError(element_name, descriptor, location,
             core::StrCat(QuotedInReport(possible_undeclared_dependency_name_), " seems to be defined in ",
                          QuotedInReport(possible_undeclared_dependency_->name()),
                          ", which is not imported by ", QuotedInReport(filename_),
                          ".  To use it here, please add the necessary import."));
  }
  if (!undefine_resolved_name_.empty()) {
    AddError(element_name, descriptor, location,
             core::StrCat(QuotedInReport(undefined_symbol), " is resolved to ",
                          QuotedInReport(undefine_resolved_name_),
                          ", which is not defined. The innermost scope is searched first in name "
                          "resolution. Consider using a leading '.'(i.e., \".",
                          undefined_symbol, "\") to start from the outermost scope."));
  }
}

// Spells out the cycle from pending_files_[from_here] back to the file being built. With a, b and
// c pending and c importing a, from_here is 0, the text ends "a -> b -> c -> a" and the error is
// placed on b, the import through which a starts the cycle. A file that imports itself has no next
// entry, so its own name is used.
void DescriptorBuilder::AddRecursiveImportError(const FileDescriptorProto& proto, int from_here) {
  std::string error = "File recursively imports itself: ";
  const std::vector<std::string>& pending = tables_->pending_files_;
  for (size_t i = from_here; i < pending.size(); ++i) core::StrAppend(&error, pending[i], " -> ");
  error += proto.name();
  const std::string& element = static_cast<size_t>(from_here) + 1 < pending.size()
                                   ? pending[from_here + 1]
                                   : proto.name();
  AddError(element, proto, DescriptorPool::ErrorCollector::IMPORT, error);
}

// ---- Names and symbols. ----

const std::string* DescriptorBuilder::AllocateNameStrings(std::string_view scope,
                                                          std::string_view name,
                                                          internal::FlatAllocator& alloc) {
  // At the root the full name equals the name, yet it is stored twice, because planning counts two
  // strings for each named element. With scope "a.b" and name "M" the strings are "M" and "a.b.M".
  if (scope.empty()) return alloc.AllocateStrings(name, name);
  return alloc.AllocateStrings(name, core::StrCat(scope, ".", name));
}

// Registers a symbol twice: by full name in the pool's tables and by parent and short name in this
// file's tables. Returns false when the name is refused. The pool's table goes first, as it is the
// one that sees clashes with other files.
bool DescriptorBuilder::AddSymbol(std::string_view full_name, const void* parent,
                                  std::string_view name, const MessageLite& proto,
                                  Symbol symbol) {
  if (full_name.find('\0') != std::string_view::npos) {
    AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME,
             core::StrCat(QuotedInReport(full_name), " contains null character."));
    return false;
  }
  if (tables_->AddSymbol(full_name, symbol)) {
    if (!file_tables_->AddAliasUnderParent(parent, name, symbol)) {
      // The pool's table accepted the name, so its file's table cannot hold it either.
      if (!had_errors_) {
        LOG(ERROR) << QuotedInReport(full_name)
                   << " not previously defined in symbols_by_name_, but was defined in "
                      "symbols_by_parent_; this shouldn't be possible.";
      }
      return false;
    }
    return true;
  }
  // The insert failed because the name is taken, so the holder is looked up to word the report. A
  // second "pkg.Msg.f" in this file is reported as "f" already defined in "pkg.Msg"; a clash with
  // another file names that file.
  const Symbol existing = tables_->FindSymbol(full_name);
  const FileDescriptor* other_file = existing.GetFile();
  if (other_file == file_) {
    const size_t dot = full_name.rfind('.');
    if (dot == std::string_view::npos) {
      AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME,
               core::StrCat(QuotedInReport(full_name), " is already defined."));
    } else {
      AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME,
               core::StrCat(QuotedInReport(full_name.substr(dot + 1)), " is already defined in ",
                            QuotedInReport(full_name.substr(0, dot)), "."));
    }
  } else {
    AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME,
             core::StrCat(QuotedInReport(full_name), " is already defined in file ",
                          QuotedInReport(other_file == nullptr ? "null" : other_file->name()), "."));
  }
  return false;
}

// Registers a package and then, by recursion, each of its prefixes: "a.b.c", then "a.b", then "a".
// It stops at the first prefix that already exists as a package, since whoever added that one
// added its prefixes as well.
void DescriptorBuilder::AddPackage(const std::string& name, const MessageLite& proto,
                                   FileDescriptor* file) {
  if (name.find('\0') != std::string::npos) {
    AddError(name, proto, DescriptorPool::ErrorCollector::NAME,
             core::StrCat(QuotedInReport(name), " contains null character."));
    return;
  }
  const Symbol existing = tables_->FindSymbol(name);
  if (!existing.IsNull()) {
    if (existing.IsPackage()) return;  // packages may be shared by files
    const FileDescriptor* other_file = existing.GetFile();
    AddError(name, proto, DescriptorPool::ErrorCollector::NAME,
             core::StrCat(QuotedInReport(name),
                          " is already defined (as something other than a package) in file ",
                          QuotedInReport(other_file == nullptr ? "null" : other_file->name()), "."));
    return;
  }
  // Compares addresses, not text. The outermost call passes the file's own package string and
  // registers the file itself as the symbol; recursive calls pass a temporary and take the other
  // branch. Passing a copy from the outermost call would register the whole package as a
  // sub-package.
  if (&name == file->package_) {
    file->symbol_kind_ = kPackageSymbol;
    tables_->AddSymbol(name, Symbol(static_cast<const FileDescriptor*>(file)));
  } else {
    // This storage comes straight from the tables because PlanFileAllocation does not count
    // sub-packages. Only a length and the file are kept: the name is that many leading bytes of
    // the file's package, 3 for "a.b" in "a.b.c".
    auto* sub_package = static_cast<SubPackageSymbol*>(
        tables_->AllocateBytes(static_cast<int>(sizeof(SubPackageSymbol))));
    sub_package->symbol_kind = kSubPackageSymbol;
    sub_package->name_size = static_cast<int32_t>(name.size());
    sub_package->file = file;
    tables_->AddSymbol(name, Symbol(sub_package));
  }
  // Invalid components are reported under the file's whole package, whichever prefix they end.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    ValidateSymbolName(name, file->package(), proto);
  } else {
    // The outer prefixes are handled before this component is checked, so bad components are
    // reported from left to right. For "a..b" the middle component is empty and gives "Missing
    // name."
    AddPackage(name.substr(0, dot), proto, file);
    ValidateSymbolName(std::string_view(name).substr(dot + 1), file->package(), proto);
  }
}

// Reports at most one error per name, at its first bad byte. The full_name argument only says
// which element the error belongs to and is not checked.
void DescriptorBuilder::ValidateSymbolName(std::string_view name, std::string_view full_name,
                                           const MessageLite& proto) {
  if (name.empty()) {
    AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME, "Missing name.");
    return;
  }
  for (char c : name) {
    if (!IsSymbolNameByte(c)) {
      AddError(full_name, proto, DescriptorPool::ErrorCollector::NAME,
               core::StrCat(QuotedInReport(name), " is not a valid identifier."));
      return;
    }
  }
}

// Looks a name up without asking whether this file may see it. On a miss with build_it set, the
// fallback database gets a chance to build the file defining the name, which adds to the same
// tables, hence the second look.
Symbol DescriptorBuilder::FindSymbolNotEnforcingDepsHelper(const DescriptorPool* pool,
                                                           std::string_view name, bool build_it) {
  Symbol result = pool->tables_->FindSymbol(name);
  if (result.IsNull() && build_it && pool->TryFindSymbolInFallbackDatabase(name)) {
    result = pool->tables_->FindSymbol(name);
  }
  return result;
}

// Finds a symbol by full name and applies the import rule: when the pool enforces dependencies, a
// symbol from a file that is neither this one nor in dependencies_ comes back null.
Symbol DescriptorBuilder::FindSymbol(std::string_view name, bool build_it) {
  const Symbol result = FindSymbolNotEnforcingDepsHelper(pool_, name, build_it);
  const FileDescriptor* file = result.GetFile();
  const bool visible = file == file_ || dependencies_.contains(file);
  // A successful lookup is what marks an import as used. Code that needs an import counted has to
  // resolve one of its names through here.
  if (visible) unused_dependency_.erase(file);
  if (result.IsNull() || !pool_->enforce_dependencies_ || visible) return result;
  if (result.IsPackage()) {
    // A package may be spread over several files: visible when this file or an import is in it.
    const auto in_package = [name](const std::string& package) {
      // The byte after the match must be a dot or the end: name "a.b" matches the packages "a.b"
      // and "a.b.c" but not "a.bc". The check is needed because a package symbol refers only to
      // the file that registered it first, which need not be one this file imports.
      return package.size() >= name.size() && package.compare(0, name.size(), name) == 0 &&
             (package.size() == name.size() || package[name.size()] == '.');
    };
    if (in_package(file_->package())) return result;
    for (const FileDescriptor* dependency : dependencies_) {
      if (dependency != nullptr && in_package(dependency->package())) return result;
    }
  }
  // The symbol exists but is out of reach. Its file is remembered so that the error can suggest
  // the missing import.
  possible_undeclared_dependency_ = file;
  possible_undeclared_dependency_name_ = std::string(name);
  return Symbol();
}

// Resolves a name from the inside out, as C++ does. For name "X.Y" used in "a.M.f" it tries
// "a.M.X", then "a.X", and last "X.Y" as it stands. Only the first part is searched for scope by
// scope; once it is found as something that can contain names, the rest must be there too.
Symbol DescriptorBuilder::LookupSymbolNoPlaceholder(std::string_view name,
                                                    std::string_view relative_to,
                                                    ResolveMode mode, bool build_it) {
  possible_undeclared_dependency_ = nullptr;
  undefine_resolved_name_.clear();
  // A leading dot means the name is already complete, so no scope is searched.
  if (!name.empty() && name[0] == '.') return FindSymbol(name.substr(1), build_it);

  const size_t first_dot = name.find('.');
  const std::string_view first_part =
      first_dot == std::string_view::npos ? name : name.substr(0, first_dot);
  std::string scope(relative_to);
  for (;;) {
    const size_t dot = scope.rfind('.');
    if (dot == std::string::npos) return FindSymbol(name, build_it);
    // The last component is dropped before the first try, so relative_to has to be the full name
    // of the element using the name and not of the scope around it.
    scope.erase(dot);
    const size_t old_size = scope.size();
    core::StrAppend(&scope, ".", first_part);
    const Symbol found = FindSymbol(scope, build_it);
    if (!found.IsNull()) {
      if (first_part.size() < name.size()) {
        const SymbolKind kind = found.type();
        const bool aggregate = kind == kMessageSymbol || kind == kEnumSymbol ||
                               kind == kServiceSymbol || found.IsPackage();
        // The search is settled here even if the rest is missing. With package "a.b" present,
        // "b.X" used in "a.M" becomes "a.b.X" and fails, though a root "b.X" may exist;
        // undefine_resolved_name_ keeps that path for the report. A first part that cannot contain
        // names, such as a field, is skipped and the walk goes outwards.
        if (aggregate) {
          scope.append(name.substr(first_part.size()));
          const Symbol result = FindSymbol(scope, build_it);
          if (result.IsNull()) undefine_resolved_name_ = scope;
          return result;
        }
      } else if (mode != LOOKUP_TYPES || found.type() == kMessageSymbol ||
                 found.type() == kEnumSymbol) {
        return found;
      }
    }
    scope.resize(old_size);
  }
}

// ---- Imports. ----

void DescriptorBuilder::RecordPublicDependencies(const FileDescriptor* file) {
  // Adds the file and everything it imports publicly, at any depth; its ordinary imports stay
  // invisible. The insert test ends the recursion when a file is reached by a second path, and
  // null stands for an import that could not be resolved.
  if (file == nullptr || !dependencies_.insert(file).second) return;
  for (int i = 0; i < file->public_dependency_count(); ++i) {
    RecordPublicDependencies(file->public_dependency(i));
  }
}

void DescriptorBuilder::LogUnusedDependency(const FileDescriptorProto& proto,
                                            const FileDescriptor* file) {
  // Types named by legacy method options count as uses of the files that define them.
  for (int s = 0; s < file->service_count(); ++s) {
    const ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodOptions& options = service->method(m)->options();
      // These calls are made for their effect on unused_dependency_; the symbols found are
      // dropped. They must run before the set is tested for being empty.
      if (options.has_legacy_result_type()) FindSymbol(options.legacy_result_type());
      if (options.has_legacy_stream_type()) FindSymbol(options.legacy_stream_type());
    }
  }
  if (unused_dependency_.empty()) return;
  // The map's value picks the severity: true makes an unused import an error, which fails the
  // build, and false leaves it a warning.
  const auto tracked = pool_->unused_import_track_files_.find(proto.name());
  const bool is_error = tracked != pool_->unused_import_track_files_.end() && tracked->second;
  for (const FileDescriptor* unused : unused_dependency_) {
    const std::string error =
        core::StrCat("Import ", unused->name(), " is unused.\n\nTo fix from the vornel3 root:\n\n",
                     kSchemaFormatterTool, " --remove_unused_imports --in_place ",
                     ShellSingleQuoted(proto.name()), "\n");
    if (is_error) {
      AddError(unused->name(), proto, DescriptorPool::ErrorCollector::IMPORT, error);
    } else {
      AddWarning(unused->name(), proto, DescriptorPool::ErrorCollector::IMPORT, error);
    }
  }
}

// Compares by turning the built file back into a proto and matching the serialised bytes. The
// proto2 syntax may be written out or left unset with the same meaning, so it is set on the
// rebuilt copy when the incoming proto has it; otherwise identical schemas would differ.
bool ExistingFileMatchesProto(const FileDescriptor* file, const FileDescriptorProto& proto) {
  FileDescriptorProto existing_proto;
  file->CopyTo(&existing_proto);
  if (file->syntax() == FileDescriptor::SYNTAX_PROTO2 && proto.has_syntax()) {
    existing_proto.set_syntax("proto2");
  }
  return existing_proto.SerializeAsString() == proto.SerializeAsString();
}

// ---- The build. ----

void PlanFileAllocation(const FileDescriptorProto& proto, internal::FlatAllocator& alloc) {
  // Everything is counted before anything is allocated, so a new descriptor array, options message
  // or string in the build needs a matching line here or in the helpers.
  alloc.PlanArray<FileDescriptorTables>(1);
  if (proto.has_options()) alloc.PlanArray<FileOptions>(1);
  if (proto.has_source_code_info()) alloc.PlanArray<SourceCodeInfo>(1);
  alloc.PlanArray<FileDescriptor>(1);
  alloc.PlanArray<ServiceDescriptor>(proto.service_size());
  // Name and package each take a string even when the package is absent, as an empty one is stored
  // then. An edition adds a third.
  alloc.PlanArray<std::string>(2 + (proto.has_edition() ? 1 : 0));
  for (int s = 0; s < proto.service_size(); ++s) {
    const ServiceDescriptorProto& service = proto.service(s);
    alloc.PlanArray<MethodDescriptor>(service.method_size());
    alloc.PlanArray<std::string>(2 + 2 * service.method_size());
    if (service.has_options()) alloc.PlanArray<ServiceOptions>(1);
    for (int m = 0; m < service.method_size(); ++m) {
      if (service.method(m).has_options()) alloc.PlanArray<MethodOptions>(1);
    }
  }
  PlanAllocationSize<DescriptorProto>(proto.message_type(), alloc);
  PlanAllocationSize<EnumDescriptorProto>(proto.enum_type(), alloc);
  PlanAllocationSize<FieldDescriptorProto>(proto.extension(), alloc);
  alloc.PlanArray<int>(proto.public_dependency_size());
  alloc.PlanArray<int>(proto.weak_dependency_size());
  alloc.PlanArray<const FileDescriptor*>(proto.dependency_size());
}

// Building the same schema twice returns the first descriptor. A different schema under a known
// name goes on, and BuildFileImpl refuses it when it adds the file to the tables.
const FileDescriptor* DescriptorBuilder::BuildFile(const FileDescriptorProto& proto) {
  filename_ = proto.name();
  const FileDescriptor* existing = tables_->FindFile(filename_);
  if (existing != nullptr && ExistingFileMatchesProto(existing, proto)) return existing;

  // A name already on the pending list is waiting for its imports, one of which led back here, so
  // the imports form a cycle. Stopping here also ends what would otherwise be endless recursion.
  const std::vector<std::string>& pending = tables_->pending_files_;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == proto.name()) {
      AddRecursiveImportError(proto, static_cast<int>(i));
      return nullptr;
    }
  }
  if (proto.package().size() >= kMaxPackageNameSize) {
    AddError(proto.package(), proto, DescriptorPool::ErrorCollector::NAME,
             "Package name is too long");
    return nullptr;
  }
  // Imports are built before the checkpoint below, so if this file fails, the rollback takes away
  // its own entries and leaves its imports in the pool. The pending entry must surround the loop
  // for the cycle check above to work in the nested builds.
  if (!pool_->lazily_build_dependencies_ && pool_->fallback_database_ != nullptr) {
    tables_->pending_files_.push_back(proto.name());
    for (int i = 0; i < proto.dependency_size(); ++i) {
      if (tables_->FindFile(proto.dependency(i)) == nullptr) {
        // The result is ignored: an import that is still missing is reported by the import loop in
        // BuildFileImpl.
        pool_->TryFindFileInFallbackDatabase(proto.dependency(i));
      }
    }
    tables_->pending_files_.pop_back();
  }

  tables_->AddCheckpoint();
  auto alloc = std::make_unique<internal::FlatAllocator>();
  PlanFileAllocation(proto, *alloc);
  alloc->FinalizePlanning(tables_);

  FileDescriptor* result = const_cast<FileDescriptor*>(BuildFileImpl(proto, *alloc));
  if (result == nullptr) {
    // Removes the names and files added since the checkpoint, so no table keeps pointing at a
    // half-built descriptor.
    tables_->RollbackToLastCheckpoint();
    return nullptr;
  }
  tables_->ClearLastCheckpoint();
  result->finished_building_ = true;
  // Checked only on success, since a failed build may stop early and leave planned storage unused.
  alloc->ExpectConsumed();
  return result;
}

const FileDescriptor* DescriptorBuilder::BuildFileImpl(const FileDescriptorProto& proto,
                                                       internal::FlatAllocator& alloc) {
  using Location = DescriptorPool::ErrorCollector;
  const bool lazy = pool_->lazily_build_dependencies_;
  FileDescriptor* result = alloc.AllocateArray<FileDescriptor>(1);
  // Zeroing gives counts of 0 and null pointers to whatever is not filled in yet, should the file
  // be looked at before the build is done.
  std::memset(static_cast<void*>(result), 0, sizeof(*result));
  result->symbol_kind_ = kPackageSymbol;
  // Set early because symbol lookups and duplicate reports compare other files with file_.
  file_ = result;
  result->is_placeholder_ = false;
  result->finished_building_ = false;

  SourceCodeInfo* located_info = nullptr;  // the file's own copy, when the schema has one
  if (proto.has_source_code_info()) {
    // A private copy is needed because the option interpreter updates the locations in it at the
    // end of the build.
    located_info = alloc.AllocateArray<SourceCodeInfo>(1);
    located_info->CopyFrom(proto.source_code_info());
    result->source_code_info_ = located_info;
  } else {
    result->source_code_info_ = &SourceCodeInfo::default_instance();
  }
  file_tables_ = alloc.AllocateArray<FileDescriptorTables>(1);
  result->tables_ = file_tables_;

  if (!proto.has_name()) {
    AddError("", proto, Location::OTHER, "Missing field: FileDescriptorProto.name.");
  }
  const std::string& syntax = proto.syntax();
  if (syntax.empty() || syntax == "proto2") {
    result->syntax_ = FileDescriptor::SYNTAX_PROTO2;
  } else if (syntax == "proto3") {
    result->syntax_ = FileDescriptor::SYNTAX_PROTO3;
  } else if (syntax == "editions") {
    result->syntax_ = FileDescriptor::SYNTAX_EDITIONS;
  } else {
    result->syntax_ = FileDescriptor::SYNTAX_UNKNOWN;
    AddError(proto.name(), proto, Location::OTHER, core::StrCat("Unrecognized syntax: ", syntax));
  }
  result->edition_ = proto.has_edition() ? alloc.AllocateStrings(proto.edition()) : nullptr;
  result->name_ = alloc.AllocateStrings(proto.name());
  result->package_ = proto.has_package() ? alloc.AllocateStrings(proto.package())
                                         : alloc.AllocateStrings(std::string_view());
  result->pool_ = pool_;

  if (result->name().find('\0') != std::string::npos) {
    AddError(result->name(), proto, Location::NAME,
             core::StrCat(QuotedInReport(result->name()), " contains null character."));
    return nullptr;
  }
  // The file enters the tables before its imports are read, so an import of its own name finds
  // this very descriptor in the loop below.
  if (!tables_->AddFile(result)) {
    AddError(proto.name(), proto, Location::OTHER, "A file with this name is already in the pool.");
    return nullptr;
  }
  if (!result->package().empty()) {
    // AddPackage recurses once per component, so this limit bounds its depth. 100 dots, or 101
    // components, still pass.
    if (std::count(result->package().begin(), result->package().end(), '.') > kMaxPackageDepth) {
      AddError(result->package(), proto, Location::NAME, "Exceeds Maximum Package Depth");
      return nullptr;
    }
    AddPackage(result->package(), proto, result);
  }

  // Imports.
  result->dependency_count_ = proto.dependency_size();
  result->dependencies_ = alloc.AllocateArray<const FileDescriptor*>(proto.dependency_size());
  result->dependencies_once_ = nullptr;
  unused_dependency_.clear();
  core::flat_hash_set<int> weak_deps;
  for (int i = 0; i < proto.weak_dependency_size(); ++i) weak_deps.insert(proto.weak_dependency(i));
  const auto tracked = pool_->unused_import_track_files_.find(proto.name());
  const bool track_unused = tracked != pool_->unused_import_track_files_.end();
  core::flat_hash_set<std::string> seen_dependencies;
  bool need_lazy_deps = false;
  for (int i = 0; i < proto.dependency_size(); ++i) {
    const std::string& name = proto.dependency(i);
    if (!seen_dependencies.insert(name).second) {
      AddError(name, proto, Location::IMPORT,
               core::StrCat("Import ", QuotedInReport(name), " was listed twice."));
    }
    const FileDescriptor* dependency = tables_->FindFile(name);
    // The file imports itself. The descriptor is only partly filled in, so the build ends before
    // it is used as a dependency.
    if (dependency != nullptr && dependency == result) return nullptr;
    if (dependency != nullptr) {
      // An import that has public imports of its own is never tracked as unused, as it may be
      // there for what it passes on.
      if (pool_->enforce_dependencies_ && track_unused &&
          dependency->public_dependency_count() == 0) {
        unused_dependency_.insert(dependency);
      }
    } else if (lazy) {
      // Stays null in dependencies_ for now; the name is stored after the loop so that the import
      // can be resolved later.
      need_lazy_deps = true;
    } else if (pool_->allow_unknown_ || (!pool_->enforce_weak_ && weak_deps.contains(i))) {
      // A placeholder stands in when the pool tolerates unknown files, or for a weak import when
      // weak ones are not enforced. It gets its own allocator because the main plan was fixed
      // without knowing which imports would be missing.
      internal::FlatAllocator placeholder_alloc;
      placeholder_alloc.PlanArray<FileDescriptor>(1);
      placeholder_alloc.PlanArray<std::string>(1);
      placeholder_alloc.FinalizePlanning(tables_);
      dependency = pool_->NewPlaceholderFileWithMutexHeld(name, placeholder_alloc);
    } else {
      AddError(name, proto, Location::IMPORT,
               core::StrCat("Import ", QuotedInReport(name),
                            pool_->fallback_database_ != nullptr ? " was not found or had errors."
                                                                 : " has not been loaded."));
    }
    result->dependencies_[i] = dependency;
  }
  if (lazy && need_lazy_deps) {
    // A once-flag followed by one NUL-terminated name per import: empty for one resolved now.
    size_t size = sizeof(core::once_flag);
    for (int i = 0; i < proto.dependency_size(); ++i) {
      size += (result->dependencies_[i] == nullptr ? proto.dependency(i).size() : 0) + 1;
    }
    // The block belongs to the tables, not to the flat allocation, because its size depends on
    // which imports were found.
    char* block = static_cast<char*>(tables_->AllocateBytes(static_cast<int>(size)));
    auto* once = new (block) core::once_flag();
    char* names = block + sizeof(core::once_flag);
    for (int i = 0; i < proto.dependency_size(); ++i) {
      if (result->dependencies_[i] == nullptr) {
        const std::string& name = proto.dependency(i);
        std::memcpy(names, name.data(), name.size());
        names += name.size();
      }
      *names++ = '\0';
    }
    result->dependencies_once_ = once;
  }

  int32_t* public_dependencies = alloc.AllocateArray<int32_t>(proto.public_dependency_size());
  int public_count = 0;
  for (int i = 0; i < proto.public_dependency_size(); ++i) {
    const int index = proto.public_dependency(i);
    // A bad index is reported and skipped, so the stored list stays compact and holds only valid
    // positions in dependencies_. The weak list below works the same way.
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, Location::OTHER, "Invalid public dependency index.");
      continue;
    }
    public_dependencies[public_count++] = index;
    // An import that is re-exported counts as used, whether or not this file names anything in it.
    if (!lazy) unused_dependency_.erase(result->dependencies_[index]);
  }
  result->public_dependencies_ = public_dependencies;
  result->public_dependency_count_ = public_count;

  // Fills the set FindSymbol checks for visibility, so it must be done before any name is
  // resolved. Direct imports all count, public or not; beyond them only public ones do.
  dependencies_.clear();
  if (!lazy) {
    for (int i = 0; i < result->dependency_count(); ++i) {
      RecordPublicDependencies(result->dependencies_[i]);
    }
  }

  int32_t* weak_dependencies = alloc.AllocateArray<int32_t>(proto.weak_dependency_size());
  int weak_count = 0;
  for (int i = 0; i < proto.weak_dependency_size(); ++i) {
    const int index = proto.weak_dependency(i);
    if (index < 0 || index >= proto.dependency_size()) {
      AddError(proto.name(), proto, Location::OTHER, "Invalid weak dependency index.");
      continue;
    }
    weak_dependencies[weak_count++] = index;
  }
  result->weak_dependencies_ = weak_dependencies;
  result->weak_dependency_count_ = weak_count;

  result->message_type_count_ = proto.message_type_size();
  result->message_types_ = alloc.AllocateArray<Descriptor>(proto.message_type_size());
  for (int i = 0; i < proto.message_type_size(); ++i) {
    BuildMessage(proto.message_type(i), nullptr, result->message_types_ + i, alloc);
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ = alloc.AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), nullptr, result->enum_types_ + i, alloc);
  }
  result->service_count_ = proto.service_size();
  result->services_ = alloc.AllocateArray<ServiceDescriptor>(proto.service_size());
  for (int i = 0; i < proto.service_size(); ++i) {
    BuildService(proto.service(i), result, result->services_ + i, alloc);
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ = alloc.AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), nullptr, result->extensions_ + i, true, alloc);
  }

  result->options_ = nullptr;
  if (proto.has_options()) AllocateOptions(proto.options(), result, alloc);
  // Comes after all messages, enums, services and extensions have been built, so that a reference
  // can be resolved whatever the order of declarations in the file.
  CrossLinkFile(result, proto);
  if (!message_hints_.empty()) SuggestFieldNumbers(result, proto);

  if (!had_errors_ && !options_to_interpret_.empty()) {
    if (lazy) {
      // Interpreting would resolve lazily built types under this build's own lock. Schemas of
      // such pools come with their options interpreted by the schema compiler.
      const OptionsToInterpret& first = options_to_interpret_.front();
      AddError(first.element_name, *first.original_options, Location::OTHER,
               "Uninterpreted options cannot be resolved in a pool that builds its dependencies "
               "lazily.");
    } else {
      // Custom options are looked up as symbols, so this waits until the file is linked, and is
      // skipped after an error, when the links may be incomplete.
      OptionInterpreter interpreter(this);
      for (OptionsToInterpret& entry : options_to_interpret_) interpreter.InterpretOptions(&entry);
      if (located_info != nullptr) interpreter.UpdateSourceCodeInfo(located_info);
    }
  }
  options_to_interpret_.clear();

  // A lazily building pool trusts its schemas; the map-conflict pass only explains a failure.
  if (!had_errors_ && !lazy) ValidateFileOptions(result, proto);
  if (had_errors_) {
    for (int i = 0; i < result->message_type_count(); ++i) {
      // The proto and descriptor lists share indexes, because message i was built from entry i
      // above.
      DetectMapConflicts(result->message_type(i), proto.message_type(i));
    }
  }

  if (result->weak_dependency_count() > 0 && result->options().cc_api_version() == 2) {
    // The lookup comes first in the condition, so it runs for lazy pools too. Finding the symbol
    // also marks the import defining it as used, which is why this precedes the unused-import
    // report.
    if (FindSymbol("msg.Empty").IsNull() && !lazy) {
      AddError("weak", proto, Location::IMPORT,
               "To use weak fields in proto2 C++ API, an explicit dependency to "
               "net/msg/proto/empty.proto must be added.");
    }
  }
  if (!had_errors_ && !unused_dependency_.empty() && !lazy) LogUnusedDependency(proto, result);
  // had_errors_ is read again because the unused-import report just above may have added an error.
  return had_errors_ ? nullptr : result;
}

}  // namespace msg
