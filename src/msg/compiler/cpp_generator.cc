#include "msg/compiler/cpp_generator.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "core/strings/str_cat.h"
#include "msg/compiler/class_layout.h"
#include "msg/compiler/cpp_fields.h"
#include "msg/compiler/cpp_reflection.h"
#include "msg/compiler/table_facts.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::compiler {

namespace {

// The per-field generator and the helpers it shares.
using namespace cpp_internal;

// Default instances are built before the ordinary static initialisers (priority 65535) of any
// unit, so that a parse run from one meets them built. Their constructors depend on nothing
// dynamically initialised.
constexpr int kDefaultInstancePriority = 1000;

// The definition of the class's default instance: storage that builds it at
// kDefaultInstancePriority and is never destroyed (msg/internal/default_instance_storage.h), named
// in the assembly after the message's full name, and the instance's symbol, of the class's type,
// as an alias of that storage.
std::string DefaultInstanceDefinition(const MessageModel& message, const std::string& cls) {
  const std::string storage = message.full_name + ".default_instance_storage";
  return core::StrCat("static ::msg::internal::DefaultInstanceStorage<", cls, "> ", cls,
                      "_default_instance_storage_ asm(\"", storage,
                      "\") __attribute__((init_priority(", kDefaultInstancePriority, ")));\n",
                      "extern ", cls, " ", cls, "_default_instance_ __attribute__((alias(\"",
                      storage, "\")));\n");
}

std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

std::string Guard(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += std::isalnum(static_cast<unsigned char>(c))
               ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
               : '_';
  }
  return out + "_";
}

struct EnumOutput {
  std::string header;
  std::string source;
};

void GenerateEnum(const EnumModel& e, const std::string& prefix, EnumOutput* out) {
  const std::string name = prefix + e.name;
  std::string values;
  std::vector<int> numbers;
  for (const EnumValueModel& v : e.values) {
    core::StrAppend(&values, "  ", prefix, v.name, " = ", v.number, ",\n");
    numbers.push_back(v.number);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  core::StrAppend(&out->header, "enum ", name, " : int {\n", values, "};\n",
                  "// Whether `value` is one of the numbers that ", name, " declares.\n",
                  "bool ", name, "_IsValid(int value);\n\n");
  std::string body;
  if (numbers.empty()) {
    core::StrAppend(&out->source, "bool ", name, "_IsValid(int) { return false; }\n\n");
    return;
  }
  const int64_t first = numbers.front(), last = numbers.back();
  if (last - first + 1 == static_cast<int64_t>(numbers.size())) {
    body = core::StrCat("  return value >= ", first, " && value <= ", last, ";\n");
  } else {
    body = "  switch (value) {\n";
    for (int n : numbers) core::StrAppend(&body, "    case ", n, ":\n");
    body += "      return true;\n    default:\n      return false;\n  }\n";
  }
  core::StrAppend(&out->source, "bool ", name, "_IsValid(int value) {\n", body, "}\n\n");
}

void GenerateEnums(const std::vector<std::unique_ptr<MessageModel>>& messages,
                   const std::string& prefix, EnumOutput* out) {
  for (const auto& m : messages) {
    const std::string inner = prefix + m->name + "_";
    for (const auto& e : m->enums) GenerateEnum(*e, inner, out);
    GenerateEnums(m->nested, inner, out);
  }
}

// Whether a map field's key and value types can be held: group values cannot.
bool MapSupported(const FieldModel& field) {
  const FieldModel& value = field.message_type->fields[1];
  if (value.type == kTypeEnum) return value.enum_type != nullptr;
  if (value.type == kTypeMessage) return value.message_type != nullptr;
  return KindOf(value.type) != nullptr;
}

// The message type a field needs a class of: its own, or its map entry's value's.
const MessageModel* NeededClass(const FieldModel& f) {
  if (f.message_type == nullptr || !f.message_type->map_entry) return f.message_type;
  return f.message_type->fields[1].message_type;
}

// Whether `message`'s own fields allow a class yet: scalars, strings (plain, Cord, inlined or
// string-piece, with their declared defaults; not a Cord with a default in the split part),
// enums, sub-messages (lazy ones too) and maps of what msg::Map holds. A proto3 optional field
// is a plain field with a has-bit (its synthetic oneof has no case word). Where the inlined and
// split options hold is decided with the table facts (table_facts.h).
bool FieldsSupported(const MessageTableFacts& facts, const MessageModel& message,
                     bool allow_map_entry = false) {
  if ((message.map_entry && !allow_map_entry) ||
      (message.message_set_wire_format && !message.fields.empty())) {
    return false;
  }
  for (size_t i = 0; i < facts.fields.size(); ++i) {
    const internal::TcFieldFacts& f = facts.facts.fields[i];
    const FieldModel& model = *facts.fields[i];
    const bool known_type = f.type == kTypeEnum   ? model.enum_type != nullptr
                            : IsMessageField(f) ? model.message_type != nullptr
                                                : KindOf(f.type) != nullptr;
    if (!known_type || (f.is_map && !MapSupported(model)) || f.weak ||
        (model.has_default && f.ctype == 1 && f.options.should_split)) {
      return false;
    }
  }
  return true;
}

void CollectMessages(const std::vector<std::unique_ptr<MessageModel>>& messages,
                     std::vector<const MessageModel*>* out) {
  for (const auto& m : messages) {
    CollectMessages(m->nested, out);
    out->push_back(m.get());
  }
}

// The messages of `file` and of the files it imports, directly or not.
void CollectImportedMessages(const Compiler& compiler, const FileModel& file,
                             std::set<const FileModel*>* seen,
                             std::vector<const MessageModel*>* out) {
  if (!seen->insert(&file).second) return;
  for (const ImportModel& import : file.imports) {
    if (const FileModel* imported = compiler.FindFile(import.name)) {
      CollectImportedMessages(compiler, *imported, seen, out);
    }
  }
  CollectMessages(file.messages, out);
}

// The messages of `file` and of its imports that get classes: those whose fields allow one and
// whose sub-message types get classes too. A message's answer depends only on the files below
// its own, so every file that imports it gets the same one.
std::set<const MessageModel*> SupportedMessages(const Compiler& compiler, const FileModel& file) {
  std::vector<const MessageModel*> all;
  std::set<const FileModel*> seen;
  CollectImportedMessages(compiler, file, &seen, &all);
  std::set<const MessageModel*> supported;
  for (const MessageModel* m : all) {
    if (FieldsSupported(GetMessageTableFacts(compiler, *m), *m)) supported.insert(m);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const MessageModel* m : all) {
      if (supported.count(m) == 0) continue;
      for (const FieldModel& f : m->fields) {
        const MessageModel* needed = NeededClass(f);
        if (needed != nullptr && supported.count(needed) == 0) {
          supported.erase(m);
          changed = true;
          break;
        }
      }
    }
  }
  return supported;
}

struct MessageOutput {
  std::string forward;       // header: class declarations
  std::string header;        // header: class definitions
  std::string declarations;  // source: tables and default instances
  std::string source;
  std::string source_accessors;  // source: accessors that need complete sub-message classes
  // Header: each class's table and default instance, which other files' tables point at.
  std::string externs;
  std::set<std::string> includes;  // headers of other files whose types the classes use
};

