// The first pass over a file's messages, fields, enums and services, the cross-linking pass that
// resolves the names they refer to, and the copying of their options into the file's block.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/ascii.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/enum_value_name_key.h"
#include "msg/internal/name_allowlist.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/strtod.h"
#include "msg/io/tokenizer.h"
#include "msg/wire_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

using Loc = DescriptorPool::ErrorCollector;

// The highest field number: 2^29 - 1, as a 32-bit tag keeps its low 3 bits for the wire type and
// leaves 29 for the number (the `tag >> 3` in AllocateOptionsImpl takes it back out).
// BuildFieldOrExtension holds ordinary fields to this limit. Extensions are checked against the
// ranges of the message they extend instead, in CrossLinkField.
constexpr int kMaxFieldNumber = 536870911;
// The descriptor schema's own file, whose options messages carry built-in declarations.
constexpr std::string_view kDescriptorSchemaFile = "net/msg/proto/descriptor.proto";

std::string QuotedElementName(std::string_view text) { return core::StrCat("\"", text, "\""); }

// Takes a 64-bit value so that a caller can add or subtract two ints before clamping without
// overflow. The lower bound is 0, not 1, because the result also serves as a count of numbers.
int ClampToFieldNumberRange(int64_t x) {
  return static_cast<int>(std::clamp<int64_t>(x, 0, kMaxFieldNumber));
}

// The cast keeps bytes above 127 from turning negative where char is signed.
char ElementAsciiLower(char c) { return core::ascii_tolower(static_cast<unsigned char>(c)); }

// Whether a message marked as a map entry holds a scalar key (field 1, "key") and a value (field
// 2, "value"), both optional, and nothing else.
bool HasMapEntryShape(const DescriptorProto& proto) {
  // The count of two also guards the field(0) and field(1) reads that follow.
  if (proto.field_size() != 2 || proto.oneof_decl_size() != 0 || proto.extension_size() != 0 ||
      proto.extension_range_size() != 0 || proto.nested_type_size() != 0 ||
      proto.enum_type_size() != 0) {
    return false;
  }
  const FieldDescriptorProto& key = proto.field(0);
  const FieldDescriptorProto& value = proto.field(1);
  // Order counts as well as names and numbers: an entry that lists `value` ahead of `key` is
  // refused. A key with a type_name would be a message or an enum, neither of which is a scalar
  // key.
  if (key.name() != "key" || key.number() != 1 || value.name() != "value" ||
      value.number() != 2 || key.label() != FieldDescriptorProto_LABEL_OPTIONAL ||
      value.label() != FieldDescriptorProto_LABEL_OPTIONAL || key.has_type_name()) {
    return false;
  }
  // What reaches the default branch is the integer kinds, bool and string. A key with no type set
  // is refused too.
  switch (key.type()) {
    case FieldDescriptorProto_TYPE_DOUBLE:
    case FieldDescriptorProto_TYPE_FLOAT:
    case FieldDescriptorProto_TYPE_GROUP:
    case FieldDescriptorProto_TYPE_MESSAGE:
    case FieldDescriptorProto_TYPE_BYTES:
    case FieldDescriptorProto_TYPE_ENUM:
      return false;
    default:
      return key.has_type();
  }
}

// Whether a placeholder type can stand for `name` when a lazily built pool resolves it: bytes of
// names and dots, no empty part but a leading dot.
bool IsPlaceholderName(std::string_view name) {
  // Refuses "." and "a.B." at once; ".a.B" goes on to the loop and passes.
  if (name.empty() || name.back() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool name_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.';
    // "a..B" fails at i = 2, where the dot follows another dot. The `i > 0` test keeps the
    // look-back inside the string when the name opens with a dot.
    if (!name_byte || (c == '.' && i > 0 && name[i - 1] == '.')) return false;
  }
  return true;
}

// Both BuildFieldOrExtension, which stores the JSON name, and CheckFieldJsonNameUniqueness, which
// compares them, go through this helper, so the two agree on what a field's default JSON name is.
std::string DefaultJsonName(std::string_view name) {
  return internal::CamelCaseForNames(name, false);
}

// The scope of an element: its parent's full name, or the file's package at file level.
std::string_view ElementScope(const Descriptor* parent, const FileDescriptor* file) {
  // The view points into the parent's or the file's own string and lasts no longer than that. It
  // is empty for a file-level element of a file without a package, and a caller that joins names
  // must then leave out the dot.
  return parent != nullptr ? std::string_view(parent->full_name())
                           : std::string_view(file->package());
}

// The source-location path of a message: [4, i] at file level, the parent's path + [3, i] below.
std::vector<int> MessageLocationPath(const Descriptor* message) {
  // Indexes come from pointer subtraction, so the message must already sit in its final array,
  // with that array hung on its parent or file and its file_ and containing_type_ set.
  // BuildMessage keeps that order. The second nested message of a file's first message gives [4,
  // 0, 3, 1].
  std::vector<int> path;
  const Descriptor* parent = message->containing_type();
  if (parent == nullptr) {
    path = {4, static_cast<int>(message - message->file()->message_type(0))};
  } else {
    path = MessageLocationPath(parent);
    path.push_back(3);
    path.push_back(static_cast<int>(message - parent->nested_type(0)));
  }
  return path;
}

// The full text of a numeric default, parsed as `kind`; false when the text is empty, has bytes
// left over or names a number outside the kind.
template <typename T>
bool ParseIntegerDefault(const std::string& text, T* out) {
  // strtoll would stop at the terminator of an empty text straight away, and the last check would
  // then take that for a complete parse of 0.
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll and strtoull report overflow through errno and do not reset it, so an ERANGE left by
  // some earlier call would turn down a good number.
  errno = 0;
  if constexpr (std::is_signed_v<T>) {
    // Base 0 reads the C prefixes: "0x1F" is 31 and "017" is 15. The value is read at full width
    // and then held to T, so "2147483648" parses but is refused for int32.
    const long long value = std::strtoll(begin, &end, 0);
    if (errno == ERANGE || value < std::numeric_limits<T>::min() ||
        value > std::numeric_limits<T>::max()) {
      return false;
    }
    *out = static_cast<T>(value);
  } else {
    // strtoull skips white space and then accepts a minus sign, so the sign has to be looked for
    // past the same bytes. Otherwise " -1" would come back as 18446744073709551615 and pass for a
    // uint64.
    const char* first = begin;
    while (*first == ' ' || (*first >= '\t' && *first <= '\r')) ++first;
    if (*first == '-') return false;  // would wrap round to a huge value
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (errno == ERANGE || value > std::numeric_limits<T>::max()) return false;
    *out = static_cast<T>(value);
  }
  // "12ab" stops at 'a' and fails here, although *out already holds 12. A caller has to go by the
  // result, not by what *out contains.
  return *end == '\0';
}

// The three words are matched exactly, case included. Other text goes to a parser that ignores the
// process locale, so the decimal point is a dot wherever the program runs.
bool ParseFloatingDefault(const std::string& text, double* out) {
  if (text == "inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Without this test an empty text would end at its own terminator and count as a parsed number.
  if (text.empty()) return false;
  char* end = nullptr;
  *out = io::NoLocaleStrtod(text.c_str(), &end);
  return *end == '\0';
}

}  // namespace

// ---- Number hints. ----

void DescriptorBuilder::MessageHints::RequestHintOnFieldNumbers(const MessageLite& reason,
                                                               ErrorLocation location,
                                                               int range_start, int range_end) {
  // Both ends are clamped before the subtraction and the difference once more after it. A range of
  // -5 to 3 becomes 0 to 3 and asks for 3 numbers; one that ends before it starts asks for 0.
  const int range = ClampToFieldNumberRange(static_cast<int64_t>(ClampToFieldNumberRange(range_end)) -
                                            ClampToFieldNumberRange(range_start));
  // Requests add up over a message and stop at kMaxFieldNumber instead of overflowing.
  // SuggestFieldNumbers lists at most three numbers however large the sum gets.
  fields_to_suggest =
      ClampToFieldNumberRange(static_cast<int64_t>(fields_to_suggest) + range);
  // The first request fixes where the suggestion is reported. Its address is kept, so the proto
  // element passed as the reason has to live until SuggestFieldNumbers has run.
  if (first_reason == nullptr) {
    first_reason = &reason;
    first_reason_location = location;
  }
}

// Only records the wish, keyed by message. Nothing is reported here: SuggestFieldNumbers reads the
// hints later, when the message's fields and ranges are in place.
void DescriptorBuilder::RequestHint(const Descriptor* message, const MessageLite& reason,
                                    int start, int end) {
  message_hints_[message].RequestHintOnFieldNumbers(reason, Loc::NUMBER, start, end);
}

// ---- Options. ----

// The uninterpreted options of `Options`, for the interpreter, which sees only its base class.
template <typename Options>
constexpr DescriptorBuilder::UninterpretedOptionsAccess kUninterpretedOptionsAccessOf = {
    [](const MessageLite& options) {
      // The casts hold because AllocateOptionsImpl stores this table next to options of the very
      // same type. Paired with another options type, they would read the wrong class.
      return static_cast<const Options&>(options).uninterpreted_option_size();
    },
    [](const MessageLite& options, int index) -> const UninterpretedOption& {
      return static_cast<const Options&>(options).uninterpreted_option(index);
    },
    [](MessageLite* options) { static_cast<Options*>(options)->clear_uninterpreted_option(); },
    [](MessageLite* options) { return static_cast<Options*>(options)->add_uninterpreted_option(); },
    [](const MessageLite& options) -> const std::string& {
      return static_cast<const Options&>(options).unknown_fields();
    },
};

