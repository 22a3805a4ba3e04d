/*
 * Builds the C++ source text for the fields of generated message classes. The helpers at the top
 * turn names, defaults and presence tests into C++ expressions, and the Generate functions splice
 * those into fragments appended to strings the caller owns, roughly one string per part of the
 * class: accessors, out-of-line bodies, constructor, destructor, clear, merge, size, serialize and
 * required-field check. The fragments rely on one another: the size text caches sub-message
 * lengths that the serialize text reads back, and a field's fragments share one presence test.
 * Emitted locals and parameters start with an underscore to stay apart from field names.
 */
#include "msg/compiler/cpp_fields.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "core/strings/str_cat.h"
#include "msg/internal/field_rules.h"
#include "msg/internal/parse_table.h"

namespace msg::compiler::cpp_internal {

namespace {

// The statements that write Cord `cord` as field `number`, indented for a block.
std::string WriteCordField(int number, const std::string& cord) {
  // Space is ensured before the tag and length are written, because WriteLengthDelim writes
  // straight to the pointer it is given; the Cord's bytes follow through the stream. The text of
  // `cord` is pasted twice, once directly before `.size()`, so it must be an expression without
  // side effects, and a dereference has to come in parentheses, as in `(*x_)`.
  return core::StrCat("    _ptr = _stream->EnsureSpace(_ptr);\n    _ptr = "
                      "::msg::io::EpsCopyOutputStream::WriteLengthDelim(", number,
                      ", static_cast<uint32_t>(", cord, ".size()), _ptr);\n    _ptr = "
                      "_stream->WriteCord(", cord, ", _ptr);\n");
}

}  // namespace

// A byte becomes four characters, a backslash and three octal digits, so a full line holds 96
// characters between its quotes. The value changes only the layout of the generated source, since
// adjacent literals are joined by the C++ compiler.
constexpr size_t kBytesPerLine = 24;

// Gives the declared default as a view over a literal, for the field kinds whose accessors read it
// by the name `_x_default_`. The length is passed explicitly because a default may hold zero
// bytes: for the bytes a, NUL, b the member becomes `{"\141\000\142", 3}`, where a view built from
// the pointer alone would stop after the first byte. Without a default nothing is declared, so
// callers must test has_default before naming the member.
std::string DefaultViewMember(const FieldModel& field) {
  if (!field.has_default) return "";
  return core::StrCat("  static constexpr std::string_view _", field.name, "_default_{\n",
                      ByteLiteral(field.default_value.text), "    , ",
                      field.default_value.text.size(), "};\n");
}

// "x.y" -> "x::y"; empty for no package.
bool IsCppKeyword(const std::string& name) {
  // Built once, on the first call, and then shared. Matching is exact and case-sensitive, so
  // "class" is found and "Class" is not. The alternative operator spellings such as "and" and
  // "xor_eq" are listed because C++ reserves them as well and they cannot serve as identifiers.
  static const std::set<std::string> kKeywords = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};
  return kKeywords.count(name) != 0;
}

// Adds no leading "::"; CppName does that where a fully qualified name is needed. For the empty
// package the result is the empty string, which is why CppName also leaves out the separator that
// would follow it.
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
      // The cast to unsigned char keeps bytes above 127 from being sign-extended before the
      // shifts. Byte 255 then splits into 3, 7 and 7 and comes out as `\377`.
      const unsigned v = static_cast<unsigned char>(bytes[j]);
      // Three digits are written even for small values. An octal escape ends after three digits at
      // most, so a byte that stands for a digit character, or the next escape, cannot be absorbed
      // into this one: byte 1 followed by the character 2 gives `\001\062`.
      out += core::StrCat("\\", (v >> 6) & 7, (v >> 3) & 7, v & 7);
    }
    out += "\"\n";
  }
  // An empty value still needs one literal, because callers place the result where an expression
  // is required.
  if (out.empty()) out = "    \"\"\n";
  return out;
}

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
    // Enums, messages and groups end here. Callers dereference the result without a test, so they
    // must deal with those types first; for enums they put kEnumKind in its place.
    default: return nullptr;
  }
}