// The parse table as one constant: a struct of 8-byte words, of which the default instance,
// the fallback and the fast targets are pointers.
std::string TableDefinition(const std::string& cls, const std::string& package,
                            const MessageTableFacts& facts,
                            const internal::TailCallTableInfo& info, const ClassLayout& layout,
                            bool with_descriptors, bool message_set, size_t* size) {
  internal::TableLayout table =
      internal::LayoutFromInfo(facts.facts, info, layout.placement, nullptr);
  const internal::ParseTable built = internal::BuildParseTable(table);
  const size_t words = (built.size_bytes() + 7) / 8;
  *size = built.size_bytes();
  std::vector<std::string> pointer(words);
  pointer[4] = core::StrCat("static_cast<const ::msg::MessageLite*>(&", cls, "_default_instance_)");
  pointer[5] = !with_descriptors ? "&::msg::internal::TcParser::GenericFallbackLite"
               : message_set   ? "&::msg::internal::TcParser::MessageSetFallback"
                               : "&::msg::internal::TcParser::GenericFallback";
  const size_t fast_words = sizeof(internal::TcParseTableBase) / 8;
  for (size_t slot = 0; slot < table.fast_entry_count; ++slot) {
    pointer[fast_words + 2 * slot] = "&::msg::internal::TcParser::MiniParse";
  }
  for (const internal::TableFastEntry& f : table.fast) {
    pointer[fast_words + 2 * f.slot] = "&" + info.fast_path_fields[f.slot].func_name;
  }
  // Aux words that point: sub-tables and sub-message defaults of this file's classes (held as
  // `const void*`), and enum validity functions.
  std::vector<std::string> pointer_type(words);
  pointer_type[4] = "const ::msg::MessageLite* w4";
  for (size_t w = 5; w < words; ++w) {
    pointer_type[w] = core::StrCat("::msg::internal::TailCallParseFunc w", w);
  }
  const size_t aux_words = built.get()->aux_offset / 8;
  for (size_t a = 0; a < info.aux_entries.size(); ++a) {
    const internal::TailCallTableInfo::AuxEntry& aux = info.aux_entries[a];
    using T = internal::TailCallTableInfo;
    const size_t w = aux_words + a;
    if (aux.type == T::kAuxMessageVerifyFunc) {
      pointer_type[w] = core::StrCat("const char* (*w", w,
                                     ")(const char*, ::msg::internal::ParseContext*)");
      pointer[w] = "&::msg::internal::VerifySimple";
      continue;
    }
    if (aux.field < 0) continue;  // aux words of the message, not of a field
    const FieldModel& field = *facts.fields[aux.field];
    if (aux.type == T::kAuxMapAuxInfo) {
      const auto& entry = field.message_type->fields;
      pointer_type[w] = core::StrCat("uint64_t w", w);
      pointer[w] = MapInfoWord(facts.facts.fields[aux.field], entry[0], entry[1],
                               MapType(field, package), /*lite=*/!with_descriptors);
      continue;
    }
    if (aux.type == T::kAuxCreateInArena) {
      pointer_type[w] = core::StrCat("void (*w", w, ")(::msg::Arena*, void*)");
      pointer[w] = core::StrCat("&", cls, "_", field.name, "_create_");
      continue;
    }
    if (aux.type != T::kAuxSubTable && aux.type != T::kAuxSubMessage &&
        aux.type != T::kAuxEnumValidator) {
      continue;
    }
    // A map's validator checks its entries' values.
    const EnumModel* enum_type = field.message_type != nullptr && field.message_type->map_entry
                                     ? field.message_type->fields[1].enum_type
                                     : field.enum_type;
    const std::string name = aux.type == T::kAuxEnumValidator
                                 ? CppName(*enum_type, package)
                                 : CppName(*field.message_type, package);
    pointer_type[w] = aux.type == T::kAuxEnumValidator ? core::StrCat("bool (*w", w, ")(int)")
                                                        : core::StrCat("const void* w", w);
    pointer[w] = aux.type == T::kAuxSubTable     ? "&" + name + "_table_"
                 : aux.type == T::kAuxSubMessage ? "&" + name + "_default_instance_"
                                                 : "&" + name + "_IsValid";
  }
  std::string members, values;
  for (size_t w = 0; w < words; ++w) {
    uint64_t v = 0;
    std::memcpy(&v, built.bytes() + 8 * w, std::min<size_t>(8, built.size_bytes() - 8 * w));
    if (pointer[w].empty()) {
      core::StrAppend(&members, "  uint64_t w", w, ";\n");
      core::StrAppend(&values, "    ", v, "u,\n");
    } else {
      core::StrAppend(&members, "  ", pointer_type[w], ";\n");
      core::StrAppend(&values, "    ", pointer[w], ",\n");
    }
  }
  return core::StrCat("struct alignas(8) ", cls, "_TableWords {\n", members, "};\n",
                      "static_assert(sizeof(", cls, "_TableWords) == ", 8 * words,
                      ");\n", "const ", cls, "_TableWords ", cls, "_table_ = {\n", values,
                      "};\n\n");
}

// A class with descriptors for a type without fields or extension ranges: everything but its
// type's New, metadata, table and default instance comes from ZeroFieldsBase.
void GenerateZeroFieldsMessage(const MessageModel& message, const std::string& cls,
                               const std::string& aliases, const std::string& table,
                               size_t table_bytes, uint32_t size, MessageOutput* out) {
  const char* base = "::msg::internal::ZeroFieldsBase";
  core::StrAppend(
      &out->header, "class ", cls, " final : public ", base, " {\n public:\n  ", cls, "() : ", cls,
      "(nullptr) {}\n  explicit ", cls, "(::msg::Arena* arena);\n  ", cls, "(const ", cls,
      "& _from) : ", cls, "(nullptr) { MergeFrom(_from); }\n  ", cls, "& operator=(const ", cls,
      "& _from) {\n    CopyFrom(_from);\n    return *this;\n  }\n  ~", cls, "() override;\n\n",
      aliases, "  static const ", cls, "& default_instance();\n",
      "  static const ::msg::internal::TcParseTableBase* Table();\n",
      "  static constexpr size_t kTableBytes = ", table_bytes, ";\n\n",
      "  std::string GetTypeName() const override { return \"", message.full_name, "\"; }\n",
      "  ::msg::MessageLite* New(::msg::Arena* arena) const override {\n",
      "    return ::msg::Arena::Create<", cls, ">(arena, arena);\n  }\n",
      "  void CheckTypeAndMergeFrom(const ::msg::MessageLite& _from) override {\n",
      "    MergeFrom(static_cast<const ", cls, "&>(_from));\n  }\n",
      "  void MergeFrom(const ", cls, "& _from) { ", base, "::MergeImpl(*this, _from); }\n",
      "  void CopyFrom(const ", cls, "& _from) { ", base, "::CopyImpl(*this, _from); }\n",
      "  using ::msg::Message::MergeFrom;\n  using ::msg::Message::CopyFrom;\n",
      "  const ::msg::Message::ClassData* GetClassData() const override;\n",
      "  static const ::msg::Message::ClassData _class_data_;\n",
      "  ::msg::Metadata GetMetadata() const override;\n};\n\n");
  out->declarations += DefaultInstanceDefinition(message, cls);
  core::StrAppend(&out->externs, "extern const struct ", cls, "_TableWords ", cls, "_table_;\n",
                  "extern ", cls, " ", cls, "_default_instance_;\n");
  core::StrAppend(
      &out->source, table, cls, "::", cls, "(::msg::Arena* arena) : ", base, "(arena) {\n",
      "  static_assert(sizeof(", cls, ") == ", size, ");\n}\n\n", cls, "::~", cls, "() = default;\n\n",
      "const ", cls, "& ", cls, "::default_instance() { return ", cls, "_default_instance_; }\n\n",
      "const ::msg::internal::TcParseTableBase* ", cls, "::Table() {\n",
      "  return reinterpret_cast<const ::msg::internal::TcParseTableBase*>(&", cls,
      "_table_);\n}\n\n", "const ::msg::Message::ClassData ", cls, "::_class_data_ = {\n    &",
      base, "::CopyImpl, &", base, "::MergeImpl};\n\n", "const ::msg::Message::ClassData* ", cls,
      "::GetClassData() const {\n  return &_class_data_;\n}\n\n");
}