// Copies an element's options into the file's block, hangs the copy on the descriptor, queues it
// if it still has uninterpreted options, and then scans the copy's unknown fields to see which
// imports they use. `option_type_name` is the full name under which the options message itself is
// looked up in the tables.
template <typename Options, typename Element>
void DescriptorBuilder::AllocateOptionsImpl(std::string_view name_scope,
                                            std::string_view element_name,
                                            const Options& orig_options, Element* descriptor,
                                            const std::vector<int>& options_path,
                                            std::string_view option_type_name,
                                            internal::FlatAllocator& alloc) {
  // Taken ahead of the check below, so an element with incomplete options uses the same share of
  // the block as one whose options are good.
  Options* options = alloc.AllocateArray<Options>(1);
  // After this error the descriptor's options pointer is still the null its Build method put
  // there, and the cross-linking pass deals with that as it does for an element without options.
  if (!orig_options.IsInitialized()) {
    AddError(core::StrCat(name_scope, ".", element_name), orig_options, Loc::OPTION_NAME,
             "Uninterpreted option is missing name or value.");
    return;
  }
  // The round trip through the encoded form gives a copy that shares no storage with the proto, so
  // the descriptor does not depend on the proto for its options.
  options->ParseFromString(orig_options.SerializeAsString());
  // ExtensionRange is a plain struct with a member called `options`, while the descriptor classes
  // call theirs `options_`. `if constexpr` keeps the branch that would not compile from being
  // instantiated.
  if constexpr (std::is_same_v<Element, Descriptor::ExtensionRange>) {
    descriptor->options = options;
  } else {
    descriptor->options_ = options;
  }
  if (options->uninterpreted_option_size() > 0) {
    // The queue entry holds the addresses of the original and of the copy, so both have to stay
    // where they are until the options are interpreted. The two names are turned into strings
    // because the views passed in may point at temporaries, as the "dummy" scope of the file
    // options does.
    options_to_interpret_.push_back(OptionsToInterpret{
        std::string(name_scope), std::string(element_name), options_path, &orig_options, options,
        &kUninterpretedOptionsAccessOf<Options>});
  }
  // Custom options given in encoded form stay unknown fields of the copy; the files that define
  // them are used imports.
  const std::string& unknown = options->unknown_fields();
  if (unknown.empty()) return;
  // Extensions are looked up by the descriptor of the options message they extend. When the tables
  // do not know that message there is nothing to search, and the scan is left out.
  const Descriptor* options_type = tables_->FindSymbol(option_type_name).descriptor();
  if (options_type == nullptr) return;
  // The lookup in the loop takes no lock of its own, so the pool's mutex must be held by now. A
  // pool without a mutex has nothing to assert.
  if (pool_->mutex_ != nullptr) pool_->mutex_->AssertHeld();
  io::CodedInputStream input(reinterpret_cast<const uint8_t*>(unknown.data()),
                             static_cast<int>(unknown.size()));
  // ReadTag returns 0 at the end of the input, which ends the loop. The number sits above the 3
  // wire-type bits: tag 400002 is field 50000 with wire type 2.
  for (uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
    const FieldDescriptor* extension =
        pool_->InternalFindExtensionByNumberNoLock(options_type, static_cast<int>(tag >> 3));
    // An import whose sole use is to define a custom option would otherwise stay listed as unused.
    if (extension != nullptr) unused_dependency_.erase(extension->file());
    // Bytes that cannot be skipped end the scan without an error; what was marked as used up to
    // that point stays so.
    if (!internal::WireFormat::SkipField(&input, tag, nullptr)) break;
  }
}

// A file has no full name of its own, so a made-up name inside its package serves as the scope:
// for package "a.b" that is "a.b.dummy", on the same level as an element declared in the file. The
// path {8} is the field of the file's proto that holds its options.
void DescriptorBuilder::AllocateOptions(const FileOptions& orig_options,
                                        FileDescriptor* descriptor,
                                        internal::FlatAllocator& alloc) {
  AllocateOptionsImpl(core::StrCat(descriptor->package(), ".dummy"), descriptor->name(),
                      orig_options, descriptor, {8}, "msg.FileOptions", alloc);
}

namespace {

// The options of an element named by its full name, reported and resolved under that name.
template <typename Options, typename Element>
void AllocateElementOptions(DescriptorBuilder* builder, const Options& orig_options,
                            Element* descriptor, std::vector<int> path, int options_field,
                            std::string_view type_name, internal::FlatAllocator& alloc) {
  // `path` is a copy, so the caller's path is left alone. For a file's first message, [4, 0]
  // becomes [4, 0, 7].
  path.push_back(options_field);
  builder->AllocateOptionsImpl(descriptor->full_name(), descriptor->full_name(), orig_options,
                               descriptor, path, type_name, alloc);
}

}  // namespace

// ---- Messages. ----

void DescriptorBuilder::BuildMessage(const DescriptorProto& proto, const Descriptor* parent,
                                     Descriptor* result, internal::FlatAllocator& alloc) {
  // Members that are not assigned below must read as zero, and the return at the recursion limit
  // relies on it: it leaves before the reserved names are filled in, with their count still 0.
  new (result) Descriptor();  // zeroed, with its symbol kind
  result->all_names_ = AllocateNameStrings(ElementScope(parent, file_), proto.name(), alloc);
  const std::string& full_name = result->full_name();
  ValidateSymbolName(proto.name(), full_name, proto);

  // These links come before any child is built. The children take their scope from this message,
  // and MessageLocationPath climbs through containing_type_ and file_.
  result->file_ = file_;
  result->containing_type_ = parent;
  result->options_ = nullptr;
  // The shift leaves the low three bits clear for flags, so the type code has the upper five bits
  // of the byte and must stay below 32.
  result->flags_ = static_cast<uint8_t>(tables_->WellKnownTypeCode(full_name) << 3);

  // Counts how many leading fields are numbered 1, 2, 3 and so on without a gap: numbers 1, 2, 3,
  // 7 give 3. A field numbered within that run can be reached by position, as
  // AddFieldNumberUsedError does. The count stops at 65535, the most the 16-bit member holds.
  int sequential = 0;
  while (sequential < proto.field_size() && sequential < 65535 &&
         proto.field(sequential).number() == sequential + 1) {
    ++sequential;
  }
  result->sequential_field_limit_ = static_cast<uint16_t>(sequential);

  // Oneofs are built ahead of the fields because a field with a oneof_index stores the address of
  // its oneof. Their own field lists stay empty until CrossLinkMessage.
  result->oneof_decl_count_ = proto.oneof_decl_size();
  result->oneof_decls_ = alloc.AllocateArray<OneofDescriptor>(proto.oneof_decl_size());
  for (int i = 0; i < proto.oneof_decl_size(); ++i) {
    BuildOneof(proto.oneof_decl(i), result, result->oneof_decls_ + i, alloc);
  }
  result->field_count_ = proto.field_size();
  result->fields_ = alloc.AllocateArray<FieldDescriptor>(proto.field_size());
  for (int i = 0; i < proto.field_size(); ++i) {
    BuildFieldOrExtension(proto.field(i), result, result->fields_ + i, false, alloc);
  }
  result->enum_type_count_ = proto.enum_type_size();
  result->enum_types_ = alloc.AllocateArray<EnumDescriptor>(proto.enum_type_size());
  for (int i = 0; i < proto.enum_type_size(); ++i) {
    BuildEnum(proto.enum_type(i), result, result->enum_types_ + i, alloc);
  }
  // The array is stored on the message before its elements are filled in, since
  // BuildExtensionRange finds its index by subtracting parent->extension_ranges_. The same holds
  // for the fields, oneofs, enums and nested messages.
  result->extension_range_count_ = proto.extension_range_size();
  result->extension_ranges_ =
      alloc.AllocateArray<Descriptor::ExtensionRange>(proto.extension_range_size());
  for (int i = 0; i < proto.extension_range_size(); ++i) {
    BuildExtensionRange(proto.extension_range(i), result, result->extension_ranges_ + i, alloc);
  }
  result->extension_count_ = proto.extension_size();
  result->extensions_ = alloc.AllocateArray<FieldDescriptor>(proto.extension_size());
  for (int i = 0; i < proto.extension_size(); ++i) {
    BuildFieldOrExtension(proto.extension(i), result, result->extensions_ + i, true, alloc);
  }
  result->reserved_range_count_ = proto.reserved_range_size();
  result->reserved_ranges_ =
      alloc.AllocateArray<Descriptor::ReservedRange>(proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const DescriptorProto_ReservedRange& range = proto.reserved_range(i);
    result->reserved_ranges_[i] = {range.start(), range.end()};
    // Alongside the error this asks for replacement numbers. For a range of -3 to 5 the hint
    // counts 5, as the start is clamped to 0.
    if (range.start() <= 0) {
      RequestHint(result, range, range.start(), range.end());
      AddError(full_name, range, Loc::NUMBER, "Reserved numbers must be positive integers.");
    }
    // The end is exclusive: a range that holds no number is refused (its last number, end - 1,
    // would not be a number at all for the smallest end).
    if (range.end() <= range.start()) {
      AddError(full_name, range, Loc::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
  }

  // The test reads the old value and then lowers it, so both ways out of the method have to add
  // the one back. At the limit the message keeps its fields, enums and ranges, but its nested
  // messages are dropped, and the return skips its reserved names, options and symbol as well as
  // the checks further down.
  if (recursion_depth_-- <= 1) {
    AddError(full_name, proto, Loc::OTHER, "Reached maximum recursion limit for nested messages.");
    result->nested_types_ = nullptr;
    result->nested_type_count_ = 0;
    ++recursion_depth_;
    return;
  }
  result->nested_type_count_ = proto.nested_type_size();
  result->nested_types_ = alloc.AllocateArray<Descriptor>(proto.nested_type_size());
  for (int i = 0; i < proto.nested_type_size(); ++i) {
    BuildMessage(proto.nested_type(i), result, result->nested_types_ + i, alloc);
  }

  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ = alloc.AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] = alloc.AllocateStrings(proto.reserved_name(i));
  }

  if (proto.has_options()) {
    AllocateElementOptions(this, proto.options(), result, MessageLocationPath(result), 7,
                           "msg.MessageOptions", alloc);
  }
  AddSymbol(full_name, parent != nullptr ? static_cast<const void*>(parent) : file_, proto.name(),
            proto, Symbol(static_cast<const Descriptor*>(result)));
  // A lazily building pool skips validation, but the runtime reads a map's entry type as a key
  // and a value, the key a scalar: an entry type of any other shape is refused here.
  if (pool_->lazily_build_dependencies_ && proto.options().map_entry() &&
      !HasMapEntryShape(proto)) {
    AddError(full_name, proto, Loc::NAME,
             "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead.");
  }

  // Two half-open ranges overlap when each ends after the other starts. Ranges [2, 5) and [5, 9)
  // do not, since 5 > 5 is false; [2, 6) and [5, 9) do, and the message prints them as "5 to 8"
  // and "2 to 5". With j starting after i, a pair is looked at once.
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const Descriptor::ReservedRange& range1 = result->reserved_ranges_[i];
    for (int j = i + 1; j < proto.reserved_range_size(); ++j) {
      const Descriptor::ReservedRange& range2 = result->reserved_ranges_[j];
      if (range1.end > range2.start && range2.end > range1.start) {
        AddError(full_name, proto.reserved_range(i), Loc::NUMBER,
                 core::StrCat("Reserved range ", range2.start, " to ", range2.end - 1,
                              " overlaps with already-defined range ", range1.start, " to ",
                              range1.end - 1, "."));
      }
    }
  }
  // Serves two checks: a failed insert shows a name reserved twice, and the finished set is then
  // used to test the field names below.
  core::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    const std::string& name = proto.reserved_name(i);
    if (!reserved_names.insert(name).second) {
      AddError(name, proto, Loc::NAME,
               core::StrCat("Field name \"", name, "\" is reserved multiple times."));
    }
  }
  // Compares each field with the extension ranges, the reserved ranges and the reserved names. A
  // field can break more than one rule and then gets an error for each.
  for (int i = 0; i < result->field_count(); ++i) {
    const FieldDescriptor* field = result->field(i);
    for (int j = 0; j < result->extension_range_count(); ++j) {
      const Descriptor::ExtensionRange* range = result->extension_range(j);
      if (range->start <= field->number() && field->number() < range->end) {
        // Also asks for free numbers, because the way out is usually to renumber the field.
        RequestHint(result, proto.extension_range(j));
        AddError(field->full_name(), proto.extension_range(j), Loc::NUMBER,
                 core::StrCat("Extension range ", range->start, " to ", range->end - 1,
                              " includes field \"", field->name(), "\" (", field->number(),
                              ")."));
      }
    }
    for (int j = 0; j < result->reserved_range_count(); ++j) {
      const Descriptor::ReservedRange* range = result->reserved_range(j);
      if (range->start <= field->number() && field->number() < range->end) {
        RequestHint(result, proto.reserved_range(j));
        AddError(field->full_name(), proto.reserved_range(j), Loc::NUMBER,
                 core::StrCat("Field \"", field->name(), "\" uses reserved number ",
                              field->number(), "."));
      }
    }
    if (reserved_names.contains(field->name())) {
      AddError(field->full_name(), proto.field(i), Loc::NAME,
               core::StrCat("Field name \"", field->name(), "\" is reserved."));
    }
  }
  // An extension range must keep clear of the reserved ranges and of the extension ranges after
  // it. Of two that clash, the later one is named as the newcomer and the earlier one as already
  // defined.
  for (int i = 0; i < result->extension_range_count(); ++i) {
    const Descriptor::ExtensionRange* range1 = result->extension_range(i);
    for (int j = 0; j < result->reserved_range_count(); ++j) {
      const Descriptor::ReservedRange* range2 = result->reserved_range(j);
      if (range1->end > range2->start && range2->end > range1->start) {
        AddError(full_name, proto.extension_range(i), Loc::NUMBER,
                 core::StrCat("Extension range ", range1->start, " to ", range1->end - 1,
                              " overlaps with reserved range ", range2->start, " to ",
                              range2->end - 1, "."));
      }
    }
    for (int j = i + 1; j < result->extension_range_count(); ++j) {
      const Descriptor::ExtensionRange* range2 = result->extension_range(j);
      if (range1->end > range2->start && range2->end > range1->start) {
        AddError(full_name, proto.extension_range(i), Loc::NUMBER,
                 core::StrCat("Extension range ", range2->start, " to ", range2->end - 1,
                              " overlaps with already-defined range ", range1->start, " to ",
                              range1->end - 1, "."));
      }
    }
  }
  if (file_->name() == kDescriptorSchemaFile &&
      pool_->extension_declarations_->contains(full_name)) {
    ValidateExtensionDeclForDescriptorMessage(result, proto);
  }
  ++recursion_depth_;
}

