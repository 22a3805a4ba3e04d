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
#include "msg/compiler/table_facts.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::compiler {

namespace {

constexpr size_t kBytesPerLine = 24;
// Default instances are built before the ordinary static initialisers (priority 65535) of any
// unit, so that a parse run from one meets them built. Their constructors depend on nothing
// dynamically initialised.
constexpr int kDefaultInstancePriority = 1000;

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

// "x.y" -> "x::y"; empty for no package.
std::string Namespace(const std::string& package) {
  std::string out;
  for (char c : package) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes as adjacent string literals of octal escapes, one line per kBytesPerLine bytes.
std::string ByteLiteral(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += kBytesPerLine) {
    out += "    \"";
    for (size_t j = i; j < bytes.size() && j < i + kBytesPerLine; ++j) {
      const unsigned v = static_cast<unsigned char>(bytes[j]);
      out += core::StrCat("\\", (v >> 6) & 7, (v >> 3) & 7, v & 7);
    }
    out += "\"\n";
  }
  if (out.empty()) out = "    \"\"\n";
  return out;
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

// How a field of a scalar or string type is held, sized and written.
struct ScalarKind {
  const char* cpp;     // the member type of a value
  const char* encode;  // varint types: the encoding function; null for fixed-size types
  int wire_type;
};

// Null for types that are not held as plain scalars or strings.
const ScalarKind* KindOf(int type) {
  static const ScalarKind kDouble{"double", nullptr, 1}, kFloat{"float", nullptr, 5},
      kInt64{"int64_t", "EncodeInt64", 0}, kUint64{"uint64_t", "EncodeUInt64", 0},
      kInt32{"int32_t", "EncodeInt32", 0}, kFixed64{"uint64_t", nullptr, 1},
      kFixed32{"uint32_t", nullptr, 5}, kBool{"bool", "EncodeBool", 0},
      kString{"std::string", nullptr, 2}, kUint32{"uint32_t", "EncodeUInt32", 0},
      kSfixed32{"int32_t", nullptr, 5}, kSfixed64{"int64_t", nullptr, 1},
      kSint32{"int32_t", "EncodeSInt32", 0}, kSint64{"int64_t", "EncodeSInt64", 0};
  switch (type) {
    case kTypeDouble: return &kDouble;
    case kTypeFloat: return &kFloat;
    case kTypeInt64: return &kInt64;
    case kTypeUint64: return &kUint64;
    case kTypeInt32: return &kInt32;
    case kTypeFixed64: return &kFixed64;
    case kTypeFixed32: return &kFixed32;
    case kTypeBool: return &kBool;
    case kTypeString:
    case kTypeBytes: return &kString;
    case kTypeUint32: return &kUint32;
    case kTypeSfixed32: return &kSfixed32;
    case kTypeSfixed64: return &kSfixed64;
    case kTypeSint32: return &kSint32;
    case kTypeSint64: return &kSint64;
    default: return nullptr;
  }
}

// Enums are held and written as int32.
const ScalarKind kEnumKind{"int", "EncodeInt32", 0};

// The C++ name of a message or enum declared in `package`: its name below the package with
// '.' as '_'.
std::string LocalName(const std::string& full_name, const std::string& package) {
  std::string name = package.empty() ? full_name : full_name.substr(package.size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The C++ name of a message or enum as code in `package` names it: its local name, qualified
// with its own namespace when that is another one.
std::string CppName(const std::string& full_name, const FileModel& file,
                    const std::string& package) {
  const std::string local = LocalName(full_name, file.package);
  if (file.package == package) return local;
  return core::StrCat("::", Namespace(file.package), file.package.empty() ? "" : "::", local);
}
std::string CppName(const MessageModel& m, const std::string& package) {
  return CppName(m.full_name, *m.file, package);
}
std::string CppName(const EnumModel& e, const std::string& package) {
  return CppName(e.full_name, *e.file, package);
}

// The C++ expression of a scalar or enum field's default: declared, or zero (an enum's first
// value).
std::string DefaultValue(const FieldModel& field) {
  if (field.type == kTypeEnum) {
    const EnumModel& e = *field.enum_type;
    if (field.has_default) {
      for (const EnumValueModel& v : e.values) {
        if (v.name == field.default_text) return core::StrCat(v.number);
      }
    }
    return core::StrCat(e.values.front().number);
  }
  if (!field.has_default) return "0";
  const std::string& text = field.default_text;
  switch (field.type) {
    case kTypeDouble:
    case kTypeFloat: {
      const char* type = field.type == kTypeDouble ? "double" : "float";
      if (text == "inf" || text == "-inf") {
        return core::StrCat(text[0] == '-' ? "-" : "", "std::numeric_limits<", type,
                            ">::infinity()");
      }
      if (text == "nan") return core::StrCat("std::numeric_limits<", type, ">::quiet_NaN()");
      return core::StrCat("static_cast<", type, ">(", text, ")");
    }
    case kTypeInt32:
    case kTypeSint32:
    case kTypeSfixed32:
      return text == "-2147483648" ? "(-2147483647 - 1)" : text;
    case kTypeInt64:
    case kTypeSint64:
    case kTypeSfixed64:
      return text == "-9223372036854775808" ? "(-9223372036854775807L - 1)" : text + "L";
    case kTypeUint32:
    case kTypeFixed32:
      return text + "u";
    case kTypeUint64:
    case kTypeFixed64:
      return text + "uL";
    default:
      return text;  // bool
  }
}

bool IsMessageField(const internal::TcFieldFacts& f) {
  return f.type == kTypeMessage || f.type == kTypeGroup;
}

// Whether a split field can be held in the split part: singular scalars, enums and plain strings
// (the split part is copied byte for byte from its default when first written).
bool SplitSupported(const internal::TcFieldFacts& f) {
  if (f.repeated || f.in_real_oneof || f.is_map || IsMessageField(f)) return false;
  if (f.type == kTypeEnum) return true;
  const bool is_string = f.type == kTypeString || f.type == kTypeBytes;
  return KindOf(f.type) != nullptr && (!is_string || (f.ctype == 0 && !f.options.is_string_inlined));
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

// Whether `message`'s own fields allow a class yet: scalars, strings (plain or Cord, inlined or
// singular string-piece outside oneofs; with a declared default only as plain strings), enums,
// sub-messages (lazy ones too), maps of what msg::Map holds, and split fields that
// SplitSupported allows.
bool FieldsSupported(const MessageTableFacts& facts, const MessageModel& message) {
  if (message.map_entry || (message.message_set_wire_format && !message.fields.empty())) {
    return false;
  }
  for (size_t i = 0; i < facts.fields.size(); ++i) {
    const internal::TcFieldFacts& f = facts.facts.fields[i];
    const FieldModel& model = *facts.fields[i];
    const bool known_type = f.type == kTypeEnum   ? model.enum_type != nullptr
                            : IsMessageField(f) ? model.message_type != nullptr
                                                : KindOf(f.type) != nullptr;
    if (!known_type || (f.is_map && !MapSupported(model)) || f.weak ||
        (f.ctype == 2 && (f.repeated || f.in_real_oneof)) ||
        (f.options.is_string_inlined && (f.in_real_oneof || f.repeated)) ||
        (f.options.should_split && !SplitSupported(f)) ||
        (model.oneof_index >= 0 && !f.in_real_oneof) ||
        (model.has_default && KindOf(f.type) == KindOf(kTypeString) &&
         (f.ctype != 0 || f.options.is_string_inlined))) {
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

std::string HasExpr(int idx, const std::string& object) {
  return core::StrCat("(", object, "_has_bits_[", idx / 32, "] & (1u << ", idx % 32, ")) != 0");
}
std::string MarkStmt(int idx) {
  return core::StrCat("_has_bits_[", idx / 32, "] |= 1u << ", idx % 32, ";");
}

// The C++ type of a map entry's key or value as msg::Map holds it: enums as int.
std::string MapElementType(const FieldModel& f, const std::string& package) {
  if (f.type == kTypeEnum) return "int";
  if (f.type == kTypeMessage) return CppName(*f.message_type, package);
  return KindOf(f.type)->cpp;
}

// The map description word of a map field whose entry has `key` and `value` (see MapAuxInfo),
// as an expression that takes the node's layout from `map_type`, the field's msg::Map.
std::string MapInfoWord(const internal::TcFieldFacts& f, const FieldModel& key,
                        const FieldModel& value, const std::string& map_type) {
  using Info = internal::MapAuxInfo;
  auto card = [&f](const FieldModel& e) {
    uint8_t wire = 0, kind = Info::kKind32, flags = 0;
    switch (e.type) {
      case kTypeDouble: case kTypeFixed64: case kTypeSfixed64: wire = 1; kind = Info::kKind64; break;
      case kTypeFloat: case kTypeFixed32: case kTypeSfixed32: wire = 5; break;
      case kTypeInt64: case kTypeUint64: case kTypeSint64: kind = Info::kKind64; break;
      case kTypeBool: kind = Info::kKindBool; break;
      case kTypeString: case kTypeBytes: wire = 2; kind = Info::kKindString; break;
      case kTypeMessage: wire = 2; kind = Info::kKindMessage; break;
      default: break;  // 32-bit varints and enums
    }
    if (e.type == kTypeSint32 || e.type == kTypeSint64 ||
        (e.type == kTypeString && f.utf8_mode != internal::Utf8CheckMode::kNone)) {
      flags |= Info::kZigZagOrUtf8;
    }
    if (e.type == kTypeInt32 || e.type == kTypeInt64 || e.type == kTypeSint32 ||
        e.type == kTypeSint64 || e.type == kTypeSfixed32 || e.type == kTypeSfixed64 ||
        e.type == kTypeEnum) {
      flags |= Info::kSigned;
    }
    return Info::MakeCard(wire, kind, flags);
  };
  uint64_t flags = Info::kSupported | Info::kLite;
  if (f.utf8_mode == internal::Utf8CheckMode::kStrict) flags |= Info::kFailOnUtf8;
  if (f.map_value_closed_enum) flags |= Info::kValidatedEnum;
  return core::StrCat("::msg::internal::MapAuxInfo::Make(", card(key), ", ", card(value), ", ",
                      flags, "u, static_cast<uint16_t>(", map_type,
                      "::kValueOffset), static_cast<uint16_t>(", map_type, "::NodeSize()))");
}

std::string MapType(const FieldModel& map_field, const std::string& package) {
  const FieldModel& key = map_field.message_type->fields[0];
  const FieldModel& value = map_field.message_type->fields[1];
  return core::StrCat("::msg::Map<", MapElementType(key, package), ", ",
                      MapElementType(value, package), ">");
}

// The parse table as one constant: a struct of 8-byte words, of which the default instance,
// the fallback and the fast targets are pointers.
std::string TableDefinition(const std::string& cls, const std::string& package,
                            const MessageTableFacts& facts,
                            const internal::TailCallTableInfo& info, const ClassLayout& layout,
                            size_t* size) {
  internal::TableLayout table =
      internal::LayoutFromInfo(facts.facts, info, layout.placement, nullptr);
  const internal::ParseTable built = internal::BuildParseTable(table);
  const size_t words = (built.size_bytes() + 7) / 8;
  *size = built.size_bytes();
  std::vector<std::string> pointer(words);
  pointer[4] = core::StrCat("static_cast<const ::msg::MessageLite*>(&", cls, "_default_instance_)");
  pointer[5] = "&::msg::internal::TcParser::GenericFallbackLite";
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
                               MapType(field, package));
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

// Accessors and operations of a sub-message field (written as a group or length-delimited) of
// class `sub`. Accessors that convert between `sub` and MessageLite go out of line, where every
// class of the file is complete.
void GenerateMessageField(const std::string& cls, const internal::TcFieldFacts& f,
                          const std::string& sub, const std::string& n, std::string* accessors,
                          std::string* outline, std::string* dtor, std::string* clear,
                          std::string* merge, std::string* size, std::string* serialize,
                          std::string* required) {
  const bool group = f.type == kTypeGroup;
  const std::string write = group
      ? core::StrCat("::msg::internal::WireFormatLite::InternalWriteGroup(", f.number, ", ")
      : core::StrCat("::msg::internal::WireFormatLite::InternalWriteMessage(", f.number, ", ");
  auto element_size = [&](const std::string& element) {
    return group ? core::StrCat("2 * ::msg::internal::TagSize(", f.number, ") + ", element,
                                ".ByteSizeLong()")
                 : core::StrCat("::msg::internal::LengthDelimitedFieldSize(", f.number, ", ",
                                element, ".ByteSizeLong())");
  };
  auto element_write = [&](const std::string& element) {
    return group ? core::StrCat(write, element, ", _ptr, _stream)")
                 : core::StrCat(write, element, ", ", element, ".GetCachedSize(), _ptr, _stream)");
  };
  if (f.repeated) {
    core::StrAppend(accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  const ", sub, "& ", n, "(int _i) const;\n", "  ", sub, "* mutable_", n,
                    "(int _i);\n", "  ", sub, "* add_", n, "();\n",
                    "  const ::msg::RepeatedPtrField<::msg::MessageLite>& ", n,
                    "() const { return ", n, "_; }\n", "  void clear_", n, "() { ", n,
                    "_.Clear(); }\n");
    core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "(int _i) const {\n",
                    "  return static_cast<const ", sub, "&>(", n, "_.Get(_i));\n}\n", sub, "* ",
                    cls, "::mutable_", n, "(int _i) { return static_cast<", sub, "*>(", n,
                    "_.Mutable(_i)); }\n", sub, "* ", cls, "::add_", n, "() {\n",
                    "  return static_cast<", sub, "*>(", n, "_.Add(", sub,
                    "::default_instance()));\n}\n\n");
    core::StrAppend(clear, "  ", n, "_.Clear();\n");
    core::StrAppend(merge, "  for (int _i = 0; _i < _from.", n, "_size(); ++_i) add_", n,
                    "()->MergeFrom(_from.", n, "(_i));\n");
    core::StrAppend(size, "  for (int _i = 0; _i < ", n, "_size(); ++_i) _n += ",
                    element_size(core::StrCat(n, "(_i)")), ";\n");
    core::StrAppend(serialize, "  for (int _i = 0; _i < ", n, "_size(); ++_i) _ptr = ",
                    element_write(core::StrCat(n, "(_i)")), ";\n");
    core::StrAppend(required, "  for (int _i = 0; _i < ", n, "_size(); ++_i) {\n    if (!", n,
                    "(_i).IsInitialized()) return false;\n  }\n");
    return;
  }
  const int h = f.hasbit_idx;
  const std::string has = HasExpr(h, "");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n", "  const ",
                  sub, "& ", n, "() const;\n", "  ", sub, "* mutable_", n, "();\n",
                  "  void clear_", n, "();\n");
  core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  return ", n,
                  "_ != nullptr ? *", n, "_ : ", sub, "::default_instance();\n}\n", sub, "* ",
                  cls, "::mutable_", n, "() {\n  ", MarkStmt(h), "\n  if (", n, "_ == nullptr) ",
                  n, "_ = ::msg::Arena::Create<", sub, ">(GetArena(), GetArena());\n  return ",
                  n, "_;\n}\n", "void ", cls, "::clear_", n, "() {\n  if (", n, "_ != nullptr) ",
                  n, "_->Clear();\n  _has_bits_[", h / 32, "] &= ~(1u << ", h % 32,
                  ");\n}\n\n");
  core::StrAppend(dtor, "  if (GetArena() == nullptr) delete ", n, "_;\n");
  core::StrAppend(clear, "  if (", n, "_ != nullptr) ", n, "_->Clear();\n");
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") mutable_", n, "()->MergeFrom(_from.", n,
                  "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ", element_size(core::StrCat("(*", n, "_)")),
                  ";\n");
  core::StrAppend(serialize, "  if (", has, ") _ptr = ", element_write(core::StrCat("(*", n, "_)")),
                  ";\n");
  core::StrAppend(required, "  if (", has, " && !", n, "_->IsInitialized()) return false;\n");
}

// Accessors and operations of a member of a oneof, whose case word is `_oneof_case_[word]`.
// `clear` gets the member's part of the oneof's clear_NAME switch.
void GenerateOneofField(const std::string& cls, const internal::TcFieldFacts& f,
                        const FieldModel& model, const std::string& package, int word,
                        const std::string& oneof, std::string* accessors, std::string* outline,
                        std::string* clear_case, std::string* merge, std::string* size,
                        std::string* serialize, std::string* required) {
  const std::string& n = model.name;
  const std::string has = core::StrCat("_oneof_case_[", word, "] == ", f.number);
  const std::string take = core::StrCat("if (!(", has, ")) { clear_", oneof, "(); _oneof_case_[",
                                        word, "] = ", f.number, ";");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n", "  void clear_",
                  n, "() { if (", has, ") clear_", oneof, "(); }\n");
  core::StrAppend(merge, "    case ", f.number, ":\n");
  if (IsMessageField(f) && f.options.lazy_opt != 0) {
    // A lazy member is a lazy field of its own while set, made as the parser makes it.
    const std::string sub = CppName(*model.message_type, package);
    const std::string prototype = core::StrCat("&", sub, "::default_instance()");
    core::StrAppend(accessors, "  const ", sub, "& ", n, "() const;\n  ", sub, "* mutable_", n,
                    "();\n");
    core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  if (!(", has,
                    ")) return ", sub, "::default_instance();\n  return static_cast<const ", sub,
                    "&>(", n, "_->GetByPrototype(", prototype, ", GetArena()));\n}\n", sub, "* ",
                    cls, "::mutable_", n, "() {\n  ", take, " ", n,
                    "_ = ::msg::internal::NewOneofLazyField(GetArena()); }\n  return static_cast<",
                    sub, "*>(", n, "_->MutableByPrototype(", prototype, ", GetArena()));\n}\n\n");
    core::StrAppend(clear_case, "    case ", f.number, ":\n      if (GetArena() == nullptr) "
                    "::msg::internal::DeleteOneofLazyField(", n, "_);\n      break;\n");
    core::StrAppend(merge, "      mutable_", n, "()->MergeFrom(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number, ") + ", n,
                    "_->ByteSizeLong();\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = ", n, "_->InternalWrite(", prototype,
                    ", ", f.number, ", _ptr, _stream);\n");
    core::StrAppend(required, "  if (", has, " && !", n, "_->IsInitialized(", prototype,
                    ", GetArena())) return false;\n");
    return;
  }
  if (IsMessageField(f)) {
    const std::string sub = CppName(*model.message_type, package);
    const bool group = f.type == kTypeGroup;
    core::StrAppend(accessors, "  const ", sub, "& ", n, "() const;\n  ", sub, "* mutable_", n,
                    "();\n");
    core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  return ", has,
                    " ? *", n, "_ : ", sub, "::default_instance();\n}\n", sub, "* ", cls,
                    "::mutable_", n, "() {\n  ", take, " ", n, "_ = ::msg::Arena::Create<", sub,
                    ">(GetArena(), GetArena()); }\n  return ", n, "_;\n}\n\n");
    core::StrAppend(clear_case, "    case ", f.number, ":\n      if (GetArena() == nullptr) delete ",
                    n, "_;\n      break;\n");
    core::StrAppend(merge, "      mutable_", n, "()->MergeFrom(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ",
                    group ? core::StrCat("2 * ::msg::internal::TagSize(", f.number, ") + ", n,
                                         "_->ByteSizeLong()")
                          : core::StrCat("::msg::internal::LengthDelimitedFieldSize(", f.number,
                                         ", ", n, "_->ByteSizeLong())"),
                    ";\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WireFormatLite::",
                    group ? core::StrCat("InternalWriteGroup(", f.number, ", *", n, "_, ")
                          : core::StrCat("InternalWriteMessage(", f.number, ", *", n, "_, ", n,
                                         "_->GetCachedSize(), "),
                    "_ptr, _stream);\n");
    core::StrAppend(required, "  if (", has, " && !", n, "_->IsInitialized()) return false;\n");
    return;
  }
  if (f.ctype == 1) {
    // A Cord member is a heap Cord of its own while set, made as the parser makes it.
    core::StrAppend(accessors, "  const ::core::Cord& ", n, "() const;\n", "  ::core::Cord* mutable_",
                    n, "();\n", "  void set_", n, "(const ::core::Cord& _v) { *mutable_", n,
                    "() = _v; }\n");
    core::StrAppend(outline, "const ::core::Cord& ", cls, "::", n, "() const {\n",
                    "  static const ::core::Cord* const _empty = new ::core::Cord();\n",
                    "  return ", has, " ? *", n, "_ : *_empty;\n}\n", "::core::Cord* ", cls,
                    "::mutable_", n, "() {\n  ", take, " ", n,
                    "_ = ::msg::internal::NewOneofCord(GetArena()); }\n  return ", n,
                    "_;\n}\n\n");
    core::StrAppend(clear_case, "    case ", f.number, ":\n      if (GetArena() == nullptr) "
                    "::msg::internal::arena_delete_object<::core::Cord>(", n, "_);\n      break;\n");
    core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", n, "_->size());\n");
    core::StrAppend(serialize, "  if (", has, ") {\n    _ptr = _stream->EnsureSpace(_ptr);\n",
                    "    _ptr = ::msg::io::EpsCopyOutputStream::WriteLengthDelim(", f.number,
                    ", static_cast<uint32_t>(", n, "_->size()), _ptr);\n",
                    "    _ptr = _stream->WriteCord(*", n, "_, _ptr);\n  }\n");
    return;
  }
  if (f.type == kTypeString || f.type == kTypeBytes) {
    if (model.has_default) {
      // The declared default, read while another member (or none) is set and taken by
      // mutable_x; a constant-initialised LazyString of this source file.
      const std::string def = core::StrCat(cls, "_", n, "_default_");
      core::StrAppend(accessors, "  const std::string& ", n, "() const;\n");
      core::StrAppend(outline, "static const ::msg::internal::LazyString ", def, "(\n",
                      ByteLiteral(model.default_value.text), "    , ",
                      model.default_value.text.size(), ");\n", "const std::string& ", cls,
                      "::", n, "() const {\n  return ", has, " ? ", n, "_.Get() : ", def,
                      ".get();\n}\n\n");
      core::StrAppend(accessors, "  void set_", n, "(std::string_view _v) { mutable_", n,
                      "()->assign(_v.data(), _v.size()); }\n", "  std::string* mutable_", n,
                      "();\n");
      core::StrAppend(outline, "std::string* ", cls, "::mutable_", n, "() {\n  ", take, " ", n,
                      "_.InitDefault(); ", n, "_.Set(", def, ".get(), GetArena()); }\n  return ",
                      n, "_.Mutable(GetArena());\n}\n\n");
    } else {
      core::StrAppend(accessors, "  const std::string& ", n, "() const {\n    return ", has,
                      " ? ", n, "_.Get() : ::msg::internal::fixed_address_empty_string;\n  }\n",
                      "  void set_", n, "(std::string_view _v) { mutable_", n,
                      "()->assign(_v.data(), _v.size()); }\n", "  std::string* mutable_", n,
                      "() {\n    ", take, " ", n, "_.InitDefault(); }\n    return ", n,
                      "_.Mutable(GetArena());\n  }\n");
    }
    core::StrAppend(clear_case, "    case ", f.number, ":\n      ", n, "_.Destroy();\n      break;\n");
    core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", n, "_.Get().size());\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = _stream->WriteString(", f.number, ", ", n,
                    "_.Get(), _stream->EnsureSpace(_ptr));\n");
    return;
  }
  const ScalarKind& kind = f.type == kTypeEnum ? kEnumKind : *KindOf(f.type);
  const std::string value_type =
      f.type == kTypeEnum ? CppName(*model.enum_type, package) : kind.cpp;
  core::StrAppend(accessors, "  ", value_type, " ", n, "() const {\n    return ", has,
                  " ? static_cast<", value_type, ">(", n, "_) : static_cast<", value_type, ">(",
                  DefaultValue(model), ");\n  }\n", "  void set_", n, "(", value_type,
                  " _v) {\n    ", take, " }\n    ", n, "_ = _v;\n  }\n");
  core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
  if (kind.encode != nullptr) {
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                    ") + ::msg::internal::VarintSize(::msg::internal::", kind.encode, "(", n,
                    "_));\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WriteVarintField(",
                    f.number, ", ::msg::internal::", kind.encode, "(", n, "_), _ptr, _stream);\n");
  } else {
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                    ") + sizeof(", kind.cpp, ");\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WriteFixedField(",
                    f.number, ", ", n, "_, _ptr, _stream);\n");
  }
}

