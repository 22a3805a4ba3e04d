// The descriptor schema's own file as a schema message, and a hand-written text writer and reader
// for it over the generated accessors: the peer of the text printer and parser on that message.
// The writer writes exactly the printer's indented text (fields in number order, nested messages
// in braces, enums by name, numbers through std::to_chars); the reader reads that text back
// (numbers through std::from_chars) into a FileDescriptorProto. Both know only the fields that the
// schema's file sets; the benches check that they agree with the printer and the parser.
#ifndef BENCH_SCHEMA_TEXT_FIXTURE_H_
#define BENCH_SCHEMA_TEXT_FIXTURE_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "msg/descriptor.h"
#include "net/msg/proto/descriptor.msg.h"

namespace bench {

// Gets the message by looking the schema's file up by name in the pool of generated descriptors
// and copying it out. The caller owns the copy and can change it without touching the pool.
inline msg::FileDescriptorProto SchemaFileProto() {
  msg::FileDescriptorProto proto;
  msg::DescriptorPool::generated_pool()
      ->FindFileByName("net/msg/proto/descriptor.proto")
      ->CopyTo(&proto);
  return proto;
}

namespace schema_text {

// Appends byte `c` as the text printer writes it inside a quoted string.
inline void AppendEscaped(unsigned char c, std::string* out) {
  // These six bytes get a two-character escape, so quotes and backslashes in a value cannot end
  // the string early. Reader::String has a case for the letter or sign after the backslash, and
  // the two switches have to stay in step.
  switch (c) {
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '"': out->append("\\\""); return;
    case '\'': out->append("\\'"); return;
    case '\\': out->append("\\\\"); return;
    default: break;
  }
  // Printable ASCII goes out as it is. The upper bound leaves out 0x7f, which therefore takes the
  // octal path and becomes \177.
  if (c >= 0x20 && c < 0x7f) {
    out->push_back(static_cast<char>(c));
    return;
  }
  // Three octal digits are written even for small values, so a digit that follows in the string
  // cannot be taken for part of the escape. Byte 0xC3 is 195: 195 >> 6 is 3, (195 >> 3) & 7 is 0
  // and 195 & 7 is 3, which gives \303.
  const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
  out->append(octal, 4);
}

// The position in the table is the enum's number: TYPE_INT32 stands at index 5. Writer indexes
// with f.type() and Reader casts the found index back, so an entry out of order would break both
// directions. Slot 0 is a filler, and Reader::Field refuses it.
constexpr const char* kTypeNames[] = {
    "",           "TYPE_DOUBLE",   "TYPE_FLOAT",    "TYPE_INT64",  "TYPE_UINT64",
    "TYPE_INT32", "TYPE_FIXED64",  "TYPE_FIXED32",  "TYPE_BOOL",   "TYPE_STRING",
    "TYPE_GROUP", "TYPE_MESSAGE",  "TYPE_BYTES",    "TYPE_UINT32", "TYPE_ENUM",
    "TYPE_SFIXED32", "TYPE_SFIXED64", "TYPE_SINT32", "TYPE_SINT64"};
constexpr const char* kLabelNames[] = {"", "LABEL_OPTIONAL", "LABEL_REQUIRED", "LABEL_REPEATED"};
// Unlike the two tables above, index 0 is a real value here, so the reader accepts it.
constexpr const char* kRetentionNames[] = {"RETENTION_UNKNOWN", "RETENTION_RUNTIME",
                                           "RETENTION_SOURCE"};

// Walks the message top down from File and appends to the caller's string. The order of the
// statements in each method is the order of the text, so moving one changes the output, although
// Reader takes the fields of a block in any order. Optional values are mostly guarded by their
// has_ test, so that a set but empty or zero value is still written.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void File(const msg::FileDescriptorProto& f) {
    if (f.has_name()) String("name", f.name());
    if (f.has_package()) String("package", f.package());
    for (int i = 0; i < f.dependency_size(); ++i) String("dependency", f.dependency(i));
    Blocks("message_type", f.message_type_size(), [&](int i) { Message(f.message_type(i)); });
    Blocks("enum_type", f.enum_type_size(), [&](int i) { Enum(f.enum_type(i)); });
    Blocks("extension", f.extension_size(), [&](int i) { Field(f.extension(i)); });
    if (f.has_syntax()) String("syntax", f.syntax());
  }