// Sets up the name, options and symbol only. The field list starts out empty, and CrossLinkMessage
// has to find it so, because it counts the fields up from 0 and takes the first one it meets as
// the start of the list.
void DescriptorBuilder::BuildOneof(const OneofDescriptorProto& proto, Descriptor* parent,
                                   OneofDescriptor* result, internal::FlatAllocator& alloc) {
  new (result) OneofDescriptor();  // zeroed, with its symbol kind
  result->all_names_ = AllocateNameStrings(parent->full_name(), proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->containing_type_ = parent;
  result->field_count_ = 0;
  result->fields_ = nullptr;
  result->options_ = nullptr;
  if (proto.has_options()) {
    std::vector<int> path = MessageLocationPath(parent);
    path.push_back(8);
    // The index within the parent; this works because BuildMessage has already stored the array
    // the oneof lives in.
    path.push_back(static_cast<int>(result - parent->oneof_decls_));
    AllocateElementOptions(this, proto.options(), result, path, 2, "msg.OneofOptions", alloc);
  }
  AddSymbol(result->full_name(), parent, proto.name(), proto,
            Symbol(static_cast<const OneofDescriptor*>(result)));
}

// A range has no name of its own, so its errors and options go under the parent's name. The end is
// exclusive: 100 to 200 covers 100 up to 199, and a range whose start equals its end is refused as
// empty.
void DescriptorBuilder::BuildExtensionRange(const DescriptorProto_ExtensionRange& proto,
                                            const Descriptor* parent,
                                            Descriptor::ExtensionRange* result,
                                            internal::FlatAllocator& alloc) {
  result->start = proto.start();
  result->end = proto.end();
  result->options = nullptr;
  if (result->start <= 0) {
    RequestHint(parent, proto, result->start, result->end);
    AddError(parent->full_name(), proto, Loc::NUMBER,
             "Extension numbers must be positive integers.");
  }
  if (result->start >= result->end) {
    AddError(parent->full_name(), proto, Loc::NUMBER,
             "Extension range end number must be greater than start number.");
  }
  if (proto.has_options()) {
    // The second range of a file's first message gives [4, 0, 5, 1, 3], the last 3 being the
    // options inside the range.
    std::vector<int> path = MessageLocationPath(parent);
    path.push_back(5);
    path.push_back(static_cast<int>(result - parent->extension_ranges_));
    path.push_back(3);
    AllocateOptionsImpl(parent->full_name(), parent->full_name(), proto.options(), result, path,
                        "msg.ExtensionRangeOptions", alloc);
  }
}

// ---- Fields. ----

void DescriptorBuilder::BuildFieldOrExtension(const FieldDescriptorProto& proto,
                                              Descriptor* parent, FieldDescriptor* result,
                                              bool is_extension, internal::FlatAllocator& alloc) {
  // This pass settles what the proto alone can tell: names, flags, number, scalar defaults and
  // scope. The extendee, the message or enum type and enum defaults are names that may refer to
  // elements not built yet, so CrossLinkField fills those in later.
  new (result) FieldDescriptor();  // zeroed, with its symbol kind
  const std::string& name = proto.name();
  const std::string_view scope = ElementScope(parent, file_);
  const std::string full_name = scope.empty() ? name : core::StrCat(scope, ".", name);
  // For a name made of lower-case letters, digits and underscores the lower-case form is the name
  // itself, which spares most of the comparisons below. An explicit JSON name leads to the general
  // case, even when it equals the default one.
  const bool plain_snake_case =
      !proto.has_json_name() && !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (plain_snake_case) {
    // With no underscore the lower-case, camel-case and JSON forms all equal the name, so two
    // strings do and the three indexes are 0.
    if (name.find('_') == std::string::npos) {
      result->all_names_ = alloc.AllocateStrings(name, full_name);
      result->name_indexes_ = 0;
    } else {
      const std::string camel = internal::CamelCaseForNames(name, true);
      result->all_names_ = alloc.AllocateStrings(name, full_name, camel);
      // The camel-case and JSON forms are the same string here, at position 2 behind the name and
      // the full name. The byte comes to 0 | 8 | 32 = 40.
      result->name_indexes_ = static_cast<uint8_t>(0 | (2 << 2) | (2 << 4));
    }
  } else {
    std::string lower;
    for (char c : name) lower.push_back(ElementAsciiLower(c));
    const std::string camel = internal::CamelCaseForNames(name, true);
    const std::string json = proto.has_json_name() ? proto.json_name() : DefaultJsonName(name);
    // Stores each distinct spelling once. A derived form that equals the name or an earlier form
    // reuses its string, and `indexes` records where each of the three is found.
    const std::string* derived[3] = {&lower, &camel, &json};
    std::vector<const std::string*> names = {&name};
    int indexes[3];
    for (int d = 0; d < 3; ++d) {
      int found = -1;
      for (size_t k = 0; k < names.size(); ++k) {
        // Position 0 of `names` is the name itself. Later positions move up by one because the
        // stored array has the full name at 1, which is not in `names`.
        if (*names[k] == *derived[d]) found = k == 0 ? 0 : static_cast<int>(k) + 1;
        if (found >= 0) break;
      }
      if (found < 0) {
        names.push_back(derived[d]);
        found = static_cast<int>(names.size());  // element 1 is the full name
      }
      indexes[d] = found;
    }
    // Field "foo" with json_name "bar": the lower-case and camel-case forms match the name, so
    // `names` is {foo, bar} and the array holds foo, the full name and bar. The indexes are 0, 0
    // and 2, and the packed byte is 2 << 4 = 32.
    std::string* strings = alloc.AllocateArray<std::string>(static_cast<int>(names.size()) + 1);
    strings[0] = name;
    strings[1] = full_name;
    for (size_t k = 1; k < names.size(); ++k) strings[k + 1] = *names[k];
    result->all_names_ = strings;
    // The order of the three matters for the packing. The lower-case form can have index 2 at most
    // and the camel-case form 3, so two bits each are enough. The JSON form can reach 4, which
    // fits because it comes last and has the upper four bits.
    result->name_indexes_ =
        static_cast<uint8_t>(indexes[0] | (indexes[1] << 2) | (indexes[2] << 4));
  }
  ValidateSymbolName(name, full_name, proto);

  result->file_ = file_;
  result->number_ = proto.number();
  uint8_t flags = is_extension ? FieldDescriptor::kIsExtension : 0;
  if (proto.proto3_optional()) {
    flags |= FieldDescriptor::kProto3Optional;
    if (file_->syntax_ != FileDescriptor::SYNTAX_PROTO3) {
      AddError(full_name, proto, Loc::TYPE,
               core::StrCat("The [proto3_optional=true] option may only be set on proto3fields, "
                            "not ",
                            full_name));
    }
  }
  if (proto.has_json_name()) flags |= FieldDescriptor::kHasJsonName;
  // Type 0 stands for "not given yet"; CrossLinkField works the type out from the type name or
  // reports that there is none.
  result->type_ = proto.has_type() ? static_cast<uint8_t>(proto.type()) : 0;
  const int label = proto.label();
  // The label takes bits 5 and 6 of the flags. The mask keeps it out of bit 7.
  flags |= static_cast<uint8_t>((label & 3) << 5);
  if (label == FieldDescriptor::LABEL_REQUIRED && is_extension) {
    AddError(full_name, proto, Loc::TYPE,
             core::StrCat("The extension ", full_name, " cannot be required."));
  }

  // A scalar field without default text keeps this zero as its default, since the switch below
  // parses a value only when one was given.
  result->default_value_.uint64_value = 0;
  result->type_once_ = nullptr;
  result->containing_type_ = nullptr;
  result->scope_.extension_scope = nullptr;
  result->type_descriptor_.message_type = nullptr;
  // The flag records that a default text was given, whether or not it parses.
  if (proto.has_default_value()) flags |= FieldDescriptor::kHasDefaultValue;
  result->flags_ = flags;
  if (proto.has_default_value() && label == FieldDescriptor::LABEL_REPEATED) {
    AddError(full_name, proto, Loc::DEFAULT_VALUE, "Repeated fields can't have default values.");
  }

  // A field that has just a type_name cannot be handled here: until the name is resolved it could
  // be a message or an enum.
  if (proto.has_type()) {
    const std::string& text = proto.default_value();
    const bool has_default = proto.has_default_value();
    // The number kinds share one error, reported after the switch when this turns false. Bool,
    // bytes and message defaults report their own errors in their cases.
    bool parsed = true;
    switch (FieldDescriptor::TypeToCppType(static_cast<FieldDescriptor::Type>(proto.type()))) {
      case FieldDescriptor::CPPTYPE_INT32:
        if (has_default) parsed = ParseIntegerDefault(text, &result->default_value_.int32_value);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        if (has_default) parsed = ParseIntegerDefault(text, &result->default_value_.int64_value);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        if (has_default) parsed = ParseIntegerDefault(text, &result->default_value_.uint32_value);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (has_default) parsed = ParseIntegerDefault(text, &result->default_value_.uint64_value);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (has_default) parsed = ParseFloatingDefault(text, &result->default_value_.double_value);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (has_default) {
          double value = 0;
          parsed = ParseFloatingDefault(text, &value);
          // Casting a double that lies outside the range of float is undefined in C++, so ordinary
          // numbers go through the helper. Infinity and NaN exist in both types and can be cast
          // directly.
          result->default_value_.float_value =
              (text == "inf" || text == "-inf" || text == "nan") ? static_cast<float>(value)
                                                                 : io::SafeDoubleToFloat(value);
        }
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (has_default) {
          if (text == "true" || text == "false") {
            result->default_value_.bool_value = text == "true";
          } else {
            AddError(full_name, proto, Loc::DEFAULT_VALUE,
                     "Boolean default must be true or false.");
          }
        }
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // An enum default is the name of a value, which can be looked up once the enum itself is
        // known, in CrossLinkField.
        result->default_value_.enum_value = nullptr;
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        if (!has_default) {
          // Fields without a default share one empty string, so a string is taken from the block
          // just for an explicit default, even an empty one.
          result->default_value_.string_value = &internal::fixed_address_empty_string;
        } else if (proto.type() == FieldDescriptorProto_TYPE_BYTES) {
          std::string unescaped;
          // A bytes default is written in escaped form in the proto: the four characters \001
          // become one byte. String defaults are stored as they are.
          if (core::CUnescape(text, &unescaped)) {
            result->default_value_.string_value = alloc.AllocateStrings(std::move(unescaped));
          } else {
            alloc.AllocateStrings(std::string_view());  // the planned string is still taken
            result->default_value_.string_value = &internal::fixed_address_empty_string;
            AddError(full_name, proto, Loc::DEFAULT_VALUE, "Invalid escaping in default value.");
          }
        } else {
          result->default_value_.string_value = alloc.AllocateStrings(text);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (has_default) {
          AddError(full_name, proto, Loc::DEFAULT_VALUE, "Messages can't have default values.");
          // With the flag cleared, CrossLinkField does not report the same default a second time.
          result->flags_ &= static_cast<uint8_t>(~FieldDescriptor::kHasDefaultValue);
        }
        result->default_value_.message_value = nullptr;
        break;
    }
    if (!parsed) {
      AddError(full_name, proto, Loc::DEFAULT_VALUE,
               core::StrCat("Couldn't parse default value \"", text, "\"."));
    }
  }

  // The upper limit applies to ordinary fields alone. An extension with a larger number gets past
  // this point and is judged by the extension ranges of its extendee.
  if (result->number_ <= 0) {
    RequestHint(parent, proto);
    AddError(full_name, proto, Loc::NUMBER, "Field numbers must be positive integers.");
  } else if (!is_extension && result->number_ > kMaxFieldNumber) {
    RequestHint(parent, proto);
    AddError(full_name, proto, Loc::NUMBER,
             core::StrCat("Field numbers cannot be greater than ", kMaxFieldNumber, "."));
  }

  if (is_extension) {
    if (!proto.has_extendee()) {
      AddError(full_name, proto, Loc::EXTENDEE,
               "FieldDescriptorProto.extendee not set for extension field.");
    }
    // `parent` is where the extension is declared, null at file level, and not the message it
    // extends. That one becomes containing_type_ when the extendee is resolved, so
    // containing_type_ stays null until then.
    result->scope_.extension_scope = parent;
    if (proto.has_oneof_index()) {
      AddError(full_name, proto, Loc::TYPE,
               "FieldDescriptorProto.oneof_index should not be set for extensions.");
    }
  } else {
    if (proto.has_extendee()) {
      AddError(full_name, proto, Loc::EXTENDEE,
               "FieldDescriptorProto.extendee set for non-extension field.");
    }
    result->containing_type_ = parent;
    if (proto.has_oneof_index()) {
      const int index = proto.oneof_index();
      // The index comes straight from the proto and has to be checked before it is used to take an
      // address. A field with a bad index is left outside the oneofs, without kInOneof.
      if (index < 0 || index >= parent->oneof_decl_count()) {
        AddError(full_name, proto, Loc::TYPE,
                 core::StrCat("FieldDescriptorProto.oneof_index ", index,
                              " is out of range for type \"", parent->name(), "\"."));
      } else {
        result->flags_ |= FieldDescriptor::kInOneof;
        result->scope_.containing_oneof = parent->oneof_decl(index);
      }
    }
  }

  result->options_ = nullptr;
  if (proto.has_options()) {
    std::vector<int> path;
    // Extensions and ordinary fields live in separate arrays, so the position has to be taken from
    // the right one. A null parent goes with a file-level extension; an ordinary field has a
    // message as its parent.
    const int index = static_cast<int>(
        result - (is_extension ? (parent != nullptr ? parent->extensions_ : file_->extensions_)
                               : parent->fields_));
    // The second extension at file level gives [7, 1]. In a file's first message the third field
    // gives [4, 0, 2, 2] and the third extension [4, 0, 6, 2]; AllocateElementOptions then adds
    // the 8 for the options.
    if (parent == nullptr) {
      path = {7, index};
    } else {
      path = MessageLocationPath(parent);
      path.push_back(is_extension ? 6 : 2);
      path.push_back(index);
    }
    AllocateElementOptions(this, proto.options(), result, path, 8, "msg.FieldOptions", alloc);
  }
  AddSymbol(full_name, parent != nullptr ? static_cast<const void*>(parent) : file_, name, proto,
            Symbol(static_cast<const FieldDescriptor*>(result)));
}

// ---- Enums and services. ----

void DescriptorBuilder::BuildEnum(const EnumDescriptorProto& proto, const Descriptor* parent,
                                  EnumDescriptor* result, internal::FlatAllocator& alloc) {
  new (result) EnumDescriptor();  // zeroed, with its symbol kind
  result->all_names_ = AllocateNameStrings(ElementScope(parent, file_), proto.name(), alloc);
  const std::string& full_name = result->full_name();
  ValidateSymbolName(proto.name(), full_name, proto);
  result->file_ = file_;
  result->containing_type_ = parent;
  result->flags_ = 0;
  result->options_ = nullptr;
  // Not just a formality: the first value is the default of fields that name none, so code that
  // reads value(0) has to check the count for an enum that failed here.
  if (proto.value_size() == 0) {
    AddError(full_name, proto, Loc::NAME, "Enums must contain at least one value.");
  }

  // Counts the values after the first that go on from it in steps of one: 0, 1, 2, 5 gives 2, and
  // 10, 11 gives 1. The run may start at any number, unlike the field run of a message, and the
  // 64-bit base keeps the sum from overflowing near the largest int32.
  int sequential = 0;
  if (proto.value_size() > 0) {
    const int64_t base = proto.value(0).number();
    while (sequential + 1 < proto.value_size() && sequential < 65534 &&
           proto.value(sequential + 1).number() == base + sequential + 1) {
      ++sequential;
    }
  }
  result->sequential_value_limit_ = static_cast<int16_t>(sequential);
  result->value_count_ = proto.value_size();
  result->values_ = alloc.AllocateArray<EnumValueDescriptor>(proto.value_size());
  // The run length and the array must be stored before this loop, because BuildEnumValue compares
  // its number with both. The values have to be built in order, as the later ones read the number
  // of the first.
  for (int i = 0; i < proto.value_size(); ++i) {
    BuildEnumValue(proto.value(i), result, result->values_ + i, alloc);
  }

  result->reserved_range_count_ = proto.reserved_range_size();
  // Ranges are kept as a flat list of pairs: range i starts at element 2 * i and ends at 2 * i +
  // 1.
  result->reserved_ranges_ = alloc.AllocateArray<int32_t>(2 * proto.reserved_range_size());
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    const EnumDescriptorProto_EnumReservedRange& range = proto.reserved_range(i);
    result->reserved_ranges_[2 * i] = range.start();
    result->reserved_ranges_[2 * i + 1] = range.end();
    // Enum ranges include both ends, unlike those of messages, so a range that starts and ends on
    // the same number holds one number and is accepted.
    if (range.end() < range.start()) {
      AddError(full_name, range, Loc::NUMBER,
               "Reserved range end number must be greater than start number.");
    }
  }
  result->reserved_name_count_ = proto.reserved_name_size();
  result->reserved_names_ = alloc.AllocateArray<const std::string*>(proto.reserved_name_size());
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    result->reserved_names_[i] = alloc.AllocateStrings(proto.reserved_name(i));
  }

  if (proto.has_options()) {
    std::vector<int> path;
    if (parent == nullptr) {
      path = {5, static_cast<int>(result - file_->enum_types_)};
    } else {
      path = MessageLocationPath(parent);
      path.push_back(4);
      path.push_back(static_cast<int>(result - parent->enum_types_));
    }
    AllocateElementOptions(this, proto.options(), result, path, 3, "msg.EnumOptions", alloc);
  }
  AddSymbol(full_name, parent != nullptr ? static_cast<const void*>(parent) : file_, proto.name(),
            proto, Symbol(static_cast<const EnumDescriptor*>(result)));

  const int32_t* ranges = result->reserved_ranges_;
  for (int i = 0; i < proto.reserved_range_size(); ++i) {
    for (int j = i + 1; j < proto.reserved_range_size(); ++j) {
      // The inclusive form of the overlap test: 2 to 4 and 4 to 6 clash over the 4, which is why
      // it uses <= and the errors print the ends without subtracting one.
      if (ranges[2 * j] <= ranges[2 * i + 1] && ranges[2 * i] <= ranges[2 * j + 1]) {
        AddError(full_name, proto.reserved_range(i), Loc::NUMBER,
                 core::StrCat("Reserved range ", ranges[2 * j], " to ", ranges[2 * j + 1],
                              " overlaps with already-defined range ", ranges[2 * i], " to ",
                              ranges[2 * i + 1], "."));
      }
    }
  }
  core::flat_hash_set<std::string> reserved_names;
  for (int i = 0; i < proto.reserved_name_size(); ++i) {
    const std::string& name = proto.reserved_name(i);
    if (!reserved_names.insert(name).second) {
      AddError(name, proto, Loc::NAME,
               core::StrCat("Enum value \"", name, "\" is reserved multiple times."));
    }
  }
  // Holds each value against the reserved numbers, both ends included, and against the set of
  // reserved names collected above.
  for (int i = 0; i < result->value_count(); ++i) {
    const EnumValueDescriptor* value = result->value(i);
    for (int j = 0; j < proto.reserved_range_size(); ++j) {
      if (ranges[2 * j] <= value->number() && value->number() <= ranges[2 * j + 1]) {
        AddError(value->full_name(), proto.reserved_range(j), Loc::NUMBER,
                 core::StrCat("Enum value \"", value->name(), "\" uses reserved number ",
                              value->number(), "."));
      }
    }
    if (reserved_names.contains(value->name())) {
      AddError(value->full_name(), proto.value(i), Loc::NAME,
               core::StrCat("Enum value \"", value->name(), "\" is reserved."));
    }
  }
}