// "blob_v2_bucket" -> "BlobV2Bucket" (`upper_first`) or "blobV2Bucket".
std::string CamelCase(const std::string& name, bool upper_first) {
  std::string out;
  bool upper = upper_first;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The case constant of a oneof member: "blob_v2_bucket" -> "kBlobV2Bucket".
std::string CaseConstant(const std::string& member) { return "k" + CamelCase(member, true); }

// The names a class gives the enums and messages declared inside it, as members: the nested
// type (`using Kind = Outer_Kind;`), an enum's values (`static constexpr Kind A = Outer_A;`) and
// its validity check.
std::string NestedTypeAliases(const MessageModel& message, const std::string& cls,
                              const std::set<const MessageModel*>& with_class) {
  std::string out;
  for (const auto& e : message.enums) {
    const std::string type = core::StrCat(cls, "_", e->name);
    core::StrAppend(&out, "  using ", e->name, " = ", type, ";\n");
    for (const EnumValueModel& v : e->values) {
      core::StrAppend(&out, "  static constexpr ", e->name, " ", v.name, " = ", cls, "_", v.name,
                      ";\n");
    }
    core::StrAppend(&out, "  static bool ", e->name, "_IsValid(int _v) { return ", type,
                    "_IsValid(_v); }\n");
  }
  for (const auto& m : message.nested) {
    if (m->map_entry || with_class.count(m.get()) == 0) continue;
    core::StrAppend(&out, "  using ", m->name, " = ", cls, "_", m->name, ";\n");
  }
  if (!out.empty()) out += "\n";
  return out;
}

// `with_descriptors`: the class is a msg::Message whose unknown fields are an UnknownFieldSet.
void GenerateMessage(const Compiler& compiler, const MessageModel& message, bool with_descriptors,
                     const std::set<const MessageModel*>& with_class, MessageOutput* out) {
  const std::string& package = message.file->package;
  const std::string cls = LocalName(message.full_name, package);
  const char* base = with_descriptors ? "::msg::Message" : "::msg::MessageLite";
  MessageTableFacts facts = GetMessageTableFacts(compiler, message);
  ClassLayout layout;
  std::string error;
  if (!LayoutClass(facts, message, &layout, &error, with_descriptors)) return;
  const internal::TailCallTableInfo info(facts.facts);
  size_t table_bytes = 0;
  const std::string table =
      TableDefinition(cls, package, facts, info, layout, with_descriptors,
                      message.message_set_wire_format, &table_bytes);
  // A field named by a C++ keyword takes a trailing underscore in the class's names for it; the
  // table and the descriptor keep the schema's name.
  std::vector<std::unique_ptr<FieldModel>> renamed;
  for (size_t i = 0; i < facts.fields.size(); ++i) {
    if (!IsCppKeyword(facts.fields[i]->name)) continue;
    renamed.push_back(std::make_unique<FieldModel>(*facts.fields[i]));
    renamed.back()->name += "_";
    facts.fields[i] = renamed.back().get();
    facts.facts.fields[i].name += "_";
  }
  const std::string aliases = NestedTypeAliases(message, cls, with_class);
  const auto& fields = facts.facts.fields;
  if (with_descriptors && fields.empty() && message.extension_ranges.empty() &&
      !message.message_set_wire_format && !message.map_entry) {
    GenerateZeroFieldsMessage(message, cls, aliases, table, table_bytes, layout.size, out);
    return;
  }
  int hasbit_words = 0;
  for (const auto& f : fields) hasbit_words = std::max(hasbit_words, (f.hasbit_idx + 32) / 32);

  // Declarations: accessors, then the members in layout order.
  std::string accessors, members, static_members, ctor_init, ctor_body, dtor, clear, merge, size,
      serialize, required, checks, split_dtor, split_clear;
  // Extensions are written between the fields, at their ranges.
  const bool extendable = !message.extension_ranges.empty();
  std::vector<RangeModel> ranges = message.extension_ranges;
  std::sort(ranges.begin(), ranges.end(),
            [](const RangeModel& a, const RangeModel& b) { return a.start < b.start; });
  size_t next_range = 0;
  auto write_ranges_below = [&](int64_t number) {
    for (; next_range < ranges.size() && ranges[next_range].start < number; ++next_range) {
      core::StrAppend(&serialize, "  _ptr = _extensions_._InternalSerialize(&default_instance(), ",
                      ranges[next_range].start, ", ", ranges[next_range].end, ", _ptr, _stream);\n");
    }
  };
  if (extendable) {
    // Typed extension accessors: each takes the extension's ExtensionIdentifier, whose type
    // names this class.
    accessors +=
        "  template <typename _Id>\n  bool HasExtension(const _Id& _id) const { return "
        "_id.Has(*this, _extensions_); }\n"
        "  template <typename _Id>\n  int ExtensionSize(const _Id& _id) const { return "
        "_id.Size(*this, _extensions_); }\n"
        "  template <typename _Id>\n  void ClearExtension(const _Id& _id) { _id.Clear(this, "
        "&_extensions_); }\n"
        "  template <typename _Id>\n  decltype(auto) GetExtension(const _Id& _id) const {\n"
        "    return _id.Get(*this, _extensions_);\n  }\n"
        "  template <typename _Id>\n  decltype(auto) GetExtension(const _Id& _id, int _i) const {\n"
        "    return _id.Get(*this, _extensions_, _i);\n  }\n"
        "  template <typename _Id, typename _V>\n  void SetExtension(const _Id& _id, _V&& _v) {\n"
        "    _id.Set(this, &_extensions_, std::forward<_V>(_v));\n  }\n"
        "  template <typename _Id>\n  auto* MutableExtension(const _Id& _id) { return "
        "_id.Mutable(this, &_extensions_); }\n"
        "  template <typename _Id>\n  auto* AddExtension(const _Id& _id) { return _id.Add(this, "
        "&_extensions_); }\n"
        "  template <typename _Id, typename _V>\n  void AddExtension(const _Id& _id, _V&& _v) {\n"
        "    _id.Add(this, &_extensions_, std::forward<_V>(_v));\n  }\n";
    ctor_init = ", _extensions_(arena)";
    clear = "  _extensions_.Clear();\n";
    merge = "  _extensions_.MergeFrom(&default_instance(), _from._extensions_);\n";
    size = message.message_set_wire_format ? "  _n += _extensions_.MessageSetByteSize();\n"
                                           : "  _n += _extensions_.ByteSize();\n";
    required = "  if (!_extensions_.IsInitialized(&default_instance())) return false;\n";
    core::StrAppend(&checks, "  static_assert(offsetof(", cls, ", _extensions_) == ",
                    layout.placement.extension_offset, ");\n");
  }
  // Per oneof: its case word's index, its clear switch's cases and its merge switch's cases.
  std::vector<int> oneof_word(message.oneofs.size(), -1);
  std::vector<std::string> oneof_clear(message.oneofs.size()), oneof_merge(message.oneofs.size());
  int oneof_words = 0;
  for (size_t o = 0; o < message.oneofs.size(); ++o) {
    bool has_member = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      has_member = has_member || (fields[i].in_real_oneof &&
                                  facts.fields[i]->oneof_index == static_cast<int>(o));
    }
    if (has_member) oneof_word[o] = oneof_words++;
  }
  std::vector<bool> oneof_checked(message.oneofs.size(), false);
  for (size_t i = 0; i < fields.size(); ++i) {
    const internal::TcFieldFacts& f = fields[i];
    write_ranges_below(f.number);
    const FieldModel& model = *facts.fields[i];
    const std::string& n = model.name;
    const bool is_string = f.type == kTypeString || f.type == kTypeBytes;
    const int h = f.hasbit_idx;
    core::StrAppend(&checks, "  static_assert(offsetof(", cls,
                    f.options.should_split ? "_Split" : "", ", ", n, "_) == ",
                    layout.placement.field_offsets[i], ");\n");
    if (f.options.should_split) {
      GenerateSplitField(cls, f, model, package, &accessors, &out->source_accessors,
                         &static_members, &out->declarations, &split_dtor, &split_clear, &merge,
                         &size, &serialize, &required);
      if (model.label == kLabelRequired) {
        core::StrAppend(&required, "  if (!(", PresentExpr(f, ""), ")) return false;\n");
      }
      continue;
    }
    if (f.in_real_oneof) {
      const int o = model.oneof_index;
      const std::string& oneof = message.oneofs[o].name;
      if (!oneof_checked[o]) {
        oneof_checked[o] = true;
        core::StrAppend(&checks, "  static_assert(offsetof(", cls, ", _oneof_case_[", oneof_word[o],
                        "]) == ", layout.placement.oneof_case_offsets[i], ");\n");
      }
      std::string& c = oneof_clear[o];
      GenerateOneofField(cls, f, model, package, oneof_word[o], oneof, &accessors,
                         &out->source_accessors, &c, &oneof_merge[o], &size, &serialize,
                         &required);
      continue;
    }
    if (f.ctype == 1) {
      GenerateCordField(f, model, &accessors, &ctor_body, &clear, &merge, &size, &serialize);
      continue;
    }
    if (f.is_map) {
      GenerateMapField(cls, f, model, package, with_descriptors, &accessors, &out->declarations,
                       &ctor_init, &clear, &merge, &size, &serialize, &required);
      continue;
    }
    if (f.ctype == 2) {
      GenerateStringPieceField(f, model, &accessors, &ctor_init, &ctor_body, &clear, &merge,
                               &size, &serialize);
      continue;
    }
    if (f.options.is_string_inlined) {
      GenerateInlinedField(f, model, &accessors, &ctor_body, &dtor, &clear, &merge, &size,
                           &serialize);
      continue;
    }
    if (f.options.lazy_opt != 0) {
      GenerateLazyField(cls, f, CppName(*model.message_type, package), n, &accessors,
                        &out->source_accessors, &dtor, &clear, &merge, &size, &serialize,
                        &required);
      continue;
    }
    if (IsMessageField(f)) {
      GenerateMessageField(cls, f, CppName(*model.message_type, package), n,
                           &accessors, &out->source_accessors, &dtor, &clear, &merge, &size,
                           &serialize, &required);
      continue;
    }
    const ScalarKind& kind = f.type == kTypeEnum ? kEnumKind : *KindOf(f.type);
    // Enum accessors take and give the enum type; the member holds an int whose default is
    // the first declared value.
    const std::string value_type =
        f.type == kTypeEnum ? CppName(*model.enum_type, package) : kind.cpp;
    const std::string zero = DefaultValue(model);
    if (f.repeated) {
      const std::string container =
          is_string ? "::msg::RepeatedPtrField<std::string>"
                    : core::StrCat("::msg::RepeatedField<", kind.cpp, ">");
      const std::string ret =
          is_string ? "const std::string&"
          : f.type == kTypeEnum ? value_type
                                : kind.cpp;
      core::StrAppend(&accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                      "  ", ret, " ", n, "(int _i) const { return static_cast<", ret, ">(", n,
                      "_.Get(_i)); }\n",
                      "  const ", container, "& ", n, "() const { return ", n, "_; }\n",
                      "  ", container, "* mutable_", n, "() { return &", n, "_; }\n",
                      "  void clear_", n, "() { ", n, "_.Clear(); }\n");
      if (is_string) {
        core::StrAppend(&accessors, "  std::string* add_", n, "() { return ", n, "_.Add(); }\n",
                        "  void add_", n, "(std::string_view _v) { ", n,
                        "_.Add()->assign(_v.data(), _v.size()); }\n",
                        "  std::string* mutable_", n, "(int _i) { return ", n, "_.Mutable(_i); }\n",
                        "  void set_", n, "(int _i, std::string_view _v) { ", n,
                        "_.Mutable(_i)->assign(_v.data(), _v.size()); }\n");
      } else {
        core::StrAppend(&accessors, "  void add_", n, "(", value_type, " _v) { ", n,
                        "_.Add(_v); }\n", "  void set_", n, "(int _i, ", value_type, " _v) { ",
                        n, "_.Set(_i, _v); }\n");
      }
      core::StrAppend(&clear, "  ", n, "_.Clear();\n");
      core::StrAppend(&merge, "  for (int _i = 0; _i < _from.", n, "_.size(); ++_i) ", n,
                      "_.Add(_from.", n, "_.Get(_i));\n");
      if (is_string) {
        core::StrAppend(&size, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) _n += "
                        "::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                        "_.Get(_i).size());\n");
        core::StrAppend(&serialize, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) {\n",
                        "    _ptr = _stream->WriteString(", f.number, ", ", n,
                        "_.Get(_i), _stream->EnsureSpace(_ptr));\n  }\n");
      } else if (f.packed) {
        if (kind.encode != nullptr) {
          core::StrAppend(&size, "  _n += ::msg::internal::PackedFieldSize(", f.number,
                          ", ::msg::internal::PackedVarintBytes(", n, "_, &::msg::internal::",
                          kind.encode, "));\n");
          core::StrAppend(&serialize, "  _ptr = ::msg::internal::WritePackedVarintField(",
                          f.number, ", ", n, "_, &::msg::internal::", kind.encode,
                          ", _ptr, _stream);\n");
        } else {
          core::StrAppend(&size, "  _n += ::msg::internal::PackedFieldSize(", f.number, ", ",
                          "sizeof(", kind.cpp, ") * static_cast<size_t>(", n, "_.size()));\n");
          core::StrAppend(&serialize, "  _ptr = ::msg::internal::WritePackedFixedField(",
                          f.number, ", ", n, "_, _ptr, _stream);\n");
        }
      } else if (kind.encode != nullptr) {
        core::StrAppend(&size, "  _n += ", n, "_.size() * ::msg::internal::TagSize(", f.number,
                        ") + ::msg::internal::PackedVarintBytes(", n, "_, &::msg::internal::",
                        kind.encode, ");\n");
        core::StrAppend(&serialize, "  for (", kind.cpp, " _v : ", n, "_) _ptr = "
                        "::msg::internal::WriteVarintField(", f.number, ", ::msg::internal::",
                        kind.encode, "(_v), _ptr, _stream);\n");
      } else {
        core::StrAppend(&size, "  _n += ", n, "_.size() * (::msg::internal::TagSize(", f.number,
                        ") + sizeof(", kind.cpp, "));\n");
        core::StrAppend(&serialize, "  for (", kind.cpp, " _v : ", n, "_) _ptr = "
                        "::msg::internal::WriteFixedField(", f.number, ", _v, _ptr, _stream);\n");
      }
    } else {
      const std::string has = PresentExpr(f, "");
      core::StrAppend(&accessors, PresenceAccessors(f, is_string ? n + "_.Get()" : n + "_"));
      if (is_string) {
        // A declared default is a constant-initialised LazyString that the field points at
        // until it gets a value of its own.
        const std::string def = model.has_default ? core::StrCat("_", n, "_default_") : "";
        const std::string reset = model.has_default
                                      ? core::StrCat(n, "_.ClearToDefault(", def, ", GetArena());")
                                      : core::StrCat(n, "_.ClearToEmpty();");
        core::StrAppend(&accessors, "  const std::string& ", n, "() const { return ", n,
                        "_.Get(", def, "); }\n", "  void set_", n, "(std::string_view _v) { ",
                        MarkStmt(h), " ", n, "_.Set(_v, GetArena()); }\n",
                        "  std::string* mutable_", n, "() {\n    ", MarkStmt(h), "\n",
                        model.has_default ? core::StrCat("    if (", n, "_.IsDefault()) ", n,
                                                         "_.Set(", def, ".get(), GetArena());\n")
                                          : "",
                        "    return ", n, "_.Mutable(GetArena());\n  }\n",
                        "  void clear_", n, "() { ", reset, " ", UnmarkStmt(h), " }\n");
        if (model.has_default) {
          core::StrAppend(&static_members, "  static const ::msg::internal::LazyString ", def,
                          ";\n");
          core::StrAppend(&out->declarations, "const ::msg::internal::LazyString ", cls, "::", def,
                          "(\n", ByteLiteral(model.default_value.text), "    , ",
                          model.default_value.text.size(), ");\n");
        }
        core::StrAppend(&dtor, "  ", n, "_.Destroy();\n");
        core::StrAppend(&clear, "  if (", has, ") ", reset, "\n");
        core::StrAppend(&merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n,
                        "());\n");
        core::StrAppend(&size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                        f.number, ", ", n, "_.Get().size());\n");
        core::StrAppend(&serialize, "  if (", has, ") _ptr = _stream->WriteString(", f.number, ", ",
                        n, "_.Get(), _stream->EnsureSpace(_ptr));\n");
      } else {
        core::StrAppend(&accessors, "  ", value_type, " ", n, "() const { return static_cast<",
                        value_type, ">(", n, "_); }\n",
                        "  void set_", n, "(", value_type, " _v) { ", MarkStmt(h), " ", n,
                        "_ = _v; }\n", "  void clear_", n, "() { ", n, "_ = ", zero, "; ",
                        UnmarkStmt(h), " }\n");
        core::StrAppend(&clear, "  ", n, "_ = ", zero, ";\n");
        core::StrAppend(&merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n,
                        "());\n");
        if (kind.encode != nullptr) {
          core::StrAppend(&size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                          ") + ::msg::internal::VarintSize(::msg::internal::", kind.encode, "(",
                          n, "_));\n");
          core::StrAppend(&serialize, "  if (", has, ") _ptr = ::msg::internal::WriteVarintField(",
                          f.number, ", ::msg::internal::", kind.encode, "(", n,
                          "_), _ptr, _stream);\n");
        } else {
          core::StrAppend(&size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                          ") + sizeof(", kind.cpp, ");\n");
          core::StrAppend(&serialize, "  if (", has, ") _ptr = ::msg::internal::WriteFixedField(",
                          f.number, ", ", n, "_, _ptr, _stream);\n");
        }
      }
    }
    if (model.label == kLabelRequired) {
      core::StrAppend(&required, "  if (!(", PresentExpr(f, ""), ")) return false;\n");
    }
  }
  if (message.message_set_wire_format && with_descriptors) {
    // Only extensions, each written as a MessageSet item, then the unknown items. Items are read
    // through the extension set (the table's fallback).
    serialize =
        "  _ptr = _extensions_.InternalSerializeMessageSetWithCachedSizesToArray("
        "&default_instance(), _ptr, _stream);\n";
  } else if (message.message_set_wire_format) {
    // Only extensions, each written as a MessageSet item; the set is the message.
    serialize =
        "  _ptr = _extensions_.InternalSerializeMessageSetWithCachedSizesToArray("
        "&default_instance(), _ptr, _stream);\n";
    accessors +=
        "  // The distinct field numbers among the unknown fields plus the extensions set.\n"
        "  int NumMessages() const;\n"
        "  // No extension set and no unknown fields.\n"
        "  bool Empty() const { return _extensions_.NumExtensions() == 0 && "
        "unknown_fields().empty(); }\n"
        "  ::msg::internal::ExtensionSet& extensions() { return _extensions_; }\n"
        "  const ::msg::internal::ExtensionSet& extensions() const { return _extensions_; }\n"
        "  std::string* mutable_unknown_fields() { return "
        "_internal_metadata_.mutable_unknown_fields(); }\n";
    core::StrAppend(&out->source_accessors, "int ", cls, "::NumMessages() const {\n",
                    "  return ::msg::internal::MessageSetNumMessages(_extensions_, "
                    "unknown_fields());\n}\n\n");
  } else {
    write_ranges_below(int64_t{1} << 40);
  }
  for (size_t o = 0; o < message.oneofs.size(); ++o) {
    if (oneof_word[o] < 0) continue;
    const std::string& name = message.oneofs[o].name;
    const std::string word = core::StrCat("_oneof_case_[", oneof_word[o], "]");
    // The case constants: k + the member's name in camel case, and NAME_NOT_SET.
    std::string cases;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].in_real_oneof || facts.fields[i]->oneof_index != static_cast<int>(o)) {
        continue;
      }
      core::StrAppend(&cases, "    ", CaseConstant(facts.fields[i]->name), " = ",
                      fields[i].number, ",\n");
    }
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    core::StrAppend(&accessors, "  // The number of the member of ", name, " that is set, or 0.\n",
                    "  enum ", CamelCase(name, true), "Case : uint32_t {\n", cases, "    ", upper,
                    "_NOT_SET = 0,\n  };\n",
                    "  uint32_t ", name, "_case() const { return ", word, "; }\n",
                    "  void clear_", name, "();\n");
    core::StrAppend(&out->source_accessors, "void ", cls, "::clear_", name, "() {\n  switch (",
                    word, ") {\n", oneof_clear[o], "    default:\n      break;\n  }\n  ", word,
                    " = 0;\n}\n\n");
    core::StrAppend(&dtor, "  clear_", name, "();\n");
    core::StrAppend(&clear, "  clear_", name, "();\n");
    core::StrAppend(&merge, "  switch (_from.", word, ") {\n", oneof_merge[o],
                    "    default:\n      break;\n  }\n");
  }
  std::vector<bool> union_open(message.oneofs.size(), false);
  for (const int& i : layout.member_order) {
    const internal::TcFieldFacts& f = fields[i];
    const FieldModel& model = *facts.fields[i];
    const bool is_string = f.type == kTypeString || f.type == kTypeBytes;
    const char* scalar = f.type == kTypeEnum ? "int" : IsMessageField(f) ? "" : KindOf(f.type)->cpp;
    std::string type = !is_string                    ? scalar
                       : f.ctype == 1                  ? "::core::Cord"
                       : f.ctype == 2                  ? "::msg::internal::StringPieceField"
                       : f.options.is_string_inlined ? "::msg::internal::InlinedStringField"
                                                       : "::msg::internal::ArenaStringPtr";
    std::string init = "{}";
    if (f.is_map) {
      type = with_descriptors ? MapFieldType(model, package) : MapType(model, package);
    } else if (f.repeated) {
      type = is_string && f.ctype == 1   ? "::msg::RepeatedField<::core::Cord>"
             : is_string && f.ctype == 2 ? "::msg::RepeatedPtrField<::msg::internal::StringPieceField>"
             : is_string ? "::msg::RepeatedPtrField<std::string>"
             : IsMessageField(f) ? core::StrCat("::msg::RepeatedPtrField<",
                                                CppName(*model.message_type, package), ">")
                                 : core::StrCat("::msg::RepeatedField<", scalar, ">");
    } else if (IsMessageField(f) && f.options.lazy_opt != 0) {
      type = f.in_real_oneof ? "::msg::internal::LazyField*" : "::msg::internal::LazyField";
    } else if (IsMessageField(f)) {
      type = CppName(*model.message_type, package) + "*";
      init = " = nullptr";
    } else if (f.type == kTypeEnum || model.has_default) {
      init = core::StrCat(" = ", DefaultValue(model));
    }
    const bool plain = !f.repeated && !is_string;
    if (f.repeated && !f.is_map) {
      core::StrAppend(&ctor_init, ", ", facts.fields[i]->name, "_(arena)");
    }
    // A oneof holds Cord and string-piece members behind pointers the parser makes.
    if (f.in_real_oneof && is_string && f.ctype != 0) type += "*";
    const bool by_pointer = IsMessageField(f) || (is_string && f.ctype != 0);
    if (f.in_real_oneof) {
      // The members of a oneof share one anonymous union, opened at its first member.
      const int o = model.oneof_index;
      const bool first = !union_open[o];
      union_open[o] = true;
      if (first) members += "  union {\n";
      core::StrAppend(&members, "    ", type, " ", model.name, "_",
                      first ? (by_pointer ? " = nullptr" : is_string ? "{}" : " = 0") : "",
                      ";\n");
      const bool last = std::none_of(
          layout.member_order.begin() + (&i - layout.member_order.data()) + 1,
          layout.member_order.end(),
          [&](int j) { return facts.fields[j]->oneof_index == o && fields[j].in_real_oneof; });
      if (last) members += "  };\n";
      continue;
    }
    core::StrAppend(&members, "  ", type, " ", model.name, "_", plain ? init : "", ";\n");
  }
  // The split part: a struct of its own, shared with the default until written.
  std::string split_struct;
  if (!layout.split_order.empty()) {
    const std::string split = cls + "_Split";
    const std::string shared = cls + "_default_split_";
    std::string split_members;
    bool has_cord = false;  // a member with a destructor, whose default bytes copy as well
    for (int i : layout.split_order) {
      const internal::TcFieldFacts& f = fields[i];
      const FieldModel& model = *facts.fields[i];
      if (IsMessageField(f)) {
        core::StrAppend(&split_members, "  ", CppName(*model.message_type, package), "* ",
                        model.name, "_ = nullptr;\n");
      } else if ((f.type == kTypeString || f.type == kTypeBytes) && f.ctype == 1) {
        core::StrAppend(&split_members, "  ::core::Cord ", model.name, "_;\n");
        has_cord = true;
      } else if (f.type == kTypeString || f.type == kTypeBytes) {
        core::StrAppend(&split_members, "  ::msg::internal::ArenaStringPtr ", model.name, "_;\n");
      } else {
        core::StrAppend(&split_members, "  ",
                        f.type == kTypeEnum ? "int" : KindOf(f.type)->cpp, " ", model.name,
                        "_ = ", DefaultValue(model), ";\n");
      }
    }
    split_struct = core::StrCat("// The split fields of ", cls, ".\nstruct ", split, " {\n",
                                split_members, "};\nextern const ", split, " ", shared, ";\n\n");
    core::StrAppend(&members, "  ", split, "* _split_ = const_cast<", split, "*>(&", shared,
                    ");\n  ", split, "* _mutable_split();\n");
    core::StrAppend(&checks, "  static_assert(offsetof(", cls, ", _split_) == ",
                    layout.placement.split_offset, ");\n", "  static_assert(sizeof(", split,
                    ") == ", layout.placement.split_sizeof, ");\n",
                    has_cord ? "" : core::StrCat("  static_assert(std::is_trivially_copyable_v<",
                                                 split, ">);\n"));
    const std::string is_own = core::StrCat("  if (_split_ != &", shared, ") {\n");
    core::StrAppend(&dtor, is_own, split_dtor,
                    "    if (GetArena() == nullptr) ::operator delete(_split_);\n  }\n");
    core::StrAppend(&clear, is_own, split_clear, "  }\n");
    core::StrAppend(&out->declarations, "const ", split, " ", shared, "{};\n");
    // As the parser does it: a byte copy of the default part, in the arena when there is one.
    core::StrAppend(&out->source_accessors, split, "* ", cls, "::_mutable_split() {\n",
                    "  if (_split_ != &", shared, ") return _split_;\n",
                    "  ::msg::Arena* _arena = GetArena();\n",
                    "  void* _copy = _arena != nullptr ? _arena->Allocate((sizeof(", split,
                    ") + 7) & ~size_t{7})\n                                  : ::operator new(sizeof(",
                    split, "));\n  std::memcpy(_copy, &", shared, ", sizeof(", split,
                    "));\n  _split_ = static_cast<", split, "*>(_copy);\n  return _split_;\n}\n\n");
  }
  if (hasbit_words > 0) {
    core::StrAppend(&checks, "  static_assert(offsetof(", cls, ", _has_bits_) == ",
                    layout.placement.has_bits_offset, ");\n");
  }
  int donation_words = 0;
  for (const auto& f : fields) {
    if (f.options.is_string_inlined) {
      donation_words = std::max(donation_words, (f.inlined_string_idx + 32) / 32);
    }
  }
  if (donation_words > 0) {
    core::StrAppend(&checks, "  static_assert(offsetof(", cls, ", _inlined_string_donated_) == ",
                    layout.placement.inlined_string_donated_offset, ");\n");
  }
  core::StrAppend(&checks, "  static_assert(sizeof(", cls, ") == ", layout.size, ");\n");

  core::StrAppend(
      &out->header, split_struct, "class ", cls, " final : public ", base, " {\n public:\n  ", cls,
      "() : ", cls, "(nullptr) {}\n  explicit ", cls, "(::msg::Arena* arena);\n  ", cls, "(const ",
      cls, "& _from) : ", cls, "(nullptr) { MergeFrom(_from); }\n  ", cls, "& operator=(const ", cls,
      "& _from) {\n    CopyFrom(_from);\n    return *this;\n  }\n  ~", cls, "() override;\n\n",
      aliases, "  static const ", cls, "& default_instance();\n",
      "  static const ::msg::internal::TcParseTableBase* Table();\n",
      "  static constexpr size_t kTableBytes = ", table_bytes, ";\n\n",
      "  std::string GetTypeName() const override { return \"", message.full_name, "\"; }\n",
      "  ::msg::MessageLite* New(::msg::Arena* arena) const override {\n",
      "    return ::msg::Arena::Create<", cls, ">(arena, arena);\n  }\n",
      "  size_t InPlaceSize() const override {\n",
      "    return alignof(", cls, ") <= alignof(void*) ? sizeof(", cls, ") : 0;\n  }\n",
      "  ::msg::MessageLite* NewInPlace(void* _memory) const override {\n",
      "    return new (_memory) ", cls, "(nullptr);\n  }\n",
      "  void Clear() override;\n  bool IsInitialized() const override;\n",
      "  void CheckTypeAndMergeFrom(const ::msg::MessageLite& _from) override {\n",
      "    MergeFrom(static_cast<const ", cls, "&>(_from));\n  }\n",
      "  void MergeFrom(const ", cls, "& _from);\n  void CopyFrom(const ", cls, "& _from);\n",
      with_descriptors
          ? core::StrCat("  using ::msg::Message::MergeFrom;\n  using ::msg::Message::CopyFrom;\n",
                         "  void SetCachedSize(int _size) const override { _cached_size_ = _size; }\n",
                         "  const ::msg::Message::ClassData* GetClassData() const override;\n",
                         "  // The class data's merge: MergeFrom of two ", cls, " objects.\n",
                         "  static void MergeImpl(::msg::Message& _to, const ::msg::Message& _from);\n",
                         "  static const ::msg::Message::ClassData _class_data_;\n")
          : std::string(),
      "  size_t ByteSizeLong() const override;\n",
      "  int GetCachedSize() const override { return _cached_size_; }\n",
      "  const char* _InternalParse(const char* _ptr, ::msg::internal::ParseContext* _ctx) "
      "override;\n",
      "  uint8_t* _InternalSerialize(uint8_t* _ptr, ::msg::io::EpsCopyOutputStream* _stream) const "
      "override;\n",
      with_descriptors
          ? "  ::msg::Metadata GetMetadata() const override;\n\n"
          : "  const std::string& unknown_fields() const { return "
            "_internal_metadata_.unknown_fields(); }\n\n",
      accessors, "\n private:\n", static_members,
      hasbit_words > 0 ? core::StrCat("  uint32_t _has_bits_[", hasbit_words, "] = {};\n") : "",
      extendable ? "  ::msg::internal::ExtensionSet _extensions_;\n" : "",
      donation_words > 0
          ? core::StrCat("  uint32_t _inlined_string_donated_[", donation_words, "] = {};\n")
          : "",
      members,
      oneof_words > 0 ? core::StrCat("  uint32_t _oneof_case_[", oneof_words, "] = {};\n") : "",
      "  mutable int _cached_size_ = 0;\n};\n\n");

  // The table parses sub-messages through their tables, past their classes: required fields
  // are checked here, over the whole parsed message.
  const std::string parse_required =
      "  _ptr = ::msg::internal::TcParser::ParseLoop(this, _ptr, _ctx, Table());\n"
      "  if (_ctx->check_required() && !IsInitialized()) _ctx->set_missing_required();\n"
      "  return _ptr;\n";
  const std::string has_clear =
      hasbit_words > 0 ? "  std::memset(_has_bits_, 0, sizeof(_has_bits_));\n" : "";
  // The unknown fields: wire bytes in a lite class, an UnknownFieldSet in a Message.
  struct UnknownFieldCode {
    const char* destroy;
    const char* clear;
    const char* merge;
    const char* size;
    const char* serialize;
  };
  const UnknownFieldCode unknown =
      with_descriptors && message.message_set_wire_format
          ? UnknownFieldCode{
                "  DeleteUnknownFields();\n",
                "  if (_internal_metadata_.have_unknown_fields()) {\n"
                "    mutable_unknown_fields()->Clear();\n  }\n",
                "  if (_from._internal_metadata_.have_unknown_fields()) {\n"
                "    mutable_unknown_fields()->MergeFrom(_from.unknown_fields());\n  }\n",
                "  size_t _n = ::msg::internal::WireFormat::ComputeUnknownMessageSetItemsSize("
                "unknown_fields());\n",
                "  return ::msg::internal::WireFormat::InternalSerializeUnknownMessageSetItemsToArray("
                "unknown_fields(), _ptr, _stream);\n"}
      : with_descriptors
          ? UnknownFieldCode{
                "  DeleteUnknownFields();\n",
                "  if (_internal_metadata_.have_unknown_fields()) {\n"
                "    mutable_unknown_fields()->Clear();\n  }\n",
                "  if (_from._internal_metadata_.have_unknown_fields()) {\n"
                "    mutable_unknown_fields()->MergeFrom(_from.unknown_fields());\n  }\n",
                "  size_t _n = ::msg::internal::WireFormat::ComputeUnknownFieldsSize("
                "unknown_fields());\n",
                "  return ::msg::internal::WireFormat::InternalSerializeUnknownFieldsToArray("
                "unknown_fields(), _ptr, _stream);\n"}
          : UnknownFieldCode{
                "  _internal_metadata_.Delete();\n", "  _internal_metadata_.Clear();\n",
                "  _internal_metadata_.MergeFrom(_from._internal_metadata_);\n",
                "  size_t _n = unknown_fields().size();\n",
                "  return ::msg::internal::WriteUnknownFields(unknown_fields(), _ptr, _stream);\n"};
  out->declarations += DefaultInstanceDefinition(message, cls);
  core::StrAppend(&out->externs, "extern const struct ", cls, "_TableWords ", cls, "_table_;\n",
                  "extern ", cls, " ", cls, "_default_instance_;\n");
  core::StrAppend(&out->source, table,
      cls, "::", cls, "(::msg::Arena* arena) : ", base, "(arena)", ctor_init, " {\n",
      checks, ctor_body, "}\n\n",
      cls, "::~", cls, "() {\n", dtor, unknown.destroy, "}\n\n",
      "const ", cls, "& ", cls, "::default_instance() { return ", cls, "_default_instance_; }\n\n",
      "const ::msg::internal::TcParseTableBase* ", cls, "::Table() {\n",
      "  return reinterpret_cast<const ::msg::internal::TcParseTableBase*>(&", cls,
      "_table_);\n}\n\n",
      "void ", cls, "::Clear() {\n", clear, has_clear, unknown.clear, "}\n\n",
      "bool ", cls, "::IsInitialized() const {\n", required, "  return true;\n}\n\n",
      "void ", cls, "::MergeFrom(const ", cls, "& _from) {\n", merge,
      unknown.merge, "}\n\n",
      "void ", cls, "::CopyFrom(const ", cls, "& _from) {\n  if (&_from == this) return;\n",
      "  Clear();\n  MergeFrom(_from);\n}\n\n",
      with_descriptors
          ? core::StrCat("void ", cls, "::MergeImpl(::msg::Message& _to, const ::msg::Message& _from) {\n",
                         "  static_cast<", cls, "&>(_to).MergeFrom(static_cast<const ", cls,
                         "&>(_from));\n}\n\n",
                         "const ::msg::Message::ClassData ", cls, "::_class_data_ = {\n",
                         "    &::msg::Message::CopyWithSourceCheck, &", cls, "::MergeImpl};\n\n",
                         "const ::msg::Message::ClassData* ", cls, "::GetClassData() const {\n",
                         "  return &_class_data_;\n}\n\n")
          : std::string(),
      "size_t ", cls, "::ByteSizeLong() const {\n", unknown.size, size,
      "  _cached_size_ = static_cast<int>(_n);\n  return _n;\n}\n\n",
      "const char* ", cls, "::_InternalParse(const char* _ptr, ::msg::internal::ParseContext* _ctx) "
      "{\n", required.empty() ? "  return ::msg::internal::TcParser::ParseLoop(this, _ptr, _ctx, "
      "Table());\n" : parse_required, "}\n\n",
      "uint8_t* ", cls, "::_InternalSerialize(uint8_t* _ptr, ::msg::io::EpsCopyOutputStream* "
      "_stream) const {\n", serialize,
      unknown.serialize, "}\n\n");
}