 private:
  // Calls itself for nested types; the indentation follows because Blocks raises depth_ around
  // each body.
  void Message(const msg::DescriptorProto& m) {
    if (m.has_name()) String("name", m.name());
    Blocks("field", m.field_size(), [&](int i) { Field(m.field(i)); });
    Blocks("nested_type", m.nested_type_size(), [&](int i) { Message(m.nested_type(i)); });
    Blocks("enum_type", m.enum_type_size(), [&](int i) { Enum(m.enum_type(i)); });
    Blocks("extension_range", m.extension_range_size(), [&](int i) {
      const msg::DescriptorProto_ExtensionRange& r = m.extension_range(i);
      if (r.has_start()) Int("start", r.start());
      if (r.has_end()) Int("end", r.end());
    });
    // The name is written without a has_name test, so the block always holds one name line, which
    // is what the reader's oneof_decl branch insists on.
    Blocks("oneof_decl", m.oneof_decl_size(),
           [&](int i) { String("name", m.oneof_decl(i).name()); });
    Blocks("reserved_range", m.reserved_range_size(), [&](int i) {
      Int("start", m.reserved_range(i).start());
      Int("end", m.reserved_range(i).end());
    });
    for (int i = 0; i < m.reserved_name_size(); ++i) String("reserved_name", m.reserved_name(i));
  }

  // Serves both the fields of a message and the file's extensions, which have the same message
  // type.
  void Field(const msg::FieldDescriptorProto& f) {
    if (f.has_name()) String("name", f.name());
    if (f.has_extendee()) String("extendee", f.extendee());
    if (f.has_number()) Int("number", f.number());
    // The enum's number indexes the table directly, so a label or type added to the schema needs
    // its entry in the table before it can be written.
    if (f.has_label()) Identifier("label", kLabelNames[f.label()]);
    if (f.has_type()) Identifier("type", kTypeNames[f.type()]);
    if (f.has_type_name()) String("type_name", f.type_name());
    if (f.has_default_value()) String("default_value", f.default_value());
    // The block is written whenever options is present, even with nothing inside. The reader calls
    // mutable_options for such an empty block, so presence survives the round trip.
    if (f.has_options()) {
      const msg::FieldOptions& o = f.options();
      Open("options");
      if (o.has_packed()) Identifier("packed", o.packed() ? "true" : "false");
      if (o.has_deprecated()) Identifier("deprecated", o.deprecated() ? "true" : "false");
      if (o.has_retention()) Identifier("retention", kRetentionNames[o.retention()]);
      Blocks("edition_defaults", o.edition_defaults_size(), [&](int i) {
        if (o.edition_defaults(i).has_edition()) String("edition", o.edition_defaults(i).edition());
        if (o.edition_defaults(i).has_value()) String("value", o.edition_defaults(i).value());
      });
      Close();
    }
    if (f.has_oneof_index()) Int("oneof_index", f.oneof_index());
    if (f.has_json_name()) String("json_name", f.json_name());
    if (f.has_proto3_optional()) {
      Identifier("proto3_optional", f.proto3_optional() ? "true" : "false");
    }
  }

  void Enum(const msg::EnumDescriptorProto& e) {
    if (e.has_name()) String("name", e.name());
    Blocks("value", e.value_size(), [&](int i) {
      String("name", e.value(i).name());
      Int("number", e.value(i).number());
    });
  }

  // Writes `count` blocks "name { ... }", the body of the i-th through body(i).
  template <typename Body>
  void Blocks(std::string_view name, int count, Body body) {
    // Open and Close bracket the body, so whatever it writes is one level deeper. A count of 0
    // writes nothing at all, not an empty block.
    for (int i = 0; i < count; ++i) {
      Open(name);
      body(i);
      Close();
    }
  }