// Builds one value and registers it twice: in the scope around the enum, which gives it its full
// name, and under the enum itself. The enum's names, number run and value array must already be
// set.
void DescriptorBuilder::BuildEnumValue(const EnumValueDescriptorProto& proto,
                                       const EnumDescriptor* parent, EnumValueDescriptor* result,
                                       internal::FlatAllocator& alloc) {
  new (result) EnumValueDescriptor();  // zeroed, with its symbol kind
  // Values are siblings of their enum: the enum's own name is replaced by the value's.
  const std::string& enum_full_name = parent->full_name();
  // Cuts the enum's short name off its full name and keeps the dot: "a.Color" leaves "a.", so
  // value RED becomes "a.RED". For an enum with no scope around it nothing is left, and the full
  // name is just "RED".
  const std::string_view outer_scope =
      std::string_view(enum_full_name).substr(0, enum_full_name.size() - parent->name().size());
  result->all_names_ = alloc.AllocateStrings(proto.name(), core::StrCat(outer_scope, proto.name()));
  result->number_ = proto.number();
  result->type_ = parent;
  const std::string& full_name = result->full_name();
  ValidateSymbolName(proto.name(), full_name, proto);
  result->options_ = nullptr;
  if (proto.has_options()) {
    // The third value of the second enum in a file's first message gives [4, 0, 4, 1, 2, 2], and
    // AllocateElementOptions adds 3.
    std::vector<int> path;
    const Descriptor* message = parent->containing_type();
    if (message == nullptr) {
      path = {5, static_cast<int>(parent - file_->enum_types_)};
    } else {
      path = MessageLocationPath(message);
      path.push_back(4);
      path.push_back(static_cast<int>(parent - message->enum_types_));
    }
    path.push_back(2);
    path.push_back(static_cast<int>(result - parent->values_));
    AllocateElementOptions(this, proto.options(), result, path, 3, "msg.EnumValueOptions",
                           alloc);
  }

  const void* scope = parent->containing_type() != nullptr
                          ? static_cast<const void*>(parent->containing_type())
                          : static_cast<const void*>(file_);
  const bool added_to_outer =
      AddSymbol(full_name, scope, proto.name(), proto,
                Symbol(static_cast<const EnumValueDescriptor*>(result), false));
  const bool added_to_inner = file_tables_->AddAliasUnderParent(
      parent, proto.name(), Symbol(static_cast<const EnumValueDescriptor*>(result), true));
  // The name is new within its enum but taken in the scope around it, say by a value of a sibling
  // enum. That surprises people who expect values to be scoped by their enum, hence the longer
  // note. A name repeated inside one enum fails both additions and does not get it.
  if (added_to_inner && !added_to_outer) {
    const std::string outer =
        parent->containing_type() != nullptr ? parent->containing_type()->full_name()
                                             : file_->package();
    AddError(full_name, proto, Loc::NAME,
             core::StrCat("Note that enum values use C++ scoping rules, meaning that enum values "
                          "are siblings of their type, not children of it.  Therefore, \"",
                          proto.name(), "\" must be unique within ",
                          outer.empty() ? std::string("the global scope") : QuotedElementName(outer),
                          ", not just within \"", parent->name(), "\"."));
  }
  // Values inside the leading run can be found by position, so just the others go into the number
  // table. With 0, 1, 2, 5 that is the 5. An alias such as a second 1 falls within the run and is
  // left out too, so the number keeps leading to the value declared first.
  const int64_t first = parent->values_[0].number_;
  if (result->number_ < first || result->number_ > first + parent->sequential_value_limit_) {
    file_tables_->AddEnumValueByNumber(result);
  }
}