// Accessors and operations of a Cord string field.
void GenerateCordField(const internal::TcFieldFacts& f, const std::string& n,
                       std::string* accessors, std::string* clear, std::string* merge,
                       std::string* size, std::string* serialize) {
  const std::string write = core::StrCat(
      "_ptr = _stream->EnsureSpace(_ptr);\n    _ptr = ::msg::io::EpsCopyOutputStream::"
      "WriteLengthDelim(", f.number, ", static_cast<uint32_t>(");
  if (f.repeated) {
    core::StrAppend(accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  const ::core::Cord& ", n, "(int _i) const { return ", n, "_.Get(_i); }\n",
                    "  void add_", n, "(const ::core::Cord& _v) { ", n, "_.Add(_v); }\n",
                    "  void clear_", n, "() { ", n, "_.Clear(); }\n");
    core::StrAppend(clear, "  ", n, "_.Clear();\n");
    core::StrAppend(merge, "  for (int _i = 0; _i < _from.", n, "_size(); ++_i) ", n,
                    "_.Add(_from.", n, "(_i));\n");
    core::StrAppend(size, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) _n += "
                    "::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                    "_.Get(_i).size());\n");
    core::StrAppend(serialize, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) {\n    ", write, n,
                    "_.Get(_i).size()), _ptr);\n    _ptr = _stream->WriteCord(", n,
                    "_.Get(_i), _ptr);\n  }\n");
    return;
  }
  const int h = f.hasbit_idx;
  const std::string has = HasExpr(h, "");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n",
                  "  const ::core::Cord& ", n, "() const { return ", n, "_; }\n", "  void set_",
                  n, "(const ::core::Cord& _v) { ", MarkStmt(h), " ", n, "_ = _v; }\n",
                  "  ::core::Cord* mutable_", n, "() { ", MarkStmt(h), " return &", n, "_; }\n",
                  "  void clear_", n, "() { ", n, "_.Clear(); _has_bits_[", h / 32, "] &= ~(1u << ",
                  h % 32, "); }\n");
  core::StrAppend(clear, "  ", n, "_.Clear();\n");
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                  f.number, ", ", n, "_.size());\n");
  core::StrAppend(serialize, "  if (", has, ") {\n    ", write, n, "_.size()), _ptr);\n    _ptr = "
                  "_stream->WriteCord(", n, "_, _ptr);\n  }\n");
}