void CollectExtensions(const std::vector<std::unique_ptr<MessageModel>>& messages,
                       std::vector<const FieldModel*>* out) {
  for (const auto& m : messages) {
    for (const FieldModel& f : m->extensions) out->push_back(&f);
    CollectExtensions(m->nested, out);
  }
}

// The extensions declared in the file whose extendee and message type (if any) have classes.
std::vector<const FieldModel*> RegisteredExtensions(const FileModel& file,
                                                    const std::set<const MessageModel*>& supported) {
  std::vector<const FieldModel*> all, out;
  for (const FieldModel& f : file.extensions) all.push_back(&f);
  CollectExtensions(file.messages, &all);
  for (const FieldModel* f : all) {
    if (f->extendee_type == nullptr || supported.count(f->extendee_type) == 0) continue;
    if (f->message_type != nullptr && supported.count(f->message_type) == 0) continue;
    out.push_back(f);
  }
  return out;
}

// The typed identifiers of RegisteredExtensions, for the header: named like the extension,
// prefixed by its declaring message's class name and '_' when it has one.
std::string ExtensionIdentifiers(const FileModel& file,
                                 const std::set<const MessageModel*>& supported) {
  std::string out;
  for (const FieldModel* f : RegisteredExtensions(file, supported)) {
    std::string traits, defaults;
    switch (f->type) {
      case kTypeInt32: case kTypeSint32: case kTypeSfixed32: traits = "Int32"; break;
      case kTypeInt64: case kTypeSint64: case kTypeSfixed64: traits = "Int64"; break;
      case kTypeUint32: case kTypeFixed32: traits = "UInt32"; break;
      case kTypeUint64: case kTypeFixed64: traits = "UInt64"; break;
      case kTypeFloat: traits = "Float"; break;
      case kTypeDouble: traits = "Double"; break;
      case kTypeBool: traits = "Bool"; break;
      default: break;
    }
    if (!traits.empty()) {
      traits = core::StrCat("::msg::internal::", traits, "ExtensionTraits");
      defaults = core::StrCat(", ", DefaultValue(*f));
    } else if (f->type == kTypeEnum) {
      traits = core::StrCat("::msg::internal::EnumExtensionTraits<",
                            CppName(*f->enum_type, file.package), ">");
      defaults = core::StrCat(", ", DefaultValue(*f));
    } else if (f->type == kTypeString || f->type == kTypeBytes) {
      traits = "::msg::internal::StringExtensionTraits";
      const std::string& text = f->has_default ? f->default_value.text : "";
      defaults = core::StrCat(",\n", ByteLiteral(text), "    , ", text.size());
    } else {
      traits = core::StrCat("::msg::internal::MessageExtensionTraits<",
                            CppName(*f->message_type, file.package), ">");
    }
    const std::string name =
        f->containing == nullptr
            ? f->name
            : core::StrCat(LocalName(f->containing->full_name, file.package), "_", f->name);
    core::StrAppend(&out, "inline const ::msg::ExtensionIdentifier<",
                    CppName(*f->extendee_type, file.package), ", ", traits, ">\n    ", name, "(",
                    f->number, ", ", f->type, ", ", f->packed ? "true" : "false", defaults,
                    ");\n");
  }
  return out.empty() ? out : "// Extensions, for the typed accessors of the classes they extend.\n" + out + "\n";
}