// Services exist at file level alone, which is why the parent goes unused, the scope is the file's
// package and the options path starts at [6, index].
void DescriptorBuilder::BuildService(const ServiceDescriptorProto& proto, const void* /*parent*/,
                                     ServiceDescriptor* result, internal::FlatAllocator& alloc) {
  new (result) ServiceDescriptor();  // zeroed, with its symbol kind
  result->all_names_ = AllocateNameStrings(file_->package(), proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->file_ = file_;
  result->method_count_ = proto.method_size();
  // Stored before the loop, since BuildMethod subtracts parent->methods_ to find its own index.
  result->methods_ = alloc.AllocateArray<MethodDescriptor>(proto.method_size());
  for (int i = 0; i < proto.method_size(); ++i) {
    BuildMethod(proto.method(i), result, result->methods_ + i, alloc);
  }
  result->options_ = nullptr;
  if (proto.has_options()) {
    AllocateElementOptions(this, proto.options(), result,
                           {6, static_cast<int>(result - file_->services_)}, 3,
                           "msg.ServiceOptions", alloc);
  }
  AddSymbol(result->full_name(), nullptr, proto.name(), proto,
            Symbol(static_cast<const ServiceDescriptor*>(result)));
}

// The request and response types are left unset for CrossLinkMethod, as their messages may not be
// built yet. The options path of the third method of a file's first service is [6, 0, 2, 2, 4].
void DescriptorBuilder::BuildMethod(const MethodDescriptorProto& proto,
                                    const ServiceDescriptor* parent, MethodDescriptor* result,
                                    internal::FlatAllocator& alloc) {
  new (result) MethodDescriptor();  // zeroed, with its symbol kind
  result->service_ = parent;
  result->all_names_ = AllocateNameStrings(parent->full_name(), proto.name(), alloc);
  ValidateSymbolName(proto.name(), result->full_name(), proto);
  result->input_type_.Clear();
  result->output_type_.Clear();
  result->options_ = nullptr;
  if (proto.has_options()) {
    AllocateElementOptions(this, proto.options(), result,
                           {6, static_cast<int>(parent - file_->services_), 2,
                            static_cast<int>(result - parent->methods_)},
                           4, "msg.MethodOptions", alloc);
  }
  result->client_streaming_ = proto.client_streaming();
  result->server_streaming_ = proto.server_streaming();
  AddSymbol(result->full_name(), parent, proto.name(), proto,
            Symbol(static_cast<const MethodDescriptor*>(result)));
}

// ---- Cross-linking. ----

void DescriptorBuilder::CrossLinkFile(FileDescriptor* file, const FileDescriptorProto& proto) {
  // The second pass runs once the whole file has been built, so a name can refer to an element
  // declared further down. Descriptors and proto entries are walked by the same index, which holds
  // because the first pass fills its arrays in proto order.
  SetDefaultOptions(file, FileOptions::default_instance());
  for (int i = 0; i < file->message_type_count(); ++i) {
    CrossLinkMessage(file->message_types_ + i, proto.message_type(i));
  }
  for (int i = 0; i < file->extension_count(); ++i) {
    CrossLinkField(file->extensions_ + i, proto.extension(i));
  }
  // Enums name no other elements, so there are no symbols to look up for them and just their
  // options need attention.
  for (int i = 0; i < file->enum_type_count(); ++i) {
    EnumDescriptor* enum_type = file->enum_types_ + i;
    SetDefaultOptions(enum_type, EnumOptions::default_instance());
    for (int v = 0; v < enum_type->value_count(); ++v) {
      SetDefaultOptions(enum_type->values_ + v, EnumValueOptions::default_instance());
    }
  }
  for (int i = 0; i < file->service_count(); ++i) {
    ServiceDescriptor* service = file->services_ + i;
    SetDefaultOptions(service, ServiceOptions::default_instance());
    for (int m = 0; m < service->method_count(); ++m) {
      CrossLinkMethod(service->methods_ + m, proto.service(i).method(m));
    }
  }
}

// Works from the inside out: nested messages first, then this message's fields and extensions, and
// last the oneofs, whose checks need the fields. It must run once for a message, since it adds to
// the field counts of the oneofs.
void DescriptorBuilder::CrossLinkMessage(Descriptor* message, const DescriptorProto& proto) {
  SetDefaultOptions(message, MessageOptions::default_instance());
  // The bound is the descriptor's count and not the proto's. A message cut off at the recursion
  // limit has none, though its proto still lists nested types.
  for (int i = 0; i < message->nested_type_count(); ++i) {
    CrossLinkMessage(message->nested_types_ + i, proto.nested_type(i));
  }
  for (int i = 0; i < message->enum_type_count(); ++i) {
    EnumDescriptor* enum_type = message->enum_types_ + i;
    SetDefaultOptions(enum_type, EnumOptions::default_instance());
    for (int v = 0; v < enum_type->value_count(); ++v) {
      SetDefaultOptions(enum_type->values_ + v, EnumValueOptions::default_instance());
    }
  }
  for (int i = 0; i < message->field_count(); ++i) {
    CrossLinkField(message->fields_ + i, proto.field(i));
  }
  for (int i = 0; i < message->extension_count(); ++i) {
    CrossLinkField(message->extensions_ + i, proto.extension(i));
  }
  for (int i = 0; i < message->extension_range_count(); ++i) {
    Descriptor::ExtensionRange& range = message->extension_ranges_[i];
    // A range without options, or with options that were refused, points at the shared default
    // instance, so readers need no null check.
    if (range.options == nullptr) range.options = &ExtensionRangeOptions::default_instance();
  }

  // A oneof does not hold its own list of fields: it points at its first field and counts on from
  // there, so its fields must be neighbours in the message. This loop sets the pointer and the
  // count and reports gaps.
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    const OneofDescriptor* oneof = field->containing_oneof();
    if (oneof == nullptr) continue;
    OneofDescriptor& out = message->oneof_decls_[oneof->index()];
    // A count above 0 means an earlier field was seen, so i - 1 is a valid index. With fields a
    // (in x), b (in none), c (in x), the error comes up at c but is reported against b, the field
    // that splits the oneof.
    if (out.field_count_ > 0 && message->field(i - 1)->containing_oneof() != oneof) {
      const FieldDescriptor* previous = message->field(i - 1);
      AddError(core::StrCat(message->full_name(), ".", previous->name()), proto.field(i - 1),
               Loc::TYPE,
               core::StrCat("Fields in the same oneof must be defined consecutively. \"",
                            previous->name(), "\" cannot be defined before the completion of the \"",
                            oneof->name(), "\" oneof definition."));
    }
    if (out.field_count_ == 0) {
      out.fields_ = field;
    } else if (!had_errors_) {
      CHECK(out.fields_ + out.field_count_ == field)
          << "out_oneof_decl.fields_ + out_oneof_decl.field_count_ == message->field(i)";
    }
    ++out.field_count_;
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    OneofDescriptor* oneof = message->oneof_decls_ + i;
    if (oneof->field_count() == 0) {
      AddError(core::StrCat(message->full_name(), ".", oneof->name()), proto.oneof_decl(i),
               Loc::NAME, "Oneof must have at least one field.");
    }
    SetDefaultOptions(oneof, OneofOptions::default_instance());
  }
  // A synthetic oneof is one that wraps a single proto3 optional field. The count is tested first,
  // so an empty oneof is not asked for its field.
  const auto is_synthetic = [](const OneofDescriptor* oneof) {
    return oneof->field_count() == 1 && oneof->field(0)->proto3_optional();
  };
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    if (!field->proto3_optional()) continue;
    const OneofDescriptor* oneof = field->containing_oneof();
    if (oneof == nullptr || !is_synthetic(oneof)) {
      AddError(message->full_name(), proto.field(i), Loc::OTHER,
               "Fields with proto3_optional set must be a member of a one-field oneof");
    }
  }
  // Synthetic oneofs must form the tail of the list, so that a single count can tell the two sorts
  // apart. Two real ones followed by three synthetic ones give a count of 2; with no synthetic
  // ones it is the full count.
  int first_synthetic = -1;
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    if (is_synthetic(message->oneof_decl(i))) {
      if (first_synthetic == -1) first_synthetic = i;
    } else if (first_synthetic != -1) {
      AddError(message->full_name(), proto.oneof_decl(i), Loc::OTHER,
               "Synthetic oneofs must be after all other oneofs");
    }
  }
  message->real_oneof_decl_count_ =
      first_synthetic == -1 ? message->oneof_decl_count() : first_synthetic;
}