// Accessors and operations of an inlined string field. On an arena its storage starts donated
// (bit `inlined_string_idx` of the donation words): the arena's, written in place while it fits
// and forgotten, not freed, by the destructor.
void GenerateInlinedField(const internal::TcFieldFacts& f, const std::string& n,
                          std::string* accessors, std::string* ctor, std::string* dtor,
                          std::string* clear, std::string* merge, std::string* size,
                          std::string* serialize) {
  const int h = f.hasbit_idx;
  const int d = f.inlined_string_idx;
  const std::string word = core::StrCat("_inlined_string_donated_[", d / 32, "]");
  const std::string mask = core::StrCat("(1u << ", d % 32, ")");
  const std::string donated = core::StrCat("(", word, " & ", mask, ") != 0");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", HasExpr(h, ""), "; }\n",
                  "  const std::string& ", n, "() const { return ", n, "_.Get(); }\n",
                  "  void set_", n, "(std::string_view _v) {\n    ", MarkStmt(h), "\n    if (",
                  donated, ") {\n      ", n, "_.UpdateDonatedString(GetArena(), _v);\n",
                  "    } else {\n      ", n, "_.UnsafeMutablePointer()->assign(_v.data(), "
                  "_v.size());\n    }\n  }\n",
                  "  std::string* mutable_", n, "() {\n    ", MarkStmt(h), "\n    if (", donated,
                  ") {\n      ", n, "_.Set(std::string(", n, "_.Get()), GetArena(), true, &", word,
                  ", ", mask, ", this);\n    }\n    return ", n, "_.UnsafeMutablePointer();\n  }\n",
                  "  void clear_", n, "() { ", n, "_.UnsafeMutablePointer()->clear(); _has_bits_[",
                  h / 32, "] &= ~(1u << ", h % 32, "); }\n");
  core::StrAppend(ctor, "  if (arena != nullptr) ", word, " |= ", mask, ";\n");
  core::StrAppend(dtor, "  if (", donated, ") new (", n,
                  "_.UnsafeMutablePointer()) std::string();\n");
  core::StrAppend(clear, "  ", n, "_.UnsafeMutablePointer()->clear();\n");
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", HasExpr(h, ""),
                  ") _n += ::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                  "_.Get().size());\n");
  core::StrAppend(serialize, "  if (", HasExpr(h, ""), ") _ptr = _stream->WriteString(", f.number,
                  ", ", n, "_.Get(), _stream->EnsureSpace(_ptr));\n");
}