  // Two spaces per open block: at depth 2 a line starts with four.
  void Indent() { out_->append(static_cast<size_t>(2 * depth_), ' '); }
  void Open(std::string_view name) {
    Indent();
    out_->append(name);
    out_->append(" {\n");
    ++depth_;
  }
  // The depth drops before the indent is written, the reverse of Open, so the closing brace lines
  // up with the line that opened the block.
  void Close() {
    --depth_;
    Indent();
    out_->append("}\n");
  }
  // Writes the value without quotes or escapes, so it has to consist of bytes that Reader::Word
  // accepts: letters, digits and underscores. Enum names and true or false qualify.
  void Identifier(std::string_view name, std::string_view value) {
    Indent();
    out_->append(name);
    out_->append(": ");
    out_->append(value);
    out_->push_back('\n');
  }
  void Int(std::string_view name, int32_t value) {
    Indent();
    out_->append(name);
    out_->append(": ");
    // The longest int32_t, -2147483648, takes 11 characters, so the buffer always suffices and the
    // error code needs no check.
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_->append(digits, static_cast<size_t>(result.ptr - digits));
    out_->push_back('\n');
  }
  void String(std::string_view name, std::string_view value) {
    Indent();
    out_->append(name);
    out_->append(": \"");
    // Escaping works on bytes, not characters: a two-byte UTF-8 sequence such as C3 A9 comes out
    // as \303\251.
    for (char c : value) AppendEscaped(static_cast<unsigned char>(c), out_);
    out_->append("\"\n");
  }

  // Borrowed: the string must outlive the writer, and text already in it is kept.
  std::string* const out_;
  // Number of blocks open now. Every Open is paired with a Close, so it is 0 again when File
  // returns.
  int depth_ = 0;
};

// Reads the writer's text: "name: value" and "name {" ... "}" separated by white space.
class Reader {
 public:
  // Keeps pointers into the text, not a copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Takes one field name at a time and hands the value to the matching method. A repeated field
  // gains an element per occurrence, while a singular one is overwritten. The first failure ends
  // the parse and leaves in the message what was read until then.
  bool File(msg::FileDescriptorProto* f) {
    std::string_view name;
    while (NextName(&name)) {
      bool ok;
      if (name == "name") {
        ok = String(f->mutable_name());
      } else if (name == "package") {
        ok = String(f->mutable_package());
      } else if (name == "dependency") {
        ok = String(f->add_dependency());
      } else if (name == "message_type") {
        // Open comes first in the condition, so no element is added when the brace is missing.
        ok = Open() && Message(f->add_message_type());
      } else if (name == "enum_type") {
        ok = Open() && Enum(f->add_enum_type());
      } else if (name == "extension") {
        ok = Open() && Field(f->add_extension());
      } else if (name == "syntax") {
        ok = String(f->mutable_syntax());
      } else {
        ok = false;
      }
      if (!ok) return false;
    }
    // NextName also stops at a closing brace or at a byte that cannot begin a name. Only when the
    // whole text is used up was the stop a proper end.
    return p_ == end_;
  }

 private:
  // Entered with the opening brace already consumed, and consumes the closing one itself. Range,
  // Field, FieldOptions and Enum follow the same convention.
  bool Message(msg::DescriptorProto* m) {
    std::string_view name;
    while (NextName(&name)) {
      bool ok;
      if (name == "name") {
        ok = String(m->mutable_name());
      } else if (name == "field") {
        ok = Open() && Field(m->add_field());
      } else if (name == "nested_type") {
        ok = Open() && Message(m->add_nested_type());
      } else if (name == "enum_type") {
        ok = Open() && Enum(m->add_enum_type());
      } else if (name == "extension_range") {
        msg::DescriptorProto_ExtensionRange* r = m->add_extension_range();
        ok = Open() && Range(r);
      } else if (name == "oneof_decl") {
        std::string_view inner;
        // Expects exactly one name in the block. The chain stops at the first mismatch, and the
        // element is added only once the inner name has been checked.
        ok = Open() && NextName(&inner) && inner == "name" &&
             String(m->add_oneof_decl()->mutable_name()) && Close();
      } else if (name == "reserved_range") {
        ok = Open() && Range(m->add_reserved_range());
      } else if (name == "reserved_name") {
        ok = String(m->add_reserved_name());
      } else {
        ok = false;
      }
      if (!ok) return false;
    }
    // The loop ends at a brace, at the end of the text or at a stray byte; Close succeeds for the
    // brace alone, so a truncated block is refused.
    return Close();
  }