// The C++ name of a message or enum declared in `package`: its name below the package with
// '.' as '_'.
std::string LocalName(const std::string& full_name, const std::string& package) {
  // `full_name` must begin with the package and a dot, which the substr skips together. For
  // "a.b.Outer.Inner" in package "a.b" it starts at index 4 and leaves "Outer.Inner", which
  // becomes "Outer_Inner". Nested types are thereby flattened to namespace scope.
  std::string name = package.empty() ? full_name : full_name.substr(package.size() + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The C++ name of a message or enum as code in `package` names it: its local name, qualified
// with its own namespace when that is another one.
std::string CppName(const std::string& full_name, const FileModel& file,
                    const std::string& package) {
  const std::string local = LocalName(full_name, file.package);
  // Packages are compared, not files, so a type from another file of the same package is named
  // without qualification. Otherwise the name starts at the global namespace, which keeps a nested
  // namespace of the same name from capturing it: Outer.Inner of package "a.b", seen from package
  // "c", is `::a::b::Outer_Inner`, and a type without a package is just `::Outer_Inner`.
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
  // An enum default is stored as the name of a value, so it is looked up and given as its number.
  // With values RED = 0 and BLUE = 2 and default BLUE the result is "2", an integer that the
  // accessors cast back to the enum type. The list must not be empty, because its first entry
  // serves when no default is declared or no name matches.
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
      // The texts "inf", "-inf" and "nan" are not C++ literals, so they are spelled through
      // numeric_limits. The sign is written in front: "-inf" for a float gives
      // `-std::numeric_limits<float>::infinity()`. Other texts are pasted as they stand inside a
      // cast.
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
      // C++ has no negative literals: `-2147483648` is the minus operator applied to 2147483648,
      // which does not fit an int and so has a wider type. Subtracting 1 from -2147483647 reaches
      // the same value while staying in int.
      return text == "-2147483648" ? "(-2147483647 - 1)" : text;
    case kTypeInt64:
    case kTypeSint64:
    case kTypeSfixed64:
      // The smallest 64-bit value has the same difficulty, and here the positive part would fit no
      // signed 64-bit type at all. Other values just get the suffix, so "5" becomes `5L`.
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

// Groups count as message fields because both hold a sub-message object. They differ in how they
// are framed on the wire, so the generating functions test for kTypeGroup again when they build
// the size and write expressions.
bool IsMessageField(const internal::TcFieldFacts& f) {
  return f.type == kTypeMessage || f.type == kTypeGroup;
}

// Hasbits lie in 32-bit words. Index 37 gives word 1 and bit 5, so the text is `(_has_bits_[1] &
// (1u << 5)) != 0`. The inner parentheses are needed because `!=` binds tighter than `&`. `object`
// is empty for the message itself, or a prefix with its dot, such as `_from.`.
std::string HasExpr(int idx, const std::string& object) {
  return core::StrCat("(", object, "_has_bits_[", idx / 32, "] & (1u << ", idx % 32, ")) != 0");
}
// A negative index means the field has no hasbit. The result is then empty, and the accessors that
// paste it in remain valid code without their having to test for that case.
std::string MarkStmt(int idx) {
  if (idx < 0) return "";
  return core::StrCat("_has_bits_[", idx / 32, "] |= 1u << ", idx % 32, ";");
}
std::string UnmarkStmt(int idx) {
  if (idx < 0) return "";
  return core::StrCat("_has_bits_[", idx / 32, "] &= ~(1u << ", idx % 32, ");");
}

// Gives the test that guards merging, sizing and writing. Without a hasbit it calls `_has_x()`,
// which PresenceAccessors declares under the same condition, so the two functions must keep
// choosing by the sign of hasbit_idx. A field handled here without a hasbit needs that accessor in
// its class.
std::string PresentExpr(const internal::TcFieldFacts& f, const std::string& object) {
  if (f.hasbit_idx >= 0) return HasExpr(f.hasbit_idx, object);
  return core::StrCat(object, "_has_", f.name, "()");
}

// With a hasbit this declares the public `has_x()`. Without one it declares `_has_x()`, which
// judges by the value itself. `value` is the expression that reads the field; for strings it must
// yield something with `empty()`.
std::string PresenceAccessors(const internal::TcFieldFacts& f, const std::string& value) {
  if (f.hasbit_idx >= 0) {
    return core::StrCat("  bool has_", f.name, "() const { return ", HasExpr(f.hasbit_idx, ""),
                        "; }\n");
  }
  std::string test;
  if (f.type == kTypeString || f.type == kTypeBytes) {
    test = core::StrCat("!", value, ".empty()");
  } else if (f.type == kTypeFloat) {
    // The bits are compared rather than the number, because -0.0 equals 0 although its sign bit is
    // set. Comparing as numbers would treat a stored -0.0 as absent and lose it in serialization;
    // its bits are 0x80000000, which is not zero. Doubles are handled in the same way with 64
    // bits.
    test = core::StrCat("std::bit_cast<uint32_t>(", value, ") != 0");
  } else if (f.type == kTypeDouble) {
    test = core::StrCat("std::bit_cast<uint64_t>(", value, ") != 0");
  } else {
    test = core::StrCat(value, " != 0");
  }
  return core::StrCat("  // Implicit presence: a value other than zero or empty.\n  bool _has_",
                      f.name, "() const { return ", test, "; }\n");
}

// The C++ type of a map entry's key or value as msg::Map holds it: enums as int.
std::string MapElementType(const FieldModel& f, const std::string& package) {
  // Enum values are held as int, so the map type does not depend on the enum: a map from string to
  // an enum is `::msg::Map<std::string, int>`. Types other than enums and messages must be known
  // to KindOf, whose result is dereferenced here.
  if (f.type == kTypeEnum) return "int";
  if (f.type == kTypeMessage) return CppName(*f.message_type, package);
  return KindOf(f.type)->cpp;
}

// The map description word of a map field whose entry has `key` and `value` (see MapAuxInfo),
// as an expression that takes the node's layout from `map_type`, the field's msg::Map.
std::string MapInfoWord(const internal::TcFieldFacts& f, const FieldModel& key,
                        const FieldModel& value, const std::string& map_type, bool lite) {
  using Info = internal::MapAuxInfo;
  // Describes one side of the entry by wire type, storage kind and flags. The starting values,
  // wire type 0 and the 32-bit kind, already fit 32-bit varints and enums, which is why these fall
  // through to the default case. A float changes just its wire type, to 5; a double becomes wire
  // type 1 with the 64-bit kind.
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
    // One flag has two meanings, which cannot clash because a type is either a zigzag integer or a
    // string. For strings it depends on the map field's own UTF-8 mode, so key and value follow
    // the same mode. Bytes fields do not get it, as their contents need not be UTF-8.
    if (e.type == kTypeSint32 || e.type == kTypeSint64 ||
        (e.type == kTypeString && f.utf8_mode != internal::Utf8CheckMode::kNone)) {
      flags |= Info::kZigZagOrUtf8;
    }
    // Tells signed from unsigned types that share a wire type and storage kind, such as int32 and
    // uint32. Enums belong here because the map holds them as int. An sint64 ends up with wire
    // type 0, the 64-bit kind and both flags.
    if (e.type == kTypeInt32 || e.type == kTypeInt64 || e.type == kTypeSint32 ||
        e.type == kTypeSint64 || e.type == kTypeSfixed32 || e.type == kTypeSfixed64 ||
        e.type == kTypeEnum) {
      flags |= Info::kSigned;
    }
    return Info::MakeCard(wire, kind, flags);
  };
  uint64_t flags = Info::kSupported | (lite ? Info::kLite : 0);
  if (f.utf8_mode == internal::Utf8CheckMode::kStrict) flags |= Info::kFailOnUtf8;
  if (f.map_value_closed_enum) flags |= Info::kValidatedEnum;
  // The flags are computed now and printed as a number, but the value offset and node size stay as
  // expressions. They depend on how the C++ compiler lays out the map's node, which is not known
  // until the generated code is compiled. `map_type` must therefore name a type visible where the
  // word is placed.
  return core::StrCat("::msg::internal::MapAuxInfo::Make(", card(key), ", ", card(value), ", ",
                      flags, "u, static_cast<uint16_t>(", map_type,
                      "::kValueOffset), static_cast<uint16_t>(", map_type, "::NodeSize()))");
}

// A map field's message_type is its entry message, with the key as the first field and the value
// as the second. The other map functions rely on this order too.
std::string MapType(const FieldModel& map_field, const std::string& package) {
  const FieldModel& key = map_field.message_type->fields[0];
  const FieldModel& value = map_field.message_type->fields[1];
  return core::StrCat("::msg::Map<", MapElementType(key, package), ", ",
                      MapElementType(value, package), ">");
}

// Unlike the plain map type, this one also names the entry's own message class as its first
// argument, so that class has to be declared where the text is used.
std::string MapFieldType(const FieldModel& map_field, const std::string& package) {
  const FieldModel& key = map_field.message_type->fields[0];
  const FieldModel& value = map_field.message_type->fields[1];
  return core::StrCat("::msg::internal::MapField<", CppName(*map_field.message_type, package),
                      ", ", MapElementType(key, package), ", ", MapElementType(value, package),
                      ">");
}

// Accessors and operations of a sub-message field (written as a group or length-delimited) of
// class `sub`. Accessors that convert between `sub` and MessageLite go out of line, where every
// class of the file is complete.
void GenerateMessageField(const std::string& cls, const internal::TcFieldFacts& f,
                          const std::string& sub, const std::string& n, std::string* accessors,
                          std::string* outline, std::string* dtor, std::string* clear,
                          std::string* merge, std::string* size, std::string* serialize,
                          std::string* required) {
  // A group is enclosed by a start and an end tag and has no length, while a message has one tag
  // and a length prefix. For field 5 with 200 bytes of content, a group takes 1 + 200 + 1 = 202
  // bytes and a message 1 + 2 + 200 = 203, since 200 needs two varint bytes.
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
  // The length of a message is written from GetCachedSize rather than computed again. ByteSizeLong
  // must therefore have run on the same, unchanged message before the serialize text does, or the
  // prefix would not match the bytes that follow. Groups need no length in advance.
  auto element_write = [&](const std::string& element) {
    return group ? core::StrCat(write, element, ", _ptr, _stream)")
                 : core::StrCat(write, element, ", ", element, ".GetCachedSize(), _ptr, _stream)");
  };
  // A repeated field needs no hasbit, since its size tells whether there is anything to do.
  // Merging appends: each source element is copied into a newly added one, so existing elements
  // stay in front.
  if (f.repeated) {
    core::StrAppend(accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  const ", sub, "& ", n, "(int _i) const;\n", "  ", sub, "* mutable_", n,
                    "(int _i);\n", "  ", sub, "* add_", n, "();\n",
                    "  const ::msg::RepeatedPtrField<", sub, ">& ", n, "() const { return ", n,
                    "_; }\n", "  ::msg::RepeatedPtrField<", sub, ">* mutable_", n,
                    "() { return &", n, "_; }\n", "  void clear_", n, "() { ", n,
                    "_.Clear(); }\n");
    core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "(int _i) const { return ", n,
                    "_.Get(_i); }\n", sub, "* ", cls, "::mutable_", n, "(int _i) { return ", n,
                    "_.Mutable(_i); }\n", sub, "* ", cls, "::add_", n, "() { return ", n,
                    "_.Add(); }\n\n");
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
  // The singular field is a pointer that is null until mutable_x first creates the message.
  // Clearing empties the object but keeps it for reuse, so a pointer that is not null does not
  // mean the field is present; the hasbit decides that. The reverse must hold: size, write and the
  // required check dereference the pointer as soon as the bit is set. The emitted clear_x formats
  // the index directly, so this path needs a real hasbit.
  const int h = f.hasbit_idx;
  const std::string has = PresentExpr(f, "");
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
  // On an arena the sub-message belongs to the arena and must not be deleted here. Without one the
  // message owns it, and deleting a null pointer does nothing.
  core::StrAppend(dtor, "  if (GetArena() == nullptr) delete ", n, "_;\n");
  core::StrAppend(clear, "  if (", n, "_ != nullptr) ", n, "_->Clear();\n");
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") mutable_", n,
                  "()->MergeFrom(_from.", n, "());\n");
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
  // Members of a oneof have no hasbit: a member is set when the case word equals its field number.
  // A member set to zero or to an empty string is therefore still sized and written.
  const std::string has = core::StrCat("_oneof_case_[", word, "] == ", f.number);
  // The text leaves its brace open, so the code that pastes it must initialise the member and then
  // close the block. Order matters: the old member is cleared while the case word still names it,
  // then the word is changed. When the member is already set the block is skipped, and its present
  // value survives.
  const std::string take = core::StrCat("if (!(", has, ")) { clear_", oneof, "(); _oneof_case_[",
                                        word, "] = ", f.number, ";");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n", "  void clear_",
                  n, "() { if (", has, ") clear_", oneof, "(); }\n");
  // These fragments are cases of a switch over the source's case word. For messages the case goes
  // through mutable_x and MergeFrom, so a member set on both sides is merged, whereas strings and
  // scalars are overwritten by set_x.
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
    // Only the tag is added here, unlike the plain message case below. The lazy field's
    // ByteSizeLong has to account for the length prefix as well, because InternalWrite receives
    // the field number and writes the field as a whole.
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
    // The getter tests the case word and not the pointer, because members of the oneof share
    // storage and `x_` is meaningless while another member is set. That is also why mutable_x
    // assigns a new message on switching without looking at the old pointer.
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
    // A Cord member is a heap Cord of its own while set, made as the parser makes it;
    // mutable_x switches it in holding the declared default.
    core::StrAppend(accessors, "  const ::core::Cord& ", n, "() const;\n", "  ::core::Cord* mutable_",
                    n, "();\n", "  void set_", n, "(const ::core::Cord& _v) { *mutable_", n,
                    "() = _v; }\n");
    // Read while another member (or none) is set: the declared default, or empty.
    core::StrAppend(accessors, DefaultViewMember(model));
    // The unset value is allocated on the first read and not destroyed, so references to it stay
    // valid until the process ends, even during static destruction. Its initialiser is the
    // declared default, or nothing for an empty Cord.
    core::StrAppend(outline, "const ::core::Cord& ", cls, "::", n, "() const {\n",
                    "  static const ::core::Cord* const _unset = new ::core::Cord(",
                    model.has_default ? core::StrCat("_", n, "_default_") : "", ");\n",
                    "  return ", has, " ? *", n, "_ : *_unset;\n}\n", "::core::Cord* ", cls,
                    "::mutable_", n, "() {\n  ", take, " ", n,
                    "_ = ::msg::internal::NewOneofCord(GetArena());",
                    model.has_default ? core::StrCat(" *", n, "_ = ::core::Cord(_", n, "_default_);")
                                      : "",
                    " }\n  return ", n, "_;\n}\n\n");
    core::StrAppend(clear_case, "    case ", f.number, ":\n      if (GetArena() == nullptr) "
                    "::msg::internal::arena_delete_object<::core::Cord>(", n, "_);\n      break;\n");
    core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", n, "_->size());\n");
    core::StrAppend(serialize, "  if (", has, ") {\n", WriteCordField(f.number, "(*" + n + "_)"),
                    "  }\n");
    return;
  }
  // The getter returns a view, so no object is needed for the unset case: it views the constant
  // default or is empty. The setter makes the field on switching and then copies the bytes in, so
  // the caller's buffer need not outlive the call.
  if (f.ctype == 2) {
    // A string-piece member is a string-piece field of its own while set, made as the parser
    // makes it.
    core::StrAppend(accessors, DefaultViewMember(model), "  std::string_view ", n,
                    "() const { return ", has, " ? ", n, "_->Get() : ",
                    model.has_default ? core::StrCat("_", n, "_default_") : "std::string_view()",
                    "; }\n", "  void set_", n,
                    "(std::string_view _v) {\n    ", take, " ", n,
                    "_ = ::msg::internal::NewOneofStringPiece(GetArena()); }\n    ", n,
                    "_->CopyFrom(_v);\n  }\n");
    core::StrAppend(clear_case, "    case ", f.number, ":\n      if (GetArena() == nullptr) "
                    "::msg::internal::DeleteOneofStringPiece(", n, "_);\n      break;\n");
    core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", n, "_->Get().size());\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = _stream->WriteBytes(", f.number, ", ", n,
                    "_->Get(), _stream->EnsureSpace(_ptr));\n");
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
      // InitDefault comes first because the shared storage may still hold the bits of another
      // member, which Set must not take for a string of its own. The declared default is then
      // copied in, so a caller that edits the string starts from that value.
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
  // Scalars hold nothing to free, so they add no case to the clear switch. The switch around these
  // fragments must accept field numbers that have no case.
  const ScalarKind& kind = f.type == kTypeEnum ? kEnumKind : *KindOf(f.type);
  const std::string value_type =
      f.type == kTypeEnum ? CppName(*model.enum_type, package) : kind.cpp;
  core::StrAppend(accessors, "  ", value_type, " ", n, "() const {\n    return ", has,
                  " ? static_cast<", value_type, ">(", n, "_) : static_cast<", value_type, ">(",
                  DefaultValue(model), ");\n  }\n", "  void set_", n, "(", value_type,
                  " _v) {\n    ", take, " }\n    ", n, "_ = _v;\n  }\n");
  core::StrAppend(merge, "      set_", n, "(_from.", n, "());\n      break;\n");
  // Varint fields are sized by their encoded value, fixed ones by the width of the C++ type: a
  // double in field 3 takes 1 + 8 = 9 bytes. The same encoder name goes into the size and write
  // texts, which must agree byte for byte, or the length prefix of an enclosing message would be
  // wrong.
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
void GenerateCordField(const internal::TcFieldFacts& f, const FieldModel& model,
                       std::string* accessors, std::string* ctor, std::string* clear,
                       std::string* merge, std::string* size, std::string* serialize) {
  const std::string& n = model.name;
  if (f.repeated) {
    core::StrAppend(accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  const ::core::Cord& ", n, "(int _i) const { return ", n, "_.Get(_i); }\n",
                    "  void add_", n, "(const ::core::Cord& _v) { ", n, "_.Add(_v); }\n",
                    "  void clear_", n, "() { ", n, "_.Clear(); }\n");
    core::StrAppend(clear, "  ", n, "_.Clear();\n");
    // Elements are added directly to the container; as with other repeated fields, the source's
    // values follow those already there.
    core::StrAppend(merge, "  for (int _i = 0; _i < _from.", n, "_size(); ++_i) ", n,
                    "_.Add(_from.", n, "(_i));\n");
    core::StrAppend(size, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) _n += "
                    "::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                    "_.Get(_i).size());\n");
    core::StrAppend(serialize, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) {\n",
                    WriteCordField(f.number, n + "_.Get(_i)"), "  }\n");
    return;
  }
  const int h = f.hasbit_idx;
  const std::string has = PresentExpr(f, "");
  // A declared default is what the Cord holds from construction and after clearing.
  const std::string reset = model.has_default
                                ? core::StrCat(n, "_ = ::core::Cord(_", n, "_default_);")
                                : core::StrCat(n, "_.Clear();");
  core::StrAppend(accessors, DefaultViewMember(model), PresenceAccessors(f, n + "_"),
                  "  const ::core::Cord& ", n, "() const { return ", n, "_; }\n", "  void set_",
                  n, "(const ::core::Cord& _v) { ", MarkStmt(h), " ", n, "_ = _v; }\n",
                  "  ::core::Cord* mutable_", n, "() { ", MarkStmt(h), " return &", n, "_; }\n",
                  "  void clear_", n, "() { ", reset, " ", UnmarkStmt(h), " }\n");
  if (model.has_default) {
    core::StrAppend(ctor, "  ", reset, "\n");
    // Rebuilding the default is skipped while the field is unset, since it then still holds it.
    // The test reads the hasbit, so this text must run before the message zeroes its hasbit words;
    // run afterwards, it would leave the old value in place.
    core::StrAppend(clear, "  if (", has, ") ", reset, "\n");
  } else {
    core::StrAppend(clear, "  ", reset, "\n");
  }
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                  f.number, ", ", n, "_.size());\n");
  core::StrAppend(serialize, "  if (", has, ") {\n", WriteCordField(f.number, n + "_"), "  }\n");
}