// Accessors and operations of a singular string-piece field: a view of its own copy of the
// value (parses copy unless the input is aliased), in the message's arena when it has one.
void GenerateStringPieceField(const internal::TcFieldFacts& f, const std::string& n,
                              std::string* accessors, std::string* ctor_init, std::string* clear,
                              std::string* merge, std::string* size, std::string* serialize) {
  const int h = f.hasbit_idx;
  const std::string has = HasExpr(h, "");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n",
                  "  std::string_view ", n, "() const { return ", n, "_.Get(); }\n",
                  "  void set_", n, "(std::string_view _v) { ", MarkStmt(h), " ", n,
                  "_.CopyFrom(_v); }\n", "  void clear_", n, "() { ", n,
                  "_.SetAliased({}); _has_bits_[", h / 32, "] &= ~(1u << ", h % 32, "); }\n");
  core::StrAppend(ctor_init, ", ", n, "_(arena)");
  core::StrAppend(clear, "  ", n, "_.SetAliased({});\n");
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                  f.number, ", ", n, "_.Get().size());\n");
  core::StrAppend(serialize, "  if (", has, ") _ptr = _stream->WriteBytes(", f.number, ", ", n,
                  "_.Get(), _stream->EnsureSpace(_ptr));\n");
}

// The size and the writing of one entry field (number 1 or 2) of a map entry, `v` its value.
std::string MapEntryFieldSize(const FieldModel& e, int number, const std::string& v) {
  if (e.type == kTypeString || e.type == kTypeBytes) {
    return core::StrCat("::msg::internal::LengthDelimitedFieldSize(", number, ", ", v, ".size())");
  }
  if (e.type == kTypeMessage) {
    return core::StrCat("::msg::internal::LengthDelimitedFieldSize(", number, ", ", v,
                        ".ByteSizeLong())");
  }
  const ScalarKind& kind = e.type == kTypeEnum ? kEnumKind : *KindOf(e.type);
  if (kind.encode == nullptr) return core::StrCat("1 + sizeof(", kind.cpp, ")");
  return core::StrCat("1 + ::msg::internal::VarintSize(::msg::internal::", kind.encode, "(", v,
                      "))");
}
std::string MapEntryFieldWrite(const FieldModel& e, int number, const std::string& v) {
  if (e.type == kTypeString || e.type == kTypeBytes) {
    return core::StrCat("_stream->WriteString(", number, ", ", v, ", _stream->EnsureSpace(_ptr))");
  }
  if (e.type == kTypeMessage) {
    return core::StrCat("::msg::internal::WireFormatLite::InternalWriteMessage(", number, ", ", v,
                        ", ", v, ".GetCachedSize(), _ptr, _stream)");
  }
  const ScalarKind& kind = e.type == kTypeEnum ? kEnumKind : *KindOf(e.type);
  if (kind.encode == nullptr) {
    return core::StrCat("::msg::internal::WriteFixedField(", number, ", ", v, ", _ptr, _stream)");
  }
  return core::StrCat("::msg::internal::WriteVarintField(", number, ", ::msg::internal::",
                      kind.encode, "(", v, "), _ptr, _stream)");
}