  // A template because extension ranges and reserved ranges are unrelated message types that share
  // set_start and set_end. The number is read before the name is checked, as both known fields are
  // integers.
  template <typename RangeProto>
  bool Range(RangeProto* r) {
    std::string_view name;
    int32_t value;
    while (NextName(&name)) {
      if (!Int(&value)) return false;
      if (name == "start") {
        r->set_start(value);
      } else if (name == "end") {
        r->set_end(value);
      } else {
        return false;
      }
    }
    return Close();
  }

  bool Field(msg::FieldDescriptorProto* f) {
    std::string_view name;
    int32_t number;
    std::string_view word;
    while (NextName(&name)) {
      bool ok = true;
      if (name == "name") {
        ok = String(f->mutable_name());
      } else if (name == "extendee") {
        ok = String(f->mutable_extendee());
      } else if (name == "number") {
        ok = Int(&number);
        f->set_number(number);
      } else if (name == "label") {
        // A missing colon, a missing word and an unknown name all end as -1, and the test for
        // above 0 also refuses the filler slot. LABEL_REPEATED is found at index 3 and cast to the
        // enum.
        const int label = Colon() && Word(&word) ? Lookup(kLabelNames, word) : -1;
        ok = label > 0;
        if (ok) f->set_label(static_cast<msg::FieldDescriptorProto_Label>(label));
      } else if (name == "type") {
        const int type = Colon() && Word(&word) ? Lookup(kTypeNames, word) : -1;
        ok = type > 0;
        if (ok) f->set_type(static_cast<msg::FieldDescriptorProto_Type>(type));
      } else if (name == "type_name") {
        ok = String(f->mutable_type_name());
      } else if (name == "default_value") {
        ok = String(f->mutable_default_value());
      } else if (name == "options") {
        ok = Open() && FieldOptions(f->mutable_options());
      } else if (name == "oneof_index") {
        ok = Int(&number);
        f->set_oneof_index(number);
      } else if (name == "json_name") {
        ok = String(f->mutable_json_name());
      } else if (name == "proto3_optional") {
        bool value = false;
        ok = Bool(&value);
        f->set_proto3_optional(value);
      } else {
        ok = false;
      }
      if (!ok) return false;
    }
    return Close();
  }

  bool FieldOptions(msg::FieldOptions* o) {
    std::string_view name;
    std::string_view word;
    while (NextName(&name)) {
      if (name == "packed") {
        bool value = false;
        if (!Bool(&value)) return false;
        o->set_packed(value);
      } else if (name == "deprecated") {
        bool value = false;
        if (!Bool(&value)) return false;
        o->set_deprecated(value);
      } else if (name == "retention") {
        // Tested against below 0 rather than for above 0, since RETENTION_UNKNOWN at index 0 is
        // valid.
        const int retention = Colon() && Word(&word) ? Lookup(kRetentionNames, word) : -1;
        if (retention < 0) return false;
        o->set_retention(static_cast<msg::FieldOptions_OptionRetention>(retention));
      } else if (name == "edition_defaults") {
        msg::FieldOptions_EditionDefault* d = o->add_edition_defaults();
        std::string_view inner;
        if (!Open()) return false;
        // The nested block is read in place, with the same rules as a method of its own: an
        // unknown name fails, and Close must find the brace.
        while (NextName(&inner)) {
          if (inner == "edition") {
            if (!String(d->mutable_edition())) return false;
          } else if (inner == "value") {
            if (!String(d->mutable_value())) return false;
          } else {
            return false;
          }
        }
        if (!Close()) return false;
      } else {
        return false;
      }
    }
    return Close();
  }

  bool Enum(msg::EnumDescriptorProto* e) {
    std::string_view name;
    while (NextName(&name)) {
      if (name == "name") {
        if (!String(e->mutable_name())) return false;
      } else if (name == "value") {
        msg::EnumValueDescriptorProto* v = e->add_value();
        std::string_view inner;
        int32_t number;
        if (!Open()) return false;
        while (NextName(&inner)) {
          if (inner == "name") {
            if (!String(v->mutable_name())) return false;
          } else if (inner == "number") {
            if (!Int(&number)) return false;
            v->set_number(number);
          } else {
            return false;
          }
        }
        if (!Close()) return false;
      } else {
        return false;
      }
    }
    return Close();
  }