// Accessors and operations of an inlined string field. On an arena its storage starts donated
// (bit `inlined_string_idx` of the donation words): the arena's, written in place while it fits
// and forgotten, not freed, by the destructor.
void GenerateInlinedField(const internal::TcFieldFacts& f, const FieldModel& model,
                          std::string* accessors, std::string* ctor, std::string* dtor,
                          std::string* clear, std::string* merge, std::string* size,
                          std::string* serialize) {
  const std::string& n = model.name;
  const int h = f.hasbit_idx;
  const int d = f.inlined_string_idx;
  // Donation bits are packed 32 to a word like hasbits, but with an index of their own. Index 37
  // gives `_inlined_string_donated_[1]` and the mask `(1u << 5)`.
  const std::string word = core::StrCat("_inlined_string_donated_[", d / 32, "]");
  const std::string mask = core::StrCat("(1u << ", d % 32, ")");
  const std::string donated = core::StrCat("(", word, " & ", mask, ") != 0");
  // A declared default is written in as a value is: into a donated field's arena storage.
  const std::string reset =
      model.has_default ? core::StrCat("_assign_", n, "(_", n, "_default_);")
                        : core::StrCat(n, "_.UnsafeMutablePointer()->clear();");
  // `set_x` marks presence and leaves the writing to `_assign_x`, which the default's reset also
  // uses without marking the field. While the storage is donated, writes go through
  // UpdateDonatedString, because an ordinary assign could try to grow or free memory that belongs
  // to the arena. mutable_x hands out a plain std::string pointer, so a donated field first goes
  // through Set with its donation word and mask; the current value is passed as a separate copy,
  // so Set does not read from the storage it changes.
  core::StrAppend(accessors, DefaultViewMember(model), PresenceAccessors(f, n + "_.Get()"),
                  "  const std::string& ", n, "() const { return ", n, "_.Get(); }\n",
                  "  void set_", n, "(std::string_view _v) { ", MarkStmt(h), " _assign_", n,
                  "(_v); }\n",
                  "  void _assign_", n, "(std::string_view _v) {\n    if (",
                  donated, ") {\n      ", n, "_.UpdateDonatedString(GetArena(), _v);\n",
                  "    } else {\n      ", n, "_.UnsafeMutablePointer()->assign(_v.data(), "
                  "_v.size());\n    }\n  }\n",
                  "  std::string* mutable_", n, "() {\n    ", MarkStmt(h), "\n    if (", donated,
                  ") {\n      ", n, "_.Set(std::string(", n, "_.Get()), GetArena(), true, &", word,
                  ", ", mask, ", this);\n    }\n    return ", n, "_.UnsafeMutablePointer();\n  }\n",
                  "  void clear_", n, "() { ", reset, " ", UnmarkStmt(h), " }\n");
  // The bit must be set before the default is written on the next line, because `_assign_x` picks
  // its way of writing by that bit.
  core::StrAppend(ctor, "  if (arena != nullptr) ", word, " |= ", mask, ";\n");
  if (model.has_default) core::StrAppend(ctor, "  ", reset, "\n");
  // The body of a destructor runs before its members are destroyed. Placing a fresh empty string
  // over a donated one makes the member's own destructor find nothing to free; otherwise it could
  // release memory owned by the arena. The old string is overwritten without being destroyed, on
  // purpose.
  core::StrAppend(dtor, "  if (", donated, ") new (", n,
                  "_.UnsafeMutablePointer()) std::string();\n");
  // With a default, the reset runs only for a present field, as for Cords, so it too must come
  // before the hasbit words are zeroed. Without one, clearing an already empty string costs little
  // and needs no test.
  core::StrAppend(clear, model.has_default ? core::StrCat("  if (", PresentExpr(f, ""), ") ")
                                           : std::string("  "),
                  reset, "\n");
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", PresentExpr(f, ""),
                  ") _n += ::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                  "_.Get().size());\n");
  core::StrAppend(serialize, "  if (", PresentExpr(f, ""), ") _ptr = _stream->WriteString(",
                  f.number, ", ", n, "_.Get(), _stream->EnsureSpace(_ptr));\n");
}