// Registers the extensions of RegisteredExtensions during static initialisation.
std::string ExtensionRegistrations(const FileModel& file,
                                   const std::set<const MessageModel*>& supported) {
  std::string calls;
  for (const FieldModel* f : RegisteredExtensions(file, supported)) {
    const std::string extendee = core::StrCat(
        "&", CppName(*f->extendee_type, file.package), "_default_instance_");
    const std::string common =
        core::StrCat(extendee, ", ", f->number, ", ", f->type, ", ",
                     f->label == kLabelRepeated ? "true" : "false", ", ",
                     f->packed ? "true" : "false");
    if (f->enum_type != nullptr) {
      core::StrAppend(&calls, "  ::msg::internal::ExtensionSet::RegisterEnumExtension(", common,
                      ", &", CppName(*f->enum_type, file.package), "_IsValid);\n");
    } else if (f->message_type != nullptr) {
      core::StrAppend(&calls, "  ::msg::internal::ExtensionSet::RegisterMessageExtension(",
                      common, ", &", CppName(*f->message_type, file.package),
                      "_default_instance_);\n");
    } else {
      core::StrAppend(&calls, "  ::msg::internal::ExtensionSet::RegisterExtension(", common,
                      ");\n");
    }
  }
  if (calls.empty()) return "";
  // Named after the file: the generated sources of one package may be compiled together.
  return core::StrCat("namespace {\nconst bool ", FileTableId(file.name),
                      "_extensions_registered = [] {\n", calls,
                      "  return true;\n}();\n}  // namespace\n\n");
}