// Accessors and operations of a map field: the whole map (`x()`, `mutable_x()`, `x_size()`,
// `clear_x()`), written as one entry message per element. A map of messages gets the function
// that builds a value in its node, which the parse table points at.
void GenerateMapField(const std::string& cls, const internal::TcFieldFacts& f,
                      const FieldModel& model, const std::string& package,
                      std::string* accessors, std::string* outline, std::string* ctor_init,
                      std::string* clear, std::string* merge, std::string* size,
                      std::string* serialize, std::string* required) {
  const std::string& n = model.name;
  const FieldModel& key = model.message_type->fields[0];
  const FieldModel& value = model.message_type->fields[1];
  const std::string type = MapType(model, package);
  core::StrAppend(accessors, "  const ", type, "& ", n, "() const { return ", n, "_; }\n", "  ",
                  type, "* mutable_", n, "() { return &", n, "_; }\n", "  int ", n,
                  "_size() const { return static_cast<int>(", n, "_.size()); }\n",
                  "  void clear_", n, "() { ", n, "_.clear(); }\n");
  core::StrAppend(ctor_init, ", ", n, "_(arena)");
  core::StrAppend(clear, "  ", n, "_.clear();\n");
  core::StrAppend(merge, "  ", n, "_.MergeFrom(_from.", n, "_);\n");
  const std::string entry_size =
      core::StrCat(MapEntryFieldSize(key, 1, "_k"), " + ", MapEntryFieldSize(value, 2, "_v"));
  core::StrAppend(size, "  ", n, "_.ForEach(\n      [&_n]([[maybe_unused]] const auto& _k, [[maybe_unused]] const auto& _v) {\n",
                  "    _n += ::msg::internal::LengthDelimitedFieldSize(", f.number, ", ",
                  entry_size, ");\n  });\n");
  // Sizes of message values were cached by ByteSizeLong, which a serialisation follows.
  std::string cached_entry_size = entry_size;
  if (value.type == kTypeMessage) {
    cached_entry_size = core::StrCat(MapEntryFieldSize(key, 1, "_k"),
                                     " + ::msg::internal::LengthDelimitedFieldSize(2, "
                                     "static_cast<size_t>(_v.GetCachedSize()))");
  }
  core::StrAppend(serialize, "  ", n, "_.ForEach([&_ptr, _stream](const auto& _k, const auto& _v) {\n",
                  "    _ptr = _stream->EnsureSpace(_ptr);\n",
                  "    _ptr = ::msg::io::EpsCopyOutputStream::WriteLengthDelim(", f.number,
                  ", static_cast<uint32_t>(", cached_entry_size, "), _ptr);\n",
                  "    _ptr = ", MapEntryFieldWrite(key, 1, "_k"), ";\n",
                  "    _ptr = ", MapEntryFieldWrite(value, 2, "_v"), ";\n  });\n");
  if (value.type == kTypeMessage) {
    const std::string sub = CppName(*value.message_type, package);
    core::StrAppend(required, "  {\n    bool _ok = true;\n    ", n,
                    "_.ForEach([&_ok](const auto&, const auto& _v) { _ok = _ok && "
                    "_v.IsInitialized(); });\n    if (!_ok) return false;\n  }\n");
    core::StrAppend(outline, "static void ", cls, "_", n, "_create_(::msg::Arena* _arena, void* _place) {\n",
                    "  auto* _m = new (_place) ", sub, "(_arena);\n",
                    "  if (_arena != nullptr) _arena->AddCleanup(_m, "
                    "&::msg::internal::cleanup::arena_destruct_object<", sub, ">);\n}\n\n");
  }
}