// Accessors and operations of a string-piece field: views of its own copies of the values
// (parses copy unless the input is aliased), in the message's arena when it has one.
void GenerateStringPieceField(const internal::TcFieldFacts& f, const FieldModel& model,
                              std::string* accessors, std::string* ctor_init, std::string* ctor,
                              std::string* clear, std::string* merge, std::string* size,
                              std::string* serialize) {
  const std::string& n = model.name;
  // Elements are string-piece objects, so reads take two steps: one `Get` for the element and one
  // for its view. Adding and setting copy the bytes.
  if (f.repeated) {
    core::StrAppend(accessors, "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  std::string_view ", n, "(int _i) const { return ", n,
                    "_.Get(_i).Get(); }\n", "  void set_", n, "(int _i, std::string_view _v) { ",
                    n, "_.Mutable(_i)->CopyFrom(_v); }\n", "  void add_", n,
                    "(std::string_view _v) { ", n, "_.Add()->CopyFrom(_v); }\n",
                    "  void clear_", n, "() { ", n, "_.Clear(); }\n");
    core::StrAppend(clear, "  ", n, "_.Clear();\n");
    core::StrAppend(merge, "  for (int _i = 0; _i < _from.", n, "_size(); ++_i) add_", n,
                    "(_from.", n, "(_i));\n");
    core::StrAppend(size, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) _n += "
                    "::msg::internal::LengthDelimitedFieldSize(", f.number, ", ", n,
                    "_.Get(_i).Get().size());\n");
    core::StrAppend(serialize, "  for (int _i = 0; _i < ", n, "_.size(); ++_i) {\n",
                    "    _ptr = _stream->WriteBytes(", f.number, ", ", n,
                    "_.Get(_i).Get(), _stream->EnsureSpace(_ptr));\n  }\n");
    return;
  }
  const int h = f.hasbit_idx;
  const std::string has = PresentExpr(f, "");
  // A declared default is viewed where it lies, as an aliased value.
  const std::string reset =
      core::StrCat(n, "_.SetAliased(", model.has_default ? core::StrCat("_", n, "_default_") : "{}",
                   ");");
  core::StrAppend(accessors, DefaultViewMember(model), PresenceAccessors(f, n + "_.Get()"),
                  "  std::string_view ", n, "() const { return ", n, "_.Get(); }\n",
                  "  void set_", n, "(std::string_view _v) { ", MarkStmt(h), " ", n,
                  "_.CopyFrom(_v); }\n", "  void clear_", n, "() { ", reset, " ", UnmarkStmt(h),
                  " }\n");
  // The member is built with the arena in the initialiser list, where it learns where to put its
  // copies. The text starts with a comma, so another initialiser has to stand before it.
  core::StrAppend(ctor_init, ", ", n, "_(arena)");
  if (model.has_default) core::StrAppend(ctor, "  ", reset, "\n");
  core::StrAppend(clear, "  ", reset, "\n");
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n, "());\n");
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                  f.number, ", ", n, "_.Get().size());\n");
  core::StrAppend(serialize, "  if (", has, ") _ptr = _stream->WriteBytes(", f.number, ", ", n,
                  "_.Get(), _stream->EnsureSpace(_ptr));\n");
}