// The descriptor schema's classes stay lite: the descriptor pool reads the unknown fields of its
// options messages as wire bytes, and the pool registers the file itself.
constexpr const char* kDescriptorSchemaName = "net/msg/proto/descriptor.proto";
constexpr int kFileOptimizeForOption = 9;
constexpr char kOptimizeForLiteRuntime = 3;

bool OptimizedForLite(const Compiler& compiler, const FileModel& file) {
  const OptionValues* values = compiler.FindOptions(file.options);
  if (values == nullptr) return false;
  const auto it = values->fields.find(kFileOptimizeForOption);
  return it != values->fields.end() && !it->second.scalars.empty() &&
         it->second.scalars.back() == std::string(1, kOptimizeForLiteRuntime);
}

// Whether `file`'s classes are msg::Message classes with descriptors: a file not optimised for
// the lite runtime, all of whose messages get classes (map entries included, message-set messages
// excluded), and whose imports have descriptors too (or are the descriptor schema). Other files
// keep lite classes, without classes for their map entries.
bool FileHasDescriptors(const Compiler& compiler, const FileModel& file) {
  if (file.name == kDescriptorSchemaName || OptimizedForLite(compiler, file)) return false;
  const std::set<const MessageModel*> supported = SupportedMessages(compiler, file);
  std::vector<const MessageModel*> all;
  CollectMessages(file.messages, &all);
  for (const MessageModel* m : all) {
    // A map entry gets a class of its own here: the repeated view of its map field holds them.
    const MessageTableFacts facts = GetMessageTableFacts(compiler, *m);
    if (m->map_entry ? !FieldsSupported(facts, *m, /*allow_map_entry=*/true)
                     : supported.count(m) == 0) {
      return false;
    }
    ClassLayout layout;
    std::string error;
    if (!LayoutClass(facts, *m, &layout, &error, /*with_descriptors=*/true)) return false;
  }
  for (const ImportModel& import : file.imports) {
    const FileModel* imported = compiler.FindFile(import.name);
    if (imported == nullptr) return false;
    if (imported->name != kDescriptorSchemaName && !FileHasDescriptors(compiler, *imported)) {
      return false;
    }
  }
  return true;
}