// The error of a field whose number another field (or extension) of its message already has.
void DescriptorBuilder::AddFieldNumberUsedError(const FieldDescriptor* field,
                                                const FieldDescriptorProto& proto) {
  // Finds the field that already has the number, for the wording of the error. Numbers within the
  // sequential run are read by position, number 3 at index 2, and the rest through the number
  // table. Either way may come up empty, so the containing message and the field found are both
  // tested for null.
  const Descriptor* containing = field->containing_type();
  const FieldDescriptor* conflicting =
      containing == nullptr ? nullptr
      : (field->number() >= 1 && field->number() <= containing->sequential_field_limit())
          ? containing->field(field->number() - 1)
          : file_tables_->FindFieldByNumber(containing, field->number());
  const std::string containing_name =
      containing == nullptr ? std::string("unknown") : containing->full_name();
  if (field->is_extension()) {
    AddError(field->full_name(), proto, Loc::NUMBER,
             core::StrCat("Extension number ", field->number(), " has already been used in \"",
                          containing_name, "\" by extension \"",
                          conflicting != nullptr ? conflicting->full_name() : "", "\"."));
  } else {
    AddError(field->full_name(), proto, Loc::NUMBER,
             core::StrCat("Field number ", field->number(), " has already been used in \"",
                          containing_name, "\" by field \"",
                          conflicting != nullptr ? conflicting->name() : "", "\"."));
  }
}