// Accessors and operations of a field of the split part `Cls_Split`: read through `_split_`,
// which points at the shared default part until the first write makes the message its own.
void GenerateSplitField(const std::string& cls, const internal::TcFieldFacts& f,
                        const FieldModel& model, const std::string& package,
                        std::string* accessors, std::string* static_members,
                        std::string* declarations, std::string* dtor, std::string* clear,
                        std::string* merge, std::string* size, std::string* serialize) {
  const std::string& n = model.name;
  const int h = f.hasbit_idx;
  const std::string has = HasExpr(h, "");
  const std::string field = core::StrCat("_split_->", n, "_");
  const std::string own = core::StrCat("_mutable_split()->", n, "_");
  const std::string unbit = core::StrCat("_has_bits_[", h / 32, "] &= ~(1u << ", h % 32, ");");
  const std::string is_own = core::StrCat("_split_ != &", cls, "_default_split_");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n");
  if (f.type == kTypeString || f.type == kTypeBytes) {
    const std::string def = model.has_default ? core::StrCat("_", n, "_default_") : "";
    const std::string reset = model.has_default
                                  ? core::StrCat(field, ".ClearToDefault(", def, ", GetArena());")
                                  : core::StrCat(field, ".ClearToEmpty();");
    if (model.has_default) {
      core::StrAppend(static_members, "  static const ::msg::internal::LazyString ", def, ";\n");
      core::StrAppend(declarations, "const ::msg::internal::LazyString ", cls, "::", def, "(\n",
                      ByteLiteral(model.default_value.text), "    , ",
                      model.default_value.text.size(), ");\n");
    }
    core::StrAppend(accessors, "  const std::string& ", n, "() const { return ", field, ".Get(",
                    def, "); }\n", "  void set_", n, "(std::string_view _v) { ", MarkStmt(h), " ",
                    own, ".Set(_v, GetArena()); }\n", "  std::string* mutable_", n, "() {\n    ",
                    MarkStmt(h), "\n",
                    model.has_default ? core::StrCat("    if (", own, ".IsDefault()) ", own,
                                                     ".Set(", def, ".get(), GetArena());\n")
                                      : "",
                    "    return ", own, ".Mutable(GetArena());\n  }\n", "  void clear_", n,
                    "() {\n    if (", is_own, ") ", reset, "\n    ", unbit, "\n  }\n");
    core::StrAppend(dtor, "    ", field, ".Destroy();\n");
    core::StrAppend(clear, "    ", reset, "\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", field, ".Get().size());\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = _stream->WriteString(", f.number, ", ",
                    field, ".Get(), _stream->EnsureSpace(_ptr));\n");
  } else {
    const ScalarKind& kind = f.type == kTypeEnum ? kEnumKind : *KindOf(f.type);
    const std::string value_type =
        f.type == kTypeEnum ? CppName(*model.enum_type, package) : kind.cpp;
    const std::string zero = DefaultValue(model);
    core::StrAppend(accessors, "  ", value_type, " ", n, "() const { return static_cast<",
                    value_type, ">(", field, "); }\n", "  void set_", n, "(", value_type,
                    " _v) { ", MarkStmt(h), " ", own, " = _v; }\n", "  void clear_", n,
                    "() {\n    if (", is_own, ") ", field, " = ", zero, ";\n    ", unbit,
                    "\n  }\n");
    core::StrAppend(clear, "    ", field, " = ", zero, ";\n");
    if (kind.encode != nullptr) {
      core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                      ") + ::msg::internal::VarintSize(::msg::internal::", kind.encode, "(",
                      field, "));\n");
      core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WriteVarintField(",
                      f.number, ", ::msg::internal::", kind.encode, "(", field,
                      "), _ptr, _stream);\n");
    } else {
      core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number,
                      ") + sizeof(", kind.cpp, ");\n");
      core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WriteFixedField(",
                      f.number, ", ", field, ", _ptr, _stream);\n");
    }
  }
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n, "());\n");
}

// Accessors and operations of a lazily parsed sub-message field of class `sub`: kept as its
// bytes until first read. Accessors that convert go out of line.
void GenerateLazyField(const std::string& cls, const internal::TcFieldFacts& f,
                       const std::string& sub, const std::string& n, std::string* accessors,
                       std::string* outline, std::string* dtor, std::string* clear,
                       std::string* merge, std::string* size, std::string* serialize,
                       std::string* required) {
  const int h = f.hasbit_idx;
  const std::string has = HasExpr(h, "");
  const std::string prototype = core::StrCat("&", sub, "::default_instance()");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n", "  const ",
                  sub, "& ", n, "() const;\n", "  ", sub, "* mutable_", n, "();\n",
                  "  void clear_", n, "() { ", n, "_.Clear(); _has_bits_[", h / 32,
                  "] &= ~(1u << ", h % 32, "); }\n");
  core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  if (!(", has,
                  ")) return ", sub, "::default_instance();\n  return static_cast<const ", sub,
                  "&>(", n, "_.GetByPrototype(", prototype, ", GetArena()));\n}\n", sub, "* ",
                  cls, "::mutable_", n, "() {\n  ", MarkStmt(h), "\n  return static_cast<", sub,
                  "*>(", n, "_.MutableByPrototype(", prototype, ", GetArena()));\n}\n\n");
  // The field never deletes the message it holds when destroyed.
  core::StrAppend(dtor, "  if (GetArena() == nullptr) delete ", n, "_.message();\n");
  core::StrAppend(clear, "  ", n, "_.Clear();\n");
  core::StrAppend(merge, "  if (", HasExpr(h, "_from."), ") mutable_", n, "()->MergeFrom(_from.", n,
                  "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number, ") + ", n,
                  "_.ByteSizeLong();\n");
  core::StrAppend(serialize, "  if (", has, ") _ptr = ", n, "_.InternalWrite(", prototype, ", ",
                  f.number, ", _ptr, _stream);\n");
  core::StrAppend(required, "  if (", has, " && !", n, "_.IsInitialized(", prototype,
                  ", GetArena())) return false;\n");
}