namespace {

// The size and the writing of one entry field (number 1 or 2) of a map entry, `v` its value.
std::string MapEntryFieldSize(const FieldModel& e, int number, const std::string& v) {
  // Keys and values are numbered 1 and 2, and field numbers up to 15 fit a one-byte tag, hence the
  // plain `1 +` for scalars below. A fixed64 key is 1 + 8 = 9 bytes. The result must match what
  // MapEntryFieldWrite emits for the same field.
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
  // Writes the length cached by an earlier ByteSizeLong, like a sub-message field outside a map.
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

}  // namespace

// Accessors and operations of a map field: the whole map (`x()`, `mutable_x()`, `x_size()`,
// `clear_x()`), written as one entry message per element. A map of messages gets the function
// that builds a value in its node, which the parse table points at.
void GenerateMapField(const std::string& cls, const internal::TcFieldFacts& f,
                      const FieldModel& model, const std::string& package, bool with_descriptors,
                      std::string* accessors, std::string* outline, std::string* ctor_init,
                      std::string* clear, std::string* merge, std::string* size,
                      std::string* serialize, std::string* required) {
  const std::string& n = model.name;
  const FieldModel& key = model.message_type->fields[0];
  const FieldModel& value = model.message_type->fields[1];
  const std::string type = MapType(model, package);
  // The map as it is read: a map field with a repeated view brings it up to date first.
  const std::string map = with_descriptors ? n + "_.GetMap()" : n + "_";
  if (with_descriptors) {
    core::StrAppend(accessors, "  const ", type, "& ", n, "() const { return ", map, "; }\n",
                    "  ", type, "* mutable_", n, "() { return ", n, "_.MutableTypedMap(); }\n",
                    "  int ", n, "_size() const { return ", n, "_.size(); }\n",
                    "  void clear_", n, "() { ", n, "_.Clear(); }\n");
    core::StrAppend(clear, "  ", n, "_.Clear();\n");
    // An empty source is skipped, which leaves the destination's map field untouched instead of
    // preparing it for a merge with nothing to add.
    core::StrAppend(merge, "  if (!_from.", n, "_.GetMap().empty()) ", n, "_.MergeFrom(_from.", n,
                    "_);\n");
  } else {
    core::StrAppend(accessors, "  const ", type, "& ", n, "() const { return ", n, "_; }\n", "  ",
                    type, "* mutable_", n, "() { return &", n, "_; }\n", "  int ", n,
                    "_size() const { return static_cast<int>(", n, "_.size()); }\n",
                    "  void clear_", n, "() { ", n, "_.clear(); }\n");
    core::StrAppend(clear, "  ", n, "_.clear();\n");
    core::StrAppend(merge, "  ", n, "_.MergeFrom(_from.", n, "_);\n");
  }
  core::StrAppend(ctor_init, ", ", n, "_(arena)");
  // An entry with an int32 key 5 and the string value "ab" is (1 + 1) + (1 + 1 + 2) = 6 bytes; the
  // outer field then adds its own tag and length.
  const std::string entry_size =
      core::StrCat(MapEntryFieldSize(key, 1, "_k"), " + ", MapEntryFieldSize(value, 2, "_v"));
  // The parameters are marked maybe_unused because a fixed-width key or value is sized by its type
  // alone: a fixed32 key becomes `1 + sizeof(uint32_t)` and does not mention `_k`. The write
  // lambda needs no such mark, as it uses both.
  core::StrAppend(size, "  ", map, ".ForEach(\n      [&_n]([[maybe_unused]] const auto& _k, [[maybe_unused]] const auto& _v) {\n",
                  "    _n += ::msg::internal::LengthDelimitedFieldSize(", f.number, ", ",
                  entry_size, ");\n  });\n");
  // Sizes of message values were cached by ByteSizeLong, which a serialisation follows.
  std::string cached_entry_size = entry_size;
  // Calling ByteSizeLong again while writing would walk each message value a second time, and once
  // more per level for nested maps. The cached size gives the same number at no such cost,
  // provided the map has not changed since it was sized.
  if (value.type == kTypeMessage) {
    cached_entry_size = core::StrCat(MapEntryFieldSize(key, 1, "_k"),
                                     " + ::msg::internal::LengthDelimitedFieldSize(2, "
                                     "static_cast<size_t>(_v.GetCachedSize()))");
  }
  core::StrAppend(serialize, "  ", map, ".ForEach([&_ptr, _stream](const auto& _k, const auto& _v) {\n",
                  "    _ptr = _stream->EnsureSpace(_ptr);\n",
                  "    _ptr = ::msg::io::EpsCopyOutputStream::WriteLengthDelim(", f.number,
                  ", static_cast<uint32_t>(", cached_entry_size, "), _ptr);\n",
                  "    _ptr = ", MapEntryFieldWrite(key, 1, "_k"), ";\n",
                  "    _ptr = ", MapEntryFieldWrite(value, 2, "_v"), ";\n  });\n");
  if (value.type == kTypeMessage) {
    const std::string sub = CppName(*value.message_type, package);
    // ForEach takes a lambda, which cannot return from the surrounding function, so the outcome is
    // carried out in `_ok`. The enclosing braces let several map fields of one class declare that
    // name. Once a value fails, the `&&` stops further values from being checked.
    core::StrAppend(required, "  {\n    bool _ok = true;\n    ", map,
                    ".ForEach([&_ok](const auto&, const auto& _v) { _ok = _ok && "
                    "_v.IsInitialized(); });\n    if (!_ok) return false;\n  }\n");
    // Constructs the value in memory the map node already provides, so there is no allocation
    // here. Arena memory is released without running destructors, so with an arena the destructor
    // is registered as a cleanup, after construction has succeeded. The function is static and
    // carries the class and field name to stay unique in the source file.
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
                        std::string* accessors, std::string* outline,
                        std::string* static_members, std::string* declarations,
                        std::string* dtor, std::string* clear, std::string* merge,
                        std::string* size, std::string* serialize, std::string* required) {
  const std::string& n = model.name;
  const int h = f.hasbit_idx;
  const std::string has = PresentExpr(f, "");
  // Two spellings of the same member: `field` reads through the current part, which may be the
  // shared default, while `own` first makes the part private. Assignments in setters must use
  // `own`; writing through `field` without knowing the part is private would change the default
  // seen by other messages of the class.
  const std::string field = core::StrCat("_split_->", n, "_");
  const std::string own = core::StrCat("_mutable_split()->", n, "_");
  const std::string unbit = UnmarkStmt(h);
  // The emitted clear_x tests this because a message still on the default part has nothing to
  // reset. The destructor and clear fragments are indented for a block and contain no such test,
  // so the caller has to wrap them in a check that the part is the message's own.
  const std::string is_own = core::StrCat("_split_ != &", cls, "_default_split_");
  const bool is_string = f.type == kTypeString || f.type == kTypeBytes;
  core::StrAppend(accessors,
                  PresenceAccessors(f, is_string && f.ctype == 0 ? field + ".Get()" : field));
  if (IsMessageField(f)) {
    // A pointer in the part, null in the default part and made on first mutable_x.
    const std::string sub = CppName(*model.message_type, package);
    const bool group = f.type == kTypeGroup;
    core::StrAppend(accessors, "  const ", sub, "& ", n, "() const;\n  ", sub, "* mutable_", n,
                    "();\n  void clear_", n, "() {\n    if (", field, " != nullptr) ", field,
                    "->Clear();\n    ", unbit, "\n  }\n");
    // mutable_x fetches its own part once and keeps the pointer, since the null test and the
    // assignment have to act on the same private copy. The getter tests for null because the
    // default part, and a private part not yet written to here, hold no message.
    core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  return ", field,
                    " != nullptr ? *", field, " : ", sub, "::default_instance();\n}\n", sub,
                    "* ", cls, "::mutable_", n, "() {\n  ", MarkStmt(h), "\n  ", cls,
                    "_Split* _s = _mutable_split();\n  if (_s->", n, "_ == nullptr) _s->", n,
                    "_ = ::msg::Arena::Create<", sub, ">(GetArena(), GetArena());\n  return _s->",
                    n, "_;\n}\n\n");
    core::StrAppend(dtor, "    if (GetArena() == nullptr) delete ", field, ";\n");
    core::StrAppend(clear, "    if (", field, " != nullptr) ", field, "->Clear();\n");
    core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") mutable_", n,
                    "()->MergeFrom(_from.", n, "());\n");
    core::StrAppend(size, "  if (", has, ") _n += ",
                    group ? core::StrCat("2 * ::msg::internal::TagSize(", f.number, ") + ", field,
                                         "->ByteSizeLong()")
                          : core::StrCat("::msg::internal::LengthDelimitedFieldSize(", f.number,
                                         ", ", field, "->ByteSizeLong())"),
                    ";\n");
    core::StrAppend(serialize, "  if (", has, ") _ptr = ::msg::internal::WireFormatLite::",
                    group ? core::StrCat("InternalWriteGroup(", f.number, ", *", field, ", ")
                          : core::StrCat("InternalWriteMessage(", f.number, ", *", field, ", ",
                                         field, "->GetCachedSize(), "),
                    "_ptr, _stream);\n");
    core::StrAppend(required, "  if (", has, " && !", field, "->IsInitialized()) return false;\n");
    return;
  }
  if (f.ctype == 1) {
    // The default part's Cord is empty, which a byte copy keeps valid.
    core::StrAppend(accessors, "  const ::core::Cord& ", n, "() const { return ", field, "; }\n",
                    "  void set_", n, "(const ::core::Cord& _v) { ", MarkStmt(h), " ", own,
                    " = _v; }\n", "  ::core::Cord* mutable_", n, "() { ", MarkStmt(h),
                    " return &", own, "; }\n", "  void clear_", n, "() {\n    if (", is_own, ") ",
                    field, ".Clear();\n    ", unbit, "\n  }\n");
    // The destructor is called explicitly, as Destroy is for strings below. The part's members are
    // thus ended one by one by these fragments, and freeing the part afterwards must not run its
    // destructor again.
    core::StrAppend(dtor, "    ", field, ".~Cord();\n");
    core::StrAppend(clear, "    ", field, ".Clear();\n");
    core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::LengthDelimitedFieldSize(",
                    f.number, ", ", field, ".size());\n");
    core::StrAppend(serialize, "  if (", has, ") {\n", WriteCordField(f.number, field), "  }\n");
  } else if (f.type == kTypeString || f.type == kTypeBytes) {
    const std::string def = model.has_default ? core::StrCat("_", n, "_default_") : "";
    const std::string reset = model.has_default
                                  ? core::StrCat(field, ".ClearToDefault(", def, ", GetArena());")
                                  : core::StrCat(field, ".ClearToEmpty();");
    if (model.has_default) {
      // The default is a static member of the class, unlike the file-scope object of a oneof
      // string, because the accessors here are inline and must be able to name it. The declaration
      // goes into the class text and the definition into the source text.
      core::StrAppend(static_members, "  static const ::msg::internal::LazyString ", def, ";\n");
      core::StrAppend(declarations, "const ::msg::internal::LazyString ", cls, "::", def, "(\n",
                      ByteLiteral(model.default_value.text), "    , ",
                      model.default_value.text.size(), ");\n");
    }
    // The string itself can stay in its default state, with the declared text supplied at the read
    // by `Get(_x_default_)`. mutable_x cannot do that, as it returns a real string, so it first
    // copies the default in if the field is still in that state.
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
    // The declared default, or zero, is assigned without a cast, for enums as a plain number. The
    // getter casts the stored value to its public type.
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
  // Shared by the Cord, string and scalar branches; messages returned earlier. The setter runs
  // only when the source has the field, so merging from a message without split values does not
  // make this message allocate a part of its own.
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") set_", n, "(_from.", n, "());\n");
}