// Resolves the extendee, then the type, then an enum's default, and last enters the field in the
// number tables. Most errors return early and leave the field out of those tables. The number can
// be entered only after the extendee is known, because the tables go by containing message.
void DescriptorBuilder::CrossLinkField(FieldDescriptor* field, const FieldDescriptorProto& proto) {
  SetDefaultOptions(field, FieldOptions::default_instance());
  const bool lazy = pool_->lazily_build_dependencies_;

  if (proto.has_extendee()) {
    Symbol extendee = LookupSymbolNoPlaceholder(proto.extendee(), field->full_name(), LOOKUP_ALL);
    if (extendee.IsNull() && pool_->allow_unknown_) {
      extendee = pool_->NewPlaceholderWithMutexHeld(proto.extendee(),
                                                    DescriptorPool::PLACEHOLDER_EXTENDABLE_MESSAGE);
    }
    if (extendee.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, Loc::EXTENDEE, proto.extendee());
      return;
    }
    if (extendee.type() != kMessageSymbol) {
      AddError(field->full_name(), proto, Loc::EXTENDEE,
               core::StrCat("\"", proto.extendee(), "\" is not a message type."));
      return;
    }
    field->containing_type_ = extendee.descriptor();
    const Descriptor* containing = field->containing_type_;
    // The end of a range is exclusive, as in BuildExtensionRange. A number outside the ranges is
    // reported, but the field is still linked.
    bool in_range = false;
    for (int i = 0; i < containing->extension_range_count(); ++i) {
      const Descriptor::ExtensionRange* range = containing->extension_range(i);
      in_range |= range->start <= field->number() && field->number() < range->end;
    }
    if (!in_range && !(pool_->allow_unknown_ && proto.extendee() == "msg.bridge.MessageSet")) {
      AddError(field->full_name(), proto, Loc::NUMBER,
               core::StrCat("\"", containing->full_name(), "\" does not declare ",
                            field->number(), " as an extension number."));
    }
  }

  if (field->containing_oneof() != nullptr && field->label() != FieldDescriptor::LABEL_OPTIONAL) {
    AddError(field->full_name(), proto, Loc::NAME,
             "Fields of oneofs must themselves have label LABEL_OPTIONAL.");
  }

  const auto type = static_cast<FieldDescriptor::Type>(field->type_);
  if (proto.has_type_name()) {
    // The weak option counts only in pools that do not enforce weak imports. A weak type is looked
    // up at once even in a lazy pool, because a missing one is replaced by msg.Empty further down.
    const bool is_weak = !pool_->enforce_weak_ && proto.has_options() && proto.options().weak();
    const bool build_it = !lazy || is_weak;
    Symbol symbol =
        LookupSymbolNoPlaceholder(proto.type_name(), field->full_name(), LOOKUP_TYPES, build_it);
    if (symbol.IsNull() && pool_->allow_unknown_) {
      // Messages cannot have defaults, so a default text points to an enum even when the proto
      // does not state the type.
      const bool expect_enum =
          proto.type() == FieldDescriptorProto_TYPE_ENUM || proto.has_default_value();
      symbol = pool_->NewPlaceholderWithMutexHeld(
          proto.type_name(),
          expect_enum ? DescriptorPool::PLACEHOLDER_ENUM : DescriptorPool::PLACEHOLDER_MESSAGE);
    }
    if (symbol.IsNull() && !build_it && !IsPlaceholderName(proto.type_name())) {
      // Resolved on first use it could name nothing, not even a placeholder.
      AddNotDefinedError(field->full_name(), proto, Loc::TYPE, proto.type_name());
      return;
    }
    if (symbol.IsNull() && !build_it) {
      // Resolved on first use: the type name and the default text follow the once-flag.
      const std::string& name = proto.type_name();
      const std::string& default_text = proto.default_value();
      // Room for the flag and two terminated strings: for type "a.E" and default "X" that is
      // sizeof(core::once_flag) + 4 + 2 bytes. An absent default still takes one byte, its
      // terminator.
      const int size = static_cast<int>(sizeof(core::once_flag) + name.size() + 1 +
                                        default_text.size() + 1);
      char* block = static_cast<char*>(tables_->AllocateBytes(size));
      // A field resolved in this pass keeps the null set by BuildFieldOrExtension, so a non-null
      // pointer marks one whose type is still to be found.
      field->type_once_ = new (block) core::once_flag();
      char* names = block + sizeof(core::once_flag);
      // Copying size() + 1 bytes from c_str() brings the terminator along, which is what separates
      // the type name from the default text behind it.
      std::memcpy(names, name.c_str(), name.size() + 1);
      std::memcpy(names + name.size() + 1, default_text.c_str(), default_text.size() + 1);
      // A field resolved later still takes its number now: two fields of one number would
      // leave the message's parse table and its lookups by number to disagree.
      if (!file_tables_->AddFieldByNumber(field)) {
        AddFieldNumberUsedError(field, proto);
        return;
      }
      if (field->is_extension()) tables_->AddExtension(field);
      return;
    }
    // A weak dependency may be missing altogether. The field then becomes one of an empty message,
    // and the file still builds.
    if (symbol.IsNull() && is_weak) symbol = FindSymbol("msg.Empty");
    if (symbol.IsNull()) {
      AddNotDefinedError(field->full_name(), proto, Loc::TYPE, proto.type_name());
      return;
    }
    FieldDescriptor::Type resolved = type;
    // The proto may give the type name alone; whether the field is a message or an enum then
    // follows from what the name turned out to be. When the type is given, it has to agree with
    // the symbol in the checks below.
    if (!proto.has_type()) {
      if (symbol.type() == kMessageSymbol) {
        resolved = FieldDescriptor::TYPE_MESSAGE;
      } else if (symbol.type() == kEnumSymbol) {
        resolved = FieldDescriptor::TYPE_ENUM;
      } else {
        AddError(field->full_name(), proto, Loc::TYPE,
                 core::StrCat("\"", proto.type_name(), "\" is not a type."));
        return;
      }
      field->type_ = static_cast<uint8_t>(resolved);
    }
    const FieldDescriptor::CppType cpp_type = FieldDescriptor::TypeToCppType(resolved);
    if (cpp_type == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (symbol.type() != kMessageSymbol) {
        AddError(field->full_name(), proto, Loc::TYPE,
                 core::StrCat("\"", proto.type_name(), "\" is not a message type."));
        return;
      }
      field->type_descriptor_.message_type = symbol.descriptor();
      if (field->has_default_value()) {
        AddError(field->full_name(), proto, Loc::DEFAULT_VALUE,
                 "Messages can't have default values.");
      }
    } else if (cpp_type == FieldDescriptor::CPPTYPE_ENUM) {
      if (symbol.type() != kEnumSymbol) {
        AddError(field->full_name(), proto, Loc::TYPE,
                 core::StrCat("\"", proto.type_name(), "\" is not an enum type."));
        return;
      }
      const EnumDescriptor* enum_type = symbol.enum_descriptor();
      field->type_descriptor_.enum_type = enum_type;
      // The values of a placeholder enum are not the real ones, so a default cannot be checked
      // against them and the field is treated as having none.
      if (enum_type->is_placeholder()) field->flags_ &= ~FieldDescriptor::kHasDefaultValue;
      if (field->has_default_value()) {
        // Anything but a plain identifier, such as "a.B", is refused before the lookup, which
        // would otherwise treat it as a scoped name.
        if (!io::Tokenizer::IsIdentifier(proto.default_value())) {
          AddError(field->full_name(), proto, Loc::DEFAULT_VALUE,
                   "Default value for an enum field must be an identifier.");
        } else {
          const Symbol value = LookupSymbolNoPlaceholder(proto.default_value(),
                                                         enum_type->full_name(), LOOKUP_ALL);
          const EnumValueDescriptor* found = value.enum_value_descriptor();
          // The lookup starts in the enum's scope but can end up at a symbol elsewhere, such as a
          // value of the same name in another enum, so the value found must belong to this very
          // enum.
          if (found != nullptr && found->type() == enum_type) {
            field->default_value_.enum_value = found;
          } else {
            AddError(field->full_name(), proto, Loc::DEFAULT_VALUE,
                     core::StrCat("Enum type \"", enum_type->full_name(),
                                  "\" has no value named \"", proto.default_value(), "\"."));
          }
        }
      } else if (enum_type->value_count() > 0) {
        // Without an explicit default the first declared value is used, whatever its number. The
        // count is tested because an enum with no values has been reported but still exists.
        field->default_value_.enum_value = enum_type->value(0);
      }
    } else {
      AddError(field->full_name(), proto, Loc::TYPE, "Field with primitive type has type_name.");
    }
  } else if (type == FieldDescriptor::TYPE_MESSAGE || type == FieldDescriptor::TYPE_GROUP ||
             type == FieldDescriptor::TYPE_ENUM) {
    AddError(field->full_name(), proto, Loc::TYPE,
             "Field with message or enum type missing type_name.");
  } else if (field->type_ == 0) {
    // No type at all (an outside schema's type number this one does not know is no type).
    AddError(field->full_name(), proto, Loc::TYPE, "Field with neither a type nor a type_name.");
  }

  // Two fields of one message with the same number meet here: the first takes the number, and the
  // second gets the error and is not entered as an extension either.
  if (!file_tables_->AddFieldByNumber(field)) {
    AddFieldNumberUsedError(field, proto);
    return;
  }
  // A clash with an extension already in the pool is a warning, so the file still builds. The text
  // names the file of the other extension, which may be a different one.
  if (field->is_extension() && !tables_->AddExtension(field)) {
    const FieldDescriptor* other = tables_->FindExtension(field->containing_type(), field->number());
    const Descriptor* containing = field->containing_type();
    AddWarning(field->full_name(), proto, Loc::NUMBER,
               core::StrCat("Extension number ", field->number(), " has already been used in \"",
                            containing == nullptr ? std::string("unknown") : containing->full_name(),
                            "\" by extension \"", other != nullptr ? other->full_name() : "",
                            "\" defined in ", other != nullptr ? other->file()->name() : "", "."));
  }
  // An extension without an extendee was reported in the first pass and has no containing message.
  // Testing has_extendee() first keeps this from reading through a null pointer.
  if (field->is_extension() && proto.has_extendee() &&
      pool_->extension_declarations_->contains(field->containing_type()->full_name())) {
    CheckDescriptorExtensionFields(field, proto);
  }
}

// Treats the request and response type alike by way of a small table. It holds references, so
// setting a slot changes the method itself.
void DescriptorBuilder::CrossLinkMethod(MethodDescriptor* method,
                                        const MethodDescriptorProto& proto) {
  SetDefaultOptions(method, MethodOptions::default_instance());
  const bool lazy = pool_->lazily_build_dependencies_;
  const struct {
    const std::string& name;
    internal::LazyDescriptor& slot;
    ErrorLocation location;
  } types[] = {{proto.input_type(), method->input_type_, Loc::INPUT_TYPE},
               {proto.output_type(), method->output_type_, Loc::OUTPUT_TYPE}};
  for (const auto& t : types) {
    // A lazy pool looks the name up without building the file that defines it. If the name is not
    // found, the slot keeps it along with this file, to be resolved on first use; in other pools a
    // missing name is an error.
    Symbol symbol = LookupSymbolNoPlaceholder(t.name, method->full_name(), LOOKUP_ALL, !lazy);
    if (symbol.IsNull() && pool_->allow_unknown_) {
      symbol = pool_->NewPlaceholderWithMutexHeld(t.name, DescriptorPool::PLACEHOLDER_MESSAGE);
    }
    if (symbol.IsNull()) {
      if (lazy) {
        t.slot.SetLazy(t.name, file_);
      } else {
        AddNotDefinedError(method->full_name(), proto, t.location, t.name);
      }
    } else if (symbol.type() == kMessageSymbol) {
      t.slot.Set(symbol.descriptor());
    } else {
      AddError(method->full_name(), proto, t.location,
               core::StrCat("\"", t.name, "\" is not a message type."));
    }
  }
}

// ---- Uniqueness rules. ----

namespace {

// Exempt from the value-name rule: full names of enums, in ascending strcmp order, null-ended.
constexpr const char* kEnumValueNameExemptions[] = {nullptr};


}  // namespace

// Runs the check twice: first on the default JSON names alone, then with custom names taken into
// account. Where the legacy option is set, on the pool or the message, the second round is
// dropped, and the first is kept for proto3 alone.
void DescriptorBuilder::CheckFieldJsonNameUniqueness(const DescriptorProto& proto,
                                                     const Descriptor* result) {
  const FileDescriptor::Syntax syntax = result->file()->syntax();
  const std::string message_name = result->full_name();
  if (pool_->deprecated_legacy_json_field_conflicts_ ||
      result->options().deprecated_legacy_json_field_conflicts()) {
    if (syntax == FileDescriptor::SYNTAX_PROTO3) {
      CheckFieldJsonNameUniqueness(message_name, proto, syntax, false);
    }
  } else {
    CheckFieldJsonNameUniqueness(message_name, proto, syntax, false);
    CheckFieldJsonNameUniqueness(message_name, proto, syntax, true);
  }
}

