// Writes a linked file model as the canonical bytes of its FileDescriptorProto: every message's
// fields in ascending number, repeated elements in declaration order, varints and length prefixes
// in their shortest form; with the source switch, the locations of its elements.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/strings/numbers.h"
#include "msg/compiler/compiler.h"
#include "msg/compiler/compiler_internal.h"
#include "msg/compiler/wire.h"

namespace msg::compiler {

namespace {

// Field numbers of the descriptor schema that the writer uses for paths.
constexpr int kFileMessageType = 4, kFileEnumType = 5, kFileService = 6, kFileExtension = 7,
              kFileOptions = 8, kFilePackage = 2, kFileDependency = 3, kFileSyntax = 12;
constexpr int kMessageField = 2, kMessageNested = 3, kMessageEnum = 4, kMessageRange = 5,
              kMessageExtension = 6, kMessageOptions = 7, kMessageOneof = 8,
              kMessageReservedRange = 9, kMessageReservedName = 10;
// Each number counts within its own parent message, so a constant means something only after the
// matching path prefix: options are 3 in an extension range, an enum, an enum value and a service,
// but 8 in a field and 4 in a method.
constexpr int kFieldOptions = 8, kOneofOptions = 2, kRangeOptions = 3, kEnumValue = 2,
              kEnumOptions = 3, kValueOptions = 3, kServiceMethod = 2, kServiceOptions = 3,
              kMethodOptions = 4, kNameField = 1;
// PutOptions uses 999 for all kinds of element alike, followed in the path by the index of the
// statement.
constexpr int kUninterpretedOption = 999, kUninterpretedName = 2;
// Picks the wire type for the tag of a declared field type. The default branch takes the
// varint-encoded types, such as plain integers, bool and enum. Messages and groups are listed too,
// though SerializeValues handles both before it asks.
int WireTypeOf(int type) {
  switch (type) {
    case kTypeDouble:
    case kTypeFixed64:
    case kTypeSfixed64:
      return kWireFixed64;
    case kTypeFloat:
    case kTypeFixed32:
    case kTypeSfixed32:
      return kWireFixed32;
    case kTypeString:
    case kTypeBytes:
    case kTypeMessage:
      return kWireLen;
    case kTypeGroup:
      return kWireStartGroup;
    default:
      return kWireVarint;
  }
}

// Encodes option values by recursion: sub-messages are serialized first, because their length goes
// in front of them. Each string in `scalars` is the payload of one element without its tag, and
// this function adds tags and lengths. No values give an empty string, which PutOptions takes as
// nothing to write.
std::string SerializeValues(const OptionValues& values) {
  std::string out;
  for (const auto& [number, entry] : values.fields) {
    const FieldModel& f = *entry.field;
    if (f.type == kTypeMessage) {
      for (const OptionValues& m : entry.messages) PutLen(&out, number, SerializeValues(m));
    } else if (f.type == kTypeGroup) {
      for (const OptionValues& m : entry.messages) {
        // A group has no length prefix, so a closing tag with the same number has to mark its end.
        // For number 5 the pair of tags is 0x2B and 0x2C.
        PutTag(&out, number, kWireStartGroup);
        out += SerializeValues(m);
        PutTag(&out, number, kWireEndGroup);
      }
    } else if (f.packed && !entry.scalars.empty()) {
      // One tag and one length cover all elements: three one-byte varints under number 4 become
      // 0x22 0x03 and then the three bytes. Without the emptiness test in the condition, an empty
      // list would leave a tag with a zero length behind.
      std::string packed;
      for (const std::string& s : entry.scalars) packed += s;
      PutLen(&out, number, packed);
    } else {
      for (const std::string& s : entry.scalars) {
        int wire = WireTypeOf(f.type);
        PutTag(&out, number, wire);
        // String and bytes payloads are held without their length. Varints and fixed-width values
        // show their own end and need none.
        if (wire == kWireLen) PutVarint(&out, s.size());
        out += s;
      }
    }
  }
  return out;
}

// The field of UninterpretedOption that holds a value of this kind.
int UninterpretedValueField(const TextValue& v) {
  double d = 0;
  switch (v.kind) {
    case TextValue::kIdentifier:
      // A negated identifier counts as a double when NumberValue can read it as a number.
      // Otherwise it stays an identifier, and Uninterpreted puts the minus back in front of its
      // text.
      return v.negative && NumberValue(v, true, &d) ? 6 : 3;
    case TextValue::kInteger: {
      uint64_t magnitude = 0;
      // The text is parsed without its sign. What does not fit 64 bits becomes a double:
      // 18446744073709551615 gives field 4, one more gives field 6.
      if (!core::numbers_internal::safe_strtou64_base(v.text, &magnitude, 0)) return 6;
      if (!v.negative) return 4;
      // The lowest signed 64-bit value is -2^63, so a magnitude of exactly 2^63 still fits the
      // negative field, while 2^63 + 1 falls back to the double field.
      return magnitude <= (uint64_t{1} << 63) ? 5 : 6;
    }
    case TextValue::kFloat:
      return 6;
    case TextValue::kString:
      return 7;
    default:
      return 8;
  }
}

// Builds one UninterpretedOption: the name parts, then a single value field chosen by
// UninterpretedValueField. The value numbers start at 3, after the name's 2, so the fields ascend.
// UninterpretedLocations asks the same function for its path; if the two choices differed, a
// location would point at a field that was not written.
std::string Uninterpreted(const OptionStatement& o) {
  std::string out;
  for (const OptionNamePart& part : o.name) {
    std::string name_part;
    PutLen(&name_part, 1, part.name);
    PutBool(&name_part, 2, part.is_extension);
    PutLen(&out, 2, name_part);
  }
  const TextValue& v = o.value;
  int field = UninterpretedValueField(v);
  double d = 0;
  uint64_t magnitude = 0;
  switch (field) {
    case 3:
      PutLen(&out, field, v.negative ? "-" + v.text : v.text);
      break;
    case 4:
    case 5:
      // This parse cannot fail: field 4 or 5 is chosen only after the same call has succeeded on
      // the same text.
      core::numbers_internal::safe_strtou64_base(v.text, &magnitude, 0);
      PutTag(&out, field, kWireVarint);
      // Subtracting from zero in unsigned arithmetic yields the two's complement without signed
      // overflow. A magnitude of 1 becomes 2^64 - 1, a ten-byte varint, and 2^63 maps to itself.
      PutVarint(&out, field == 4 ? magnitude : 0 - magnitude);
      break;
    case 6: {
      NumberValue(v, true, &d);
      uint64_t bits;
      // Copies the bit pattern, since reading the double through an integer pointer would be
      // undefined behavior. PutFixed then shifts out the bytes, so the host's byte order does not
      // matter.
      std::memcpy(&bits, &d, sizeof(bits));
      PutTag(&out, field, kWireFixed64);
      PutFixed(&out, bits, 8);
      break;
    }
    case 7:
      PutLen(&out, field, v.text);
      break;
    default:
      PutLen(&out, field, v.aggregate_text);
      break;
  }
  return out;
}

}  // namespace

// The writer of one file; `info_` collects source locations when they are asked for.
class FileWriter {
 public:
  // Keeps a reference to `file` and the pointer `options`, so both must outlive the writer. The
  // map is keyed by the address of an element's statement vector: `file` must be the very model
  // the entries were made for, as a copy has other addresses and the lookup in PutOptions would
  // miss.
  FileWriter(const FileModel& file,
             const std::map<const std::vector<OptionStatement>*,
                            std::unique_ptr<Compiler::ElementOptions>>* options,
             bool interpreted, bool source_info)
      : file_(file), options_(options), interpreted_(interpreted), source_info_(source_info) {}