// Accessors and operations of a lazily parsed sub-message field of class `sub`: kept as its
// bytes until first read. Accessors that convert go out of line.
void GenerateLazyField(const std::string& cls, const internal::TcFieldFacts& f,
                       const std::string& sub, const std::string& n, std::string* accessors,
                       std::string* outline, std::string* dtor, std::string* clear,
                       std::string* merge, std::string* size, std::string* serialize,
                       std::string* required) {
  const int h = f.hasbit_idx;
  const std::string has = PresentExpr(f, "");
  // The lazy field does not know its message type, so calls that may have to parse are given the
  // default instance as a prototype, and the returned MessageLite is cast down to `sub`. The casts
  // are valid as long as the same prototype is used throughout for a given field.
  const std::string prototype = core::StrCat("&", sub, "::default_instance()");
  core::StrAppend(accessors, "  bool has_", n, "() const { return ", has, "; }\n", "  const ",
                  sub, "& ", n, "() const;\n", "  ", sub, "* mutable_", n, "();\n",
                  "  void clear_", n, "() { ", n, "_.Clear(); _has_bits_[", h / 32,
                  "] &= ~(1u << ", h % 32, "); }\n");
  // An unset field returns the default instance without touching the lazy field, so a mere read of
  // an absent value creates nothing. mutable_x marks presence first and then obtains the message
  // to change.
  core::StrAppend(outline, "const ", sub, "& ", cls, "::", n, "() const {\n  if (!(", has,
                  ")) return ", sub, "::default_instance();\n  return static_cast<const ", sub,
                  "&>(", n, "_.GetByPrototype(", prototype, ", GetArena()));\n}\n", sub, "* ",
                  cls, "::mutable_", n, "() {\n  ", MarkStmt(h), "\n  return static_cast<", sub,
                  "*>(", n, "_.MutableByPrototype(", prototype, ", GetArena()));\n}\n\n");
  // The field never deletes the message it holds when destroyed.
  core::StrAppend(dtor, "  if (GetArena() == nullptr) delete ", n, "_.message();\n");
  core::StrAppend(clear, "  ", n, "_.Clear();\n");
  // Merging goes through the accessors of both sides, so it needs real messages: it reads the
  // source, which ends its unparsed state, and asks the destination for a mutable message.
  core::StrAppend(merge, "  if (", PresentExpr(f, "_from."), ") mutable_", n,
                  "()->MergeFrom(_from.", n, "());\n");
  // As with a lazy oneof member, just the tag is added, and the length prefix has to be part of
  // what ByteSizeLong returns.
  core::StrAppend(size, "  if (", has, ") _n += ::msg::internal::TagSize(", f.number, ") + ", n,
                  "_.ByteSizeLong();\n");
  core::StrAppend(serialize, "  if (", has, ") _ptr = ", n, "_.InternalWrite(", prototype, ", ",
                  f.number, ", _ptr, _stream);\n");
  // The prototype and arena are passed because checking required fields may need the message in
  // parsed form. An absent field is skipped, since required fields inside it do not count until it
  // is present.
  core::StrAppend(required, "  if (", has, " && !", n, "_.IsInitialized(", prototype,
                  ", GetArena())) return false;\n");
}

}  // namespace msg::compiler::cpp_internal