void GenerateMessages(const Compiler& compiler, const FileModel& file, bool with_descriptors,
                      MessageOutput* out) {
  const std::set<const MessageModel*> supported = SupportedMessages(compiler, file);
  std::vector<const MessageModel*> all;
  CollectMessages(file.messages, &all);
  auto use = [&](const FileModel* other) {
    if (other != nullptr && other != &file) out->includes.insert(Stem(other->name) + ".msg.h");
  };
  for (const MessageModel* m : all) {
    if (supported.count(m) == 0 && !(with_descriptors && m->map_entry)) continue;
    core::StrAppend(&out->forward, "class ", LocalName(m->full_name, file.package), ";\n");
    GenerateMessage(compiler, *m, with_descriptors, supported, out);
    for (const FieldModel& f : m->fields) {
      if (NeededClass(f) != nullptr) use(NeededClass(f)->file);
      if (f.enum_type != nullptr) use(f.enum_type->file);
      if (f.message_type != nullptr && f.message_type->map_entry &&
          f.message_type->fields[1].enum_type != nullptr) {
        use(f.message_type->fields[1].enum_type->file);
      }
    }
  }
  for (const FieldModel* f : RegisteredExtensions(file, supported)) {
    use(f->extendee_type->file);
    if (f->message_type != nullptr) use(f->message_type->file);
    if (f->enum_type != nullptr) use(f->enum_type->file);
  }
  if (!out->forward.empty()) out->forward += "\n";
  out->source += out->source_accessors;
  out->source += ExtensionRegistrations(file, supported);
  out->externs += ExtensionIdentifiers(file, supported);
}

}  // namespace