  std::string Write();

 private:
  void Location(const std::vector<int>& path, const Span& span, const Comments* comments);
  void NameLocation(std::vector<int>* path, Position pos, const std::string& name);
  // The statement, each name part and the value of an option written uninterpreted.
  void UninterpretedLocations(const OptionStatement& o, std::vector<int>* path);
  // Appends the options message of an element (if any) as field `number` of `out`.
  void PutOptions(std::string* out, int number, const std::vector<OptionStatement>& statements,
                  std::vector<int>* path, std::string_view extra = {});
  std::string Message(const MessageModel& m, std::vector<int>* path);
  std::string Field(const FieldModel& f, std::vector<int>* path);
  std::string Enum(const EnumModel& e, std::vector<int>* path);
  std::string Service(const ServiceModel& s, std::vector<int>* path);

  const FileModel& file_;
  const std::map<const std::vector<OptionStatement>*, std::unique_ptr<Compiler::ElementOptions>>*
      options_;
  bool interpreted_;
  bool source_info_;
  std::string locations_;  // serialized SourceCodeInfo.Location entries
};

void FileWriter::Location(const std::vector<int>& path, const Span& span,
                          const Comments* comments) {
  if (!source_info_ || span.begin.line == 0) return;
  std::string loc, packed;
  for (int p : path) PutVarint(&packed, static_cast<uint64_t>(static_cast<int64_t>(p)));
  PutLen(&loc, 1, packed);
  packed.clear();
  // Output positions count from 0, and the end line is dropped when it equals the start line, so
  // the number of values tells the two forms apart: 3:5 to 3:20 gives 2, 4, 19, while 3:5 to 7:2
  // gives 2, 4, 6, 1.
  PutVarint(&packed, span.begin.line - 1);
  PutVarint(&packed, span.begin.column - 1);
  if (span.end.line != span.begin.line) PutVarint(&packed, span.end.line - 1);
  PutVarint(&packed, span.end.column - 1);
  PutLen(&loc, 2, packed);
  if (comments != nullptr) {
    // The flags decide, not the text, so a comment that is present but empty is still written.
    if (comments->has_leading) PutLen(&loc, 3, comments->leading);
    if (comments->has_trailing) PutLen(&loc, 4, comments->trailing);
    for (const std::string& d : comments->detached) PutLen(&loc, 6, d);
  }
  PutLen(&locations_, 1, loc);
}

// Only the start of a name is passed in, so the end is the start column plus the name's length in
// bytes: `id` at column 9 ends at column 11. `path` is restored before returning.
void FileWriter::NameLocation(std::vector<int>* path, Position pos, const std::string& name) {
  path->push_back(kNameField);
  Location(*path, Span{pos, Position{pos.line, pos.column + static_cast<int>(name.size())}},
           nullptr);
  path->pop_back();
}

// Expects `path` to end with the option number and the statement's index, and leaves it that way.
// The second name part of statement 0 in the file's options is found at 8, 999, 0, 2, 1.
void FileWriter::UninterpretedLocations(const OptionStatement& o, std::vector<int>* path) {
  Location(*path, o.span, nullptr);
  for (size_t k = 0; k < o.name.size(); ++k) {
    path->push_back(kUninterpretedName);
    path->push_back(static_cast<int>(k));
    Location(*path, Span{o.name[k].pos, o.name[k].end}, nullptr);
    path->resize(path->size() - 2);
  }
  path->push_back(UninterpretedValueField(o.value));
  Location(*path, Span{o.value.pos, o.value.end}, nullptr);
  path->pop_back();
}

// Collects `extra` and then either the interpreted values or the raw statements in `body`. An
// empty body writes no field at all, so an element without options leaves no trace. On entry and
// on return `path` names the element itself, not its options.
void FileWriter::PutOptions(std::string* out, int number,
                            const std::vector<OptionStatement>& statements, std::vector<int>* path,
                            std::string_view extra) {
  std::string body(extra);
  path->push_back(number);
  if (interpreted_) {
    auto it = options_->find(&statements);
    if (it != options_->end()) body += SerializeValues(it->second->values);
    for (const OptionStatement& o : statements) {
      // `destination` continues the path below the options message, so the location points at the
      // field the statement set: destination {3} on the file's first message gives 4, 0, 7, 3.
      std::vector<int> dest = *path;
      dest.insert(dest.end(), o.destination.begin(), o.destination.end());
      Location(dest, o.span, nullptr);
    }
  } else {
    for (size_t i = 0; i < statements.size(); ++i) {
      PutLen(&body, kUninterpretedOption, Uninterpreted(statements[i]));
      path->push_back(kUninterpretedOption);
      path->push_back(static_cast<int>(i));
      UninterpretedLocations(statements[i], path);
      path->resize(path->size() - 2);
    }
  }
  path->pop_back();
  if (!body.empty()) PutLen(out, number, body);
}

std::string FileWriter::Field(const FieldModel& f, std::vector<int>* path) {
  // The test covers the name as well: NameLocation goes by `name_pos` alone, and a field without a
  // span would otherwise still get a location for its name if that position were set.
  if (f.span.begin.line != 0) {
    Location(*path, f.span, &f.comments);
    NameLocation(path, f.name_pos, f.name);
  }
  std::string out;
  PutLen(&out, 1, f.name);
  if (f.is_extension) PutLen(&out, 2, f.extendee);
  PutInt32(&out, 3, f.number);
  PutInt32(&out, 4, f.label);
  PutInt32(&out, 5, f.type);
  if (f.type == kTypeMessage || f.type == kTypeGroup || f.type == kTypeEnum) {
    PutLen(&out, 6, f.type_name);
  }
  if (f.has_default) PutLen(&out, 7, f.default_text);
  PutOptions(&out, kFieldOptions, f.options, path);
  // Zero is a valid index, the first oneof of the message, so a negative value is what marks a
  // field outside any oneof.
  if (f.oneof_index >= 0 && !f.is_extension) PutInt32(&out, 9, f.oneof_index);
  if (f.has_json_name) PutLen(&out, 10, f.json_name);
  if (f.proto3_optional) PutBool(&out, 17, true);
  return out;
}

std::string FileWriter::Message(const MessageModel& m, std::vector<int>* path) {
  // A map entry message is derived from a map field and is not declared as a message in the
  // source, so neither it nor its name gets a location.
  if (!m.map_entry) {
    Location(*path, m.span, &m.comments);
    NameLocation(path, m.name_pos, m.name);
  }
  std::string out;
  PutLen(&out, 1, m.name);
  // Extends `path` by field number and index while `write` runs, so nested elements see their full
  // path, then cuts it back. `write` returns the finished bytes, because PutLen needs their size
  // before it can append them.
  auto each = [&](int number, size_t count, auto&& write) {
    for (size_t i = 0; i < count; ++i) {
      path->push_back(number);
      path->push_back(static_cast<int>(i));
      PutLen(&out, number, write(i));
      path->resize(path->size() - 2);
    }
  };
  each(kMessageField, m.fields.size(), [&](size_t i) { return Field(m.fields[i], path); });
  each(kMessageNested, m.nested.size(), [&](size_t i) { return Message(*m.nested[i], path); });
  each(kMessageEnum, m.enums.size(), [&](size_t i) { return Enum(*m.enums[i], path); });
  each(kMessageRange, m.extension_ranges.size(), [&](size_t i) {
    const RangeModel& r = m.extension_ranges[i];
    Location(*path, r.span, nullptr);
    std::string range;
    PutInt32(&range, 1, r.start);
    PutInt32(&range, 2, r.end);
    PutOptions(&range, kRangeOptions, r.options, path);
    return range;
  });
  each(kMessageExtension, m.extensions.size(),
       [&](size_t i) { return Field(m.extensions[i], path); });
  std::string entry_options;
  if (m.map_entry) {
    PutBool(&entry_options, 7, true);  // MessageOptions.map_entry
  }
  // Passing the map_entry flag as `extra` makes the options field appear even when the message has
  // no option statements.
  PutOptions(&out, kMessageOptions, m.options, path, entry_options);
  each(kMessageOneof, m.oneofs.size(), [&](size_t i) {
    const OneofModel& o = m.oneofs[i];
    // A synthetic oneof stands behind a proto3 optional field and has no source text to point at.
    // It is still written, as the field's oneof index refers to its place in this list.
    if (!o.synthetic) {
      Location(*path, o.span, &o.comments);
      NameLocation(path, o.name_pos, o.name);
    }
    std::string oneof;
    PutLen(&oneof, 1, o.name);
    PutOptions(&oneof, kOneofOptions, o.options, path);
    return oneof;
  });
  each(kMessageReservedRange, m.reserved_ranges.size(), [&](size_t i) {
    const RangeModel& r = m.reserved_ranges[i];
    Location(*path, r.span, nullptr);
    std::string range;
    PutInt32(&range, 1, r.start);
    PutInt32(&range, 2, r.end);
    return range;
  });
  for (const std::string& name : m.reserved_names) PutLen(&out, kMessageReservedName, name);
  return out;
}

// Each value is built in a string of its own before it joins the enum, because its length comes
// first. The path is cut back to the enum after each value, so that the enum's own options get the
// right path.
std::string FileWriter::Enum(const EnumModel& e, std::vector<int>* path) {
  Location(*path, e.span, &e.comments);
  NameLocation(path, e.name_pos, e.name);
  std::string out;
  PutLen(&out, 1, e.name);
  for (size_t i = 0; i < e.values.size(); ++i) {
    const EnumValueModel& v = e.values[i];
    path->push_back(kEnumValue);
    path->push_back(static_cast<int>(i));
    Location(*path, v.span, &v.comments);
    NameLocation(path, v.name_pos, v.name);
    std::string value;
    PutLen(&value, 1, v.name);
    PutInt32(&value, 2, v.number);
    PutOptions(&value, kValueOptions, v.options, path);
    path->resize(path->size() - 2);
    PutLen(&out, kEnumValue, value);
  }
  PutOptions(&out, kEnumOptions, e.options, path);
  for (const RangeModel& r : e.reserved_ranges) {
    std::string range;
    PutInt32(&range, 1, r.start);
    PutInt32(&range, 2, r.end);
    PutLen(&out, 4, range);
  }
  for (const std::string& name : e.reserved_names) PutLen(&out, 5, name);
  return out;
}

std::string FileWriter::Service(const ServiceModel& s, std::vector<int>* path) {
  Location(*path, s.span, &s.comments);
  NameLocation(path, s.name_pos, s.name);
  std::string out;
  PutLen(&out, 1, s.name);
  for (size_t i = 0; i < s.methods.size(); ++i) {
    const MethodModel& m = s.methods[i];
    path->push_back(kServiceMethod);
    path->push_back(static_cast<int>(i));
    Location(*path, m.span, &m.comments);
    NameLocation(path, m.name_pos, m.name);
    std::string method;
    PutLen(&method, 1, m.name);
    PutLen(&method, 2, m.input_type);
    PutLen(&method, 3, m.output_type);
    PutOptions(&method, kMethodOptions, m.options, path);
    // False is the default of both streaming flags, so a flag that is not set is left out rather
    // than written as zero.
    if (m.client_streaming) PutBool(&method, 5, true);
    if (m.server_streaming) PutBool(&method, 6, true);
    path->resize(path->size() - 2);
    PutLen(&out, kServiceMethod, method);
  }
  PutOptions(&out, kServiceOptions, s.options, path);
  return out;
}

// The order of statements is the byte order of the result. Writing messages, enums, services,
// extensions and file options also fills `locations_`, so field 9 must come after all of them;
// writing it earlier would lose entries.
std::string FileWriter::Write() {
  std::vector<int> path;
  std::string out;
  PutLen(&out, 1, file_.name);
  if (!file_.package.empty()) {
    PutLen(&out, kFilePackage, file_.package);
    Location({kFilePackage}, file_.package_span, &file_.package_comments);
  }
  if (file_.syntax == 3) Location({kFileSyntax}, file_.syntax_span, &file_.syntax_comments);
  for (size_t i = 0; i < file_.imports.size(); ++i) {
    PutLen(&out, kFileDependency, file_.imports[i].name);
    Location({kFileDependency, static_cast<int>(i)}, file_.imports[i].span, nullptr);
  }
  auto each = [&](int number, size_t count, auto&& write) {
    for (size_t i = 0; i < count; ++i) {
      // Top-level paths start afresh for each element, so nothing left over from the previous one
      // can leak in.
      path = {number, static_cast<int>(i)};
      PutLen(&out, number, write(i));
    }
  };
  each(kFileMessageType, file_.messages.size(),
       [&](size_t i) { return Message(*file_.messages[i], &path); });
  each(kFileEnumType, file_.enums.size(), [&](size_t i) { return Enum(*file_.enums[i], &path); });
  each(kFileService, file_.services.size(),
       [&](size_t i) { return Service(file_.services[i], &path); });
  each(kFileExtension, file_.extensions.size(),
       [&](size_t i) { return Field(file_.extensions[i], &path); });
  path.clear();
  PutOptions(&out, kFileOptions, file_.options, &path);
  if (source_info_) PutLen(&out, 9, locations_);
  // The values are positions in the dependency list written above. Public and weak imports take
  // separate passes to keep field numbers ascending: with the second import public and the third
  // weak, field 10 holds 1 and field 11 holds 2.
  for (size_t i = 0; i < file_.imports.size(); ++i) {
    if (file_.imports[i].is_public) PutInt32(&out, 10, static_cast<int32_t>(i));
  }
  for (size_t i = 0; i < file_.imports.size(); ++i) {
    if (file_.imports[i].is_weak) PutInt32(&out, 11, static_cast<int32_t>(i));
  }
  // A file of any other syntax leaves the field out, just as no location for it was recorded
  // above.
  if (file_.syntax == 3) PutLen(&out, kFileSyntax, "proto3");
  return out;
}

// The writer borrows the model and the option map from `state` for this one call, so both must be
// complete before it starts and must not change while it runs.
std::string Compiler::WriteFile(FileState* state) {
  FileWriter writer(*state->model, &state->options, options_.interpret_options,
                    options_.source_code_info);
  return writer.Write();
}

}  // namespace msg::compiler