void GenerateMessage(const Compiler& compiler, const MessageModel& message,
                     MessageOutput* out) {
  const std::string& package = message.file->package;
  const std::string cls = LocalName(message.full_name, package);
  const MessageTableFacts facts = GetMessageTableFacts(compiler, message);
  ClassLayout layout;
  std::string error;
  if (!LayoutClass(facts, message, &layout, &error)) return;
  const internal::TailCallTableInfo info(facts.facts);
  size_t table_bytes = 0;
  const std::string table = TableDefinition(cls, package, facts, info, layout, &table_bytes);
  const auto& fields = facts.facts.fields;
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
      GenerateSplitField(cls, f, model, package, &accessors, &static_members, &out->declarations,
                         &split_dtor, &split_clear, &merge, &size, &serialize);
      if (model.label == kLabelRequired) {
        core::StrAppend(&required, "  if (!(", HasExpr(h, ""), ")) return false;\n");
      }
      continue;
    }
    if (f.in_real_oneof) {
      const int o = model.oneof_index;
      const std::string& oneof = message.oneofs[o].name;
      if (oneof_word[o] < 0) {
        oneof_word[o] = oneof_words++;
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
      GenerateCordField(f, n, &accessors, &clear, &merge, &size, &serialize);
      continue;
    }
    if (f.is_map) {
      GenerateMapField(cls, f, model, package, &accessors, &out->declarations, &ctor_init, &clear,
                       &merge, &size, &serialize, &required);
      continue;
    }
    if (f.ctype == 2) {
      GenerateStringPieceField(f, n, &accessors, &ctor_init, &clear, &merge, &size, &serialize);
      continue;
    }
    if (f.options.is_string_inlined) {
      GenerateInlinedField(f, n, &accessors, &ctor_body, &dtor, &clear, &merge, &size,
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
                        "_.Add()->assign(_v.data(), _v.size()); }\n");
      } else {
        core::StrAppend(&accessors, "  void add_", n, "(", value_type, " _v) { ", n,
                        "_.Add(_v); }\n");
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
      const std::string has = HasExpr(h, "");
      core::StrAppend(&accessors, "  bool has_", n, "() const { return ", has, "; }\n");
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
                        "  void clear_", n, "() { ", reset, " _has_bits_[", h / 32,
                        "] &= ~(1u << ", h % 32, "); }\n");
        if (model.has_default) {
          core::StrAppend(&static_members, "  static const ::msg::internal::LazyString ", def,
                          ";\n");
          core::StrAppend(&out->declarations, "const ::msg::internal::LazyString ", cls, "::", def,
                          "(\n", ByteLiteral(model.default_value.text), "    , ",
                          model.default_value.text.size(), ");\n");
        }
        core::StrAppend(&dtor, "  ", n, "_.Destroy();\n");
        core::StrAppend(&clear, "  if (", has, ") ", reset, "\n");
        core::StrAppend(&merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n,
                        "());\n");
        core::StrAppend(&size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                        f.number, ", ", n, "_.Get().size());\n");
        core::StrAppend(&serialize, "  if (", has, ") _ptr = _stream->WriteString(", f.number, ", ",
                        n, "_.Get(), _stream->EnsureSpace(_ptr));\n");
      } else {
        core::StrAppend(&accessors, "  ", value_type, " ", n, "() const { return static_cast<",
                        value_type, ">(", n, "_); }\n",
                        "  void set_", n, "(", value_type, " _v) { ", MarkStmt(h), " ", n,
                        "_ = _v; }\n", "  void clear_", n, "() { ", n, "_ = ", zero,
                        "; _has_bits_[", h / 32, "] &= ~(1u << ", h % 32, "); }\n");
        core::StrAppend(&clear, "  ", n, "_ = ", zero, ";\n");
        core::StrAppend(&merge, "  if (", HasExpr(h, "_from."), ") set_", n, "(_from.", n, "());\n");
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
      core::StrAppend(&required, "  if (!(", HasExpr(h, ""), ")) return false;\n");
    }
  }
  if (message.message_set_wire_format) {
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
    core::StrAppend(&accessors, "  // The number of the member of ", name, " that is set, or 0.\n",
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
      type = MapType(model, package);
    } else if (f.repeated) {
      type = is_string && f.ctype == 1 ? "::msg::RepeatedField<::core::Cord>"
             : is_string ? "::msg::RepeatedPtrField<std::string>"
             : IsMessageField(f) ? "::msg::RepeatedPtrField<::msg::MessageLite>"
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
    if (f.in_real_oneof && f.ctype == 1) type = "::core::Cord*";
    if (f.in_real_oneof) {
      // The members of a oneof share one anonymous union, opened at its first member.
      const int o = model.oneof_index;
      const bool first = !union_open[o];
      union_open[o] = true;
      if (first) members += "  union {\n";
      core::StrAppend(&members, "    ", type, " ", model.name, "_",
                      first ? (is_string && f.ctype != 1 ? "{}"
                               : IsMessageField(f) || f.ctype == 1 ? " = nullptr"
                                                                   : " = 0")
                            : "",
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
    for (int i : layout.split_order) {
      const internal::TcFieldFacts& f = fields[i];
      const FieldModel& model = *facts.fields[i];
      if (f.type == kTypeString || f.type == kTypeBytes) {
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
                    "  static_assert(std::is_trivially_copyable_v<", split, ">);\n");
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
      &out->header, split_struct, "class ", cls, " final : public ::msg::MessageLite {\n public:\n  ", cls,
      "() : ", cls, "(nullptr) {}\n  explicit ", cls, "(::msg::Arena* arena);\n  ", cls, "(const ",
      cls, "& _from) : ", cls, "(nullptr) { MergeFrom(_from); }\n  ", cls, "& operator=(const ", cls,
      "& _from) {\n    CopyFrom(_from);\n    return *this;\n  }\n  ~", cls, "() override;\n\n",
      "  static const ", cls, "& default_instance();\n",
      "  static const ::msg::internal::TcParseTableBase* Table();\n",
      "  static constexpr size_t kTableBytes = ", table_bytes, ";\n\n",
      "  std::string GetTypeName() const override { return \"", message.full_name, "\"; }\n",
      "  ::msg::MessageLite* New(::msg::Arena* arena) const override {\n",
      "    return ::msg::Arena::Create<", cls, ">(arena, arena);\n  }\n",
      "  void Clear() override;\n  bool IsInitialized() const override;\n",
      "  void CheckTypeAndMergeFrom(const ::msg::MessageLite& _from) override {\n",
      "    MergeFrom(static_cast<const ", cls, "&>(_from));\n  }\n",
      "  void MergeFrom(const ", cls, "& _from);\n  void CopyFrom(const ", cls, "& _from);\n",
      "  size_t ByteSizeLong() const override;\n",
      "  int GetCachedSize() const override { return _cached_size_; }\n",
      "  const char* _InternalParse(const char* _ptr, ::msg::internal::ParseContext* _ctx) "
      "override;\n",
      "  uint8_t* _InternalSerialize(uint8_t* _ptr, ::msg::io::EpsCopyOutputStream* _stream) const "
      "override;\n",
      "  const std::string& unknown_fields() const { return _internal_metadata_.unknown_fields(); "
      "}\n\n",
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
  core::StrAppend(
      &out->declarations, cls, " ", cls, "_default_instance_ __attribute__((init_priority(",
      kDefaultInstancePriority, ")));\n");
  core::StrAppend(&out->externs, "extern const struct ", cls, "_TableWords ", cls, "_table_;\n",
                  "extern ", cls, " ", cls, "_default_instance_;\n");
  core::StrAppend(&out->source, table,
      cls, "::", cls, "(::msg::Arena* arena) : ::msg::MessageLite(arena)", ctor_init, " {\n",
      checks, ctor_body, "}\n\n",
      cls, "::~", cls, "() {\n", dtor, "  _internal_metadata_.Delete();\n}\n\n",
      "const ", cls, "& ", cls, "::default_instance() { return ", cls, "_default_instance_; }\n\n",
      "const ::msg::internal::TcParseTableBase* ", cls, "::Table() {\n",
      "  return reinterpret_cast<const ::msg::internal::TcParseTableBase*>(&", cls,
      "_table_);\n}\n\n",
      "void ", cls, "::Clear() {\n", clear, has_clear, "  _internal_metadata_.Clear();\n}\n\n",
      "bool ", cls, "::IsInitialized() const {\n", required, "  return true;\n}\n\n",
      "void ", cls, "::MergeFrom(const ", cls, "& _from) {\n", merge,
      "  _internal_metadata_.MergeFrom(_from._internal_metadata_);\n}\n\n",
      "void ", cls, "::CopyFrom(const ", cls, "& _from) {\n  if (&_from == this) return;\n",
      "  Clear();\n  MergeFrom(_from);\n}\n\n",
      "size_t ", cls, "::ByteSizeLong() const {\n  size_t _n = unknown_fields().size();\n", size,
      "  _cached_size_ = static_cast<int>(_n);\n  return _n;\n}\n\n",
      "const char* ", cls, "::_InternalParse(const char* _ptr, ::msg::internal::ParseContext* _ctx) "
      "{\n", required.empty() ? "  return ::msg::internal::TcParser::ParseLoop(this, _ptr, _ctx, "
      "Table());\n" : parse_required, "}\n\n",
      "uint8_t* ", cls, "::_InternalSerialize(uint8_t* _ptr, ::msg::io::EpsCopyOutputStream* "
      "_stream) const {\n", serialize,
      "  return ::msg::internal::WriteUnknownFields(unknown_fields(), _ptr, _stream);\n}\n\n");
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
  return core::StrCat("namespace {\nconst bool kExtensionsRegistered = [] {\n", calls,
                      "  return true;\n}();\n}  // namespace\n\n");
}

void GenerateMessages(const Compiler& compiler, const FileModel& file, MessageOutput* out) {
  const std::set<const MessageModel*> supported = SupportedMessages(compiler, file);
  std::vector<const MessageModel*> all;
  CollectMessages(file.messages, &all);
  auto use = [&](const FileModel* other) {
    if (other != nullptr && other != &file) out->includes.insert(Stem(other->name) + ".msg.h");
  };
  for (const MessageModel* m : all) {
    if (supported.count(m) == 0) continue;
    core::StrAppend(&out->forward, "class ", LocalName(m->full_name, file.package), ";\n");
    GenerateMessage(compiler, *m, out);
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
  if (compiler != nullptr) GenerateMessages(*compiler, file, &messages);
  const std::string runtime_includes =
      messages.header.empty() && messages.externs.empty() ? ""
                              : "#include <cstdint>\n#include <string>\n#include <utility>\n\n"
                                "#include \"core/strings/cord.h\"\n"
                                "#include \"msg/internal/arena_string_ptr.h\"\n"
                                "#include \"msg/extension_identifier.h\"\n"
                                "#include \"msg/internal/extension_set.h\"\n"
                                "#include \"msg/internal/inlined_string_field.h\"\n"
                                "#include \"msg/internal/lazy_field.h\"\n"
                                "#include \"msg/internal/parse_table.h\"\n"
                                "#include \"msg/internal/string_piece_field.h\"\n"
                                "#include \"msg/map.h\"\n"
                                "#include \"msg/message_lite.h\"\n"
                                "#include \"msg/repeated_field.h\"\n"
                                "#include \"msg/repeated_ptr_field.h\"\n";
  const std::string source_includes =
      messages.source.empty() ? ""
                              : "#include <cstddef>\n#include <cstring>\n#include <limits>\n"
                                "#include <new>\n#include <type_traits>\n\n"
                                "#include \"msg/arena.h\"\n"
                                "#include \"msg/internal/generated_message_util.h\"\n"
                                "#include \"msg/internal/tc_parser.h\"\n"
                                "#include \"msg/internal/wire_format_lite.h\"\n"
                                "#include \"msg/internal/wire_format_verify.h\"\n\n"
                                "// Member offsets are checked against the parse tables.\n"
                                "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"\n";

  std::string imported;
  for (const std::string& header : messages.includes) {
    core::StrAppend(&imported, "#include \"", header, "\"\n");
  }
  out.header = core::StrCat("// Generated by msgc from ", file.name, ". Do not edit.\n#ifndef ",
                            guard, "\n#define ", guard, "\n\n#include <string_view>\n",
                            runtime_includes, imported, "\n", open, enums.header, messages.forward,
                            messages.header, messages.externs,
                            "// The canonical bytes of the file's descriptor message.\n",
                            "extern const std::string_view ", constant, ";\n", close,
                            "\n#endif  // ", guard, "\n");
  out.source = core::StrCat("// Generated by msgc from ", file.name, ". Do not edit.\n#include \"",
                            out.header_name, "\"\n", source_includes, "\n", open,
                            enums.source, messages.declarations, "\n", messages.source,
                            "const std::string_view ", constant,
                            "(\n", ByteLiteral(bytes), "    , ", bytes.size(), ");\n", close);
  return out;
}

}  // namespace msg::compiler