  // N is deduced from the array, so a table can grow without a change here. The search is linear,
  // and -1 means the word is not in the table.
  template <size_t N>
  static int Lookup(const char* const (&names)[N], std::string_view word) {
    for (size_t i = 0; i < N; ++i) {
      if (word == names[i]) return static_cast<int>(i);
    }
    return -1;
  }

  // Only spaces and newlines count, the two the writer emits between tokens. A tab or carriage
  // return there makes the next token fail.
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n')) ++p_;
  }
  static bool IsWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
  }
  // The result is a view into the text, valid as long as the text is. Without a word byte it is
  // empty and the method returns false, with the spaces before it already skipped.
  bool Word(std::string_view* word) {
    SkipSpace();
    const char* start = p_;
    while (p_ < end_ && IsWordByte(*p_)) ++p_;
    *word = std::string_view(start, static_cast<size_t>(p_ - start));
    return p_ > start;
  }
  // The next field name; false at a closing brace or the end of the text (neither consumed).
  bool NextName(std::string_view* name) {
    SkipSpace();
    if (p_ == end_ || *p_ == '}') return false;
    return Word(name);
  }
  // Consumes the character only if it matches, so a failed test leaves it for another method to
  // look at.
  bool Punct(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Colon() { return Punct(':'); }
  bool Open() { return Punct('{'); }
  bool Close() { return Punct('}'); }
  bool Int(int32_t* value) {
    if (!Colon()) return false;
    // std::from_chars does not skip leading white space, so the space after the colon has to go
    // first.
    SkipSpace();
    const auto result = std::from_chars(p_, end_, *value);
    // Covers both text without a number and a number outside int32_t. Parsing stops at the first
    // byte that is not a digit, and that byte is left for the next token.
    if (result.ec != std::errc()) return false;
    p_ = result.ptr;
    return true;
  }
  bool Bool(bool* value) {
    std::string_view word;
    if (!Colon() || !Word(&word)) return false;
    *value = word == "true";
    // An unknown word leaves *value false just as "false" does; the return value tells them apart.
    return *value || word == "false";
  }
  bool String(std::string* out) {
    if (!Colon() || !Punct('"')) return false;
    out->clear();
    // Spaces are not skipped from here on, so those inside the quotes stay part of the value.
    while (p_ < end_ && *p_ != '"') {
      if (*p_ != '\\') {
        out->push_back(*p_++);
        continue;
      }
      if (++p_ == end_) return false;
      const char c = *p_++;
      switch (c) {
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case '"': case '\'': case '\\': out->push_back(c); break;
        default: {
          // Here c is the first octal digit and p_ is already past it, so two more bytes must
          // remain. For \303 the result is 3 << 6 | 0 << 3 | 3, which is 195 or 0xC3, the byte the
          // writer started from.
          if (c < '0' || c > '7' || end_ - p_ < 2) return false;
          out->push_back(
              static_cast<char>(((c - '0') << 6) | ((p_[0] - '0') << 3) | (p_[1] - '0')));
          p_ += 2;
        }
      }
    }
    // The loop stops at an unescaped quote or at the end of the text, so this fails for an
    // unterminated string.
    return Punct('"');
  }

  // The next unread byte. It moves forward only and never past end_, which is why each read is
  // preceded by a comparison with end_ or a count of the bytes left.
  const char* p_;
  const char* const end_;
};

}  // namespace schema_text

// The schema file's text as the printer writes it, written by hand.
inline std::string HandSchemaText(const msg::FileDescriptorProto& file) {
  std::string out;
  schema_text::Writer(&out).File(file);
  return out;
}

// Reads HandSchemaText's text back; false when it is not such a text.
inline bool HandReadSchemaText(std::string_view text, msg::FileDescriptorProto* file) {
  // The reader appends to repeated fields, so without this a reused message would keep its old
  // elements in front of the new ones.
  file->Clear();
  return schema_text::Reader(text).File(file);
}

}  // namespace bench

#endif  // BENCH_SCHEMA_TEXT_FIXTURE_H_