std::string DescriptorConstantName(const std::string& name) {
  std::string stem = Stem(name);
  const size_t slash = stem.rfind('/');
  if (slash != std::string::npos) stem = stem.substr(slash + 1);
  std::string out = "k";
  bool upper = true;
  for (char c : stem) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out + "DescriptorBytes";
}

GeneratedFiles GenerateCpp(const FileModel& file, const std::string& bytes,
                           const Compiler* compiler) {
  GeneratedFiles out;
  const std::string stem = Stem(file.name);
  out.header_name = stem + ".msg.h";
  out.source_name = stem + ".msg.cc";
  const std::string ns = Namespace(file.package);
  const std::string constant = DescriptorConstantName(file.name);
  const std::string open = ns.empty() ? "" : core::StrCat("namespace ", ns, " {\n\n");
  const std::string close = ns.empty() ? "" : core::StrCat("\n}  // namespace ", ns, "\n");
  const std::string guard = Guard(out.header_name);
  EnumOutput enums;
  for (const auto& e : file.enums) GenerateEnum(*e, "", &enums);
  GenerateEnums(file.messages, "", &enums);
  MessageOutput messages;
  const bool with_descriptors = compiler != nullptr && FileHasDescriptors(*compiler, file);
  if (compiler != nullptr) GenerateMessages(*compiler, file, with_descriptors, &messages);
  // A file with descriptors keeps its bytes in an array that its constant-initialised table
  // points at.
  ReflectionOutput reflection;
  std::string bytes_array, bytes_value = core::StrCat("(\n", ByteLiteral(bytes), "    , ",
                                                      bytes.size(), ")");
  if (with_descriptors) {
    const std::string array = FileTableId(file.name) + "_descriptor_bytes";
    bytes_array = core::StrCat("static const char ", array, "[] =\n", ByteLiteral(bytes), ";\n");
    bytes_value = core::StrCat("(::", array, ", ", bytes.size(), ")");
    std::vector<bool> imports_with_tables;
    for (const ImportModel& import : file.imports) {
      const FileModel* imported = compiler->FindFile(import.name);
      imports_with_tables.push_back(imported != nullptr &&
                                    FileHasDescriptors(*compiler, *imported));
    }
    GenerateFileReflection(*compiler, file, imports_with_tables, array, bytes.size(),
                           &reflection);
  }
  const std::string runtime_includes =
      messages.header.empty() && messages.externs.empty() ? ""
                              : "#include <bit>\n#include <cstdint>\n#include <new>\n"
                                "#include <string>\n#include <utility>\n\n"
                                "#include \"core/strings/cord.h\"\n"
                                "#include \"msg/internal/arena_string_ptr.h\"\n"
                                "#include \"msg/extension_identifier.h\"\n"
                                "#include \"msg/internal/extension_set.h\"\n"
                                "#include \"msg/internal/inlined_string_field.h\"\n"
                                "#include \"msg/internal/lazy_field.h\"\n"
                                "#include \"msg/internal/parse_table.h\"\n"
                                "#include \"msg/internal/string_piece_field.h\"\n"
                                "#include \"msg/internal/zero_fields_base.h\"\n"
                                "#include \"msg/map.h\"\n"
                                "#include \"msg/map_field.h\"\n"
                                "#include \"msg/message.h\"\n"
                                "#include \"msg/message_lite.h\"\n"
                                "#include \"msg/repeated_field.h\"\n"
                                "#include \"msg/repeated_ptr_field.h\"\n";
  const std::string source_includes =
      messages.source.empty() ? ""
                              : "#include <cstddef>\n#include <cstring>\n#include <limits>\n"
                                "#include <new>\n#include <type_traits>\n\n"
                                "#include \"core/base/internal/call_once.h\"\n"
                                "#include \"msg/arena.h\"\n"
                                "#include \"msg/generated_message_reflection.h\"\n"
                                "#include \"msg/internal/default_instance_storage.h\"\n"
                                "#include \"msg/internal/generated_message_util.h\"\n"
                                "#include \"msg/internal/tc_parser.h\"\n"
                                "#include \"msg/internal/wire_format_lite.h\"\n"
                                "#include \"msg/internal/wire_format_verify.h\"\n"
                                "#include \"msg/reflection.h\"\n"
                                "#include \"msg/wire_format.h\"\n\n"
                                "// Member offsets are checked against the parse tables.\n"
                                "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"\n";

  std::string imported;
  for (const std::string& header : messages.includes) {
    core::StrAppend(&imported, "#include \"", header, "\"\n");
  }
  out.header = core::StrCat("// Generated by msgc from ", file.name, ". Do not edit.\n#ifndef ",
                            guard, "\n#define ", guard, "\n\n#include <string_view>\n",
                            runtime_includes, imported, "\n", reflection.header_prelude, open,
                            enums.header, reflection.header, messages.forward,
                            messages.header, messages.externs,
                            "// The canonical bytes of the file's descriptor message.\n",
                            "extern const std::string_view ", constant, ";\n", close,
                            "\n#endif  // ", guard, "\n");
  out.source = core::StrCat("// Generated by msgc from ", file.name, ". Do not edit.\n#include \"",
                            out.header_name, "\"\n", source_includes, "\n", bytes_array, open,
                            enums.source, messages.declarations, "\n", messages.source,
                            "const std::string_view ", constant, bytes_value, ";\n", close,
                            reflection.source);
  return out;
}

}  // namespace msg::compiler