// Goes through the fields in order and remembers the first holder of each JSON name; a later field
// with the same name is reported against that first one. The entries point into `message`, which
// outlives the map.
void DescriptorBuilder::CheckFieldJsonNameUniqueness(const std::string& message_name,
                                                     const DescriptorProto& message,
                                                     FileDescriptor::Syntax syntax,
                                                     bool use_custom_names) {
  struct JsonNameDetails {
    const FieldDescriptorProto* field;
    std::string orig_name;
    bool is_custom;
  };
  core::flat_hash_map<std::string, JsonNameDetails> name_to_field;
  for (int i = 0; i < message.field_size(); ++i) {
    const FieldDescriptorProto& field = message.field(i);
    std::string name = DefaultJsonName(field.name());
    bool is_custom = false;
    // A json_name that merely spells out the default is not counted as custom, so it is judged by
    // the rules for default names.
    if (use_custom_names && field.has_json_name() && field.json_name() != name) {
      name = field.json_name();
      is_custom = true;
    }
    if (is_custom && !name.empty() && name.front() == '[' && name.back() == ']') {
      AddError(message_name, field, Loc::NAME,
               core::StrFormat("The custom JSON name of field \"%s\" (\"%s\") is invalid: JSON "
                               "names may not start with '[' and end with ']'.",
                               field.name(), name));
      // The refused name is not remembered, so it causes no conflict errors on top of this one.
      continue;
    }
    const auto found = name_to_field.find(name);
    if (found == name_to_field.end()) {
      name_to_field.emplace(name, JsonNameDetails{&field, name, is_custom});
      continue;
    }
    const JsonNameDetails& earlier = found->second;
    // Two default names that clash were already reported in the round without custom names.
    if (use_custom_names && !is_custom && !earlier.is_custom) continue;
    const std::string suffix =
        earlier.orig_name == name ? std::string() : core::StrCat(" (\"", earlier.orig_name, "\")");
    const std::string text = core::StrFormat(
        "The %s JSON name of field \"%s\" (\"%s\") conflicts with the %s JSON name of field "
        "\"%s\"%s.",
        is_custom ? "custom" : "default", field.name(), name,
        earlier.is_custom ? "custom" : "default", earlier.field->name(), suffix);
    // In proto2 a clash is an error only if both names are custom; with a default name on either
    // side it is a warning. In other syntaxes it is an error in any case.
    if (syntax == FileDescriptor::SYNTAX_PROTO2 && (!is_custom || !earlier.is_custom)) {
      AddWarning(message_name, field, Loc::NAME, text);
    } else {
      AddError(message_name, field, Loc::NAME, text);
    }
  }
}

// Reports values that become the same once case, underscores and the enum's name as a prefix are
// set aside, since generated code in some languages drops these.
void DescriptorBuilder::CheckEnumValueUniqueness(const EnumDescriptorProto& proto,
                                                 const EnumDescriptor* result) {
  // The list holds nothing but its end mark, so at present no enum is exempt. New entries have to
  // keep the order stated at the list.
  if (LazyInitializedWhitelist<kEnumValueNameExemptions>::IsWhitelisted(result->full_name())) {
    return;
  }
  // Brings the enum's name into the form the prefix is compared in: "My_Enum" becomes "myenum".
  std::string prefix;
  for (char c : result->name()) {
    if (c != '_') prefix.push_back(ElementAsciiLower(c));
  }
  core::flat_hash_map<std::string, const EnumValueDescriptor*> values;
  for (int i = 0; i < result->value_count(); ++i) {
    const EnumValueDescriptor* value = result->value(i);
    // emplace keeps the entry that is there, so `earlier` is the first value with this key, or the
    // value itself if it is new.
    const auto inserted = values.emplace(internal::EnumValueNameKey(prefix, value->name()), value);
    const EnumValueDescriptor* earlier = inserted.first->second;
    // Values with the same number are aliases and may look alike. Values with the very same name
    // are left to the symbol checks of BuildEnumValue.
    if (!inserted.second && earlier->name() != value->name() &&
        earlier->number() != value->number()) {
      AddError(value->full_name(), proto.value(i), Loc::NAME,
               core::StrFormat("Enum name %s has the same name as %s if you ignore case and strip "
                               "out the enum name prefix (if any). (If you are using allow_alias, "
                               "please assign the same numeric value to both enums.)",
                               value->name(), earlier->name()));
    }
  }
}

// Unless the enum allows aliases, each value that repeats a number gets an error naming the first
// value that used it and, where there is one, a free number to use instead.
void DescriptorBuilder::CheckEnumValueNumbersUnique(const EnumDescriptorProto& proto,
                                                    const EnumDescriptor* result) {
  if (result->options().allow_alias()) return;
  core::flat_hash_set<int64_t> all_numbers;
  // All numbers are collected before the search, so a suggestion does not collide with a value
  // declared further down.
  for (int i = 0; i < result->value_count(); ++i) all_numbers.insert(result->value(i)->number());
  core::flat_hash_map<int, std::string> used_values;
  for (int i = 0; i < result->value_count(); ++i) {
    const EnumValueDescriptor* value = result->value(i);
    const auto inserted = used_values.emplace(value->number(), value->full_name());
    if (inserted.second) continue;
    std::string error = core::StrCat(
        "\"", value->full_name(), "\" uses the same enum value as \"", inserted.first->second,
        "\". If this is intended, set 'option allow_alias = true;' to the enum definition.");
    // 64-bit, so that a run reaching the largest int32 ends rather than wraps.
    int64_t next = int64_t{value->number()} + 1;
    while (all_numbers.contains(next)) ++next;
    // With numbers 1, 2, 3, 5 and a second 2, the search starts at 3, finds it taken and suggests
    // 4. When the run goes on to the top of the int32 range, the error is left without a
    // suggestion.
    if (next <= std::numeric_limits<int32_t>::max() - 1) {
      core::StrAppend(&error, " The next available enum value is ", next, ".");
    }
    AddError(result->full_name(), proto.value(i), Loc::NUMBER, error);
  }
}

// ---- Suggestions. ----

void DescriptorBuilder::SuggestFieldNumbers(FileDescriptor* file,
                                            const FileDescriptorProto& proto) {
  // Half-open, like the reserved and extension ranges of a message: a single number n is stored as
  // {n, n + 1}.
  struct Range {
    int from;
    int to;
  };
  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* message = file->message_type(m);
    const auto hints_it = message_hints_.find(message);
    if (hints_it == message_hints_.end()) continue;
    const MessageHints& hints = hints_it->second;
    // At most three numbers are listed, and fewer if the hints asked for fewer. Hints whose ranges
    // held no usable numbers add up to 0 and bring no suggestion.
    int fields_to_suggest = std::min(3, hints.fields_to_suggest);
    if (fields_to_suggest <= 0) continue;
    std::vector<Range> used;
    const auto add_number = [&used](int number) {
      if (number < 1 || number > kMaxFieldNumber) return;
      // Fields declared in ascending order without gaps grow one range instead of adding one each,
      // which keeps the list to sort short: 1, 2, 3 end up as {1, 4}.
      if (!used.empty() && used.back().to == number) {
        used.back().to = number + 1;
      } else {
        used.push_back({number, number + 1});
      }
    };
    const auto add_range = [&used](int64_t from, int64_t to) {
      // The upper bound is one above the highest number because `to` is exclusive. The 64-bit
      // parameters take what the descriptor holds, negative starts included, and a range left
      // empty by the clamping is dropped.
      from = std::clamp<int64_t>(from, 0, kMaxFieldNumber + 1);
      to = std::clamp<int64_t>(to, 0, kMaxFieldNumber + 1);
      if (from < to) used.push_back({static_cast<int>(from), static_cast<int>(to)});
    };
    for (int i = 0; i < message->field_count(); ++i) add_number(message->field(i)->number());
    for (int i = 0; i < message->extension_count(); ++i) {
      add_number(message->extension(i)->number());
    }
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      add_range(message->reserved_range(i)->start, message->reserved_range(i)->end);
    }
    for (int i = 0; i < message->extension_range_count(); ++i) {
      add_range(message->extension_range(i)->start, message->extension_range(i)->end);
    }
    // Works as an end mark: it sorts behind the smaller ranges, so the loop below also reaches the
    // free numbers that follow the last one in use. The highest number itself is thereby not
    // offered.
    used.push_back({kMaxFieldNumber, kMaxFieldNumber + 1});
    used.push_back({19000, 19999});
    // The ranges come from four sources in no common order, and the loop below finds the gaps
    // between them only if they are sorted by start.
    std::sort(used.begin(), used.end(), [](const Range& a, const Range& b) {
      return a.from < b.from || (a.from == b.from && a.to < b.to);
    });
    std::string numbers;
    // `current` is the lowest number not yet looked at. With fields 1, 2 and 4, a reserved range
    // of 5 to 8 and three numbers wanted, the ranges are {1, 3}, {4, 5} and {5, 8}: 3 comes from
    // the first gap, then `current` moves to 8, and the result is "3, 8, 9".
    int current = 1;
    for (const Range& range : used) {
      while (current < range.from && fields_to_suggest > 0) {
        core::StrAppend(&numbers, numbers.empty() ? "" : ", ", current++);
        --fields_to_suggest;
      }
      if (fields_to_suggest == 0) break;
      // Ranges may overlap or lie inside one another, so `current` only moves forward. Plain
      // assignment of range.to could take it back to numbers already in use.
      current = std::max(current, range.to);
    }
    // Reported at the spot of the first problem that asked for numbers, so that the suggestion
    // shows up next to the error it belongs to.
    if (hints.first_reason != nullptr) {
      AddError(message->full_name(), *hints.first_reason, hints.first_reason_location,
               core::StrCat("Suggested field numbers for ", message->full_name(), ": ", numbers));
    }
  }
  (void)proto;
}

}  // namespace msg
