/*
 * Walks serialized descriptor bytes recursively and stops at the first departure from canonical
 * form. CheckCanonicalFile starts a Walker at the file level; Walk reads tag after tag, asks
 * Children whether a length-delimited field holds a sub-message, and if so calls itself on that
 * slice with the child's kind. Once the bytes of a level are used up, Walk checks what a field or
 * method declaration must contain. The walker keeps the first error together with the path of
 * field numbers that led to it, so a Walker serves one run.
 */
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/strings/str_cat.h"
#include "msg/compiler/testing/canonical_checker.h"

namespace msg::compiler::testing {
namespace {

// The message types the walker descends into; others (options contents) are walked flat.
enum class Kind {
  kFile,
  kMessage,
  kField,
  kOneof,
  kEnum,
  kEnumValue,
  kService,
  kMethod,
  kRange,
  kOptions,
  kSourceInfo,
  kLocation,
  kUninterpreted,
  kNamePart,
  kOpaque
};

// For each kind: which field numbers hold sub-messages of which kind.
const std::map<int, Kind>& Children(Kind kind) {
  // A field number missing from a kind's map is not descended into: Walk keeps its bytes as a
  // plain string or, in a location, reads them as packed varints.
  static const std::map<Kind, std::map<int, Kind>> kShape = {
      {Kind::kFile,
       {{4, Kind::kMessage},
        {5, Kind::kEnum},
        {6, Kind::kService},
        {7, Kind::kField},
        {8, Kind::kOptions},
        {9, Kind::kSourceInfo}}},
      {Kind::kMessage,
       {{2, Kind::kField},
        {3, Kind::kMessage},
        {4, Kind::kEnum},
        {5, Kind::kRange},
        {6, Kind::kField},
        {7, Kind::kOptions},
        {8, Kind::kOneof},
        {9, Kind::kRange}}},
      {Kind::kField, {{8, Kind::kOptions}}},
      {Kind::kOneof, {{2, Kind::kOptions}}},
      {Kind::kEnum, {{2, Kind::kEnumValue}, {3, Kind::kOptions}, {4, Kind::kRange}}},
      {Kind::kEnumValue, {{3, Kind::kOptions}}},
      {Kind::kService, {{2, Kind::kMethod}, {3, Kind::kOptions}}},
      {Kind::kMethod, {{4, Kind::kOptions}}},
      {Kind::kRange, {{3, Kind::kOptions}}},
      {Kind::kOptions, {{999, Kind::kUninterpreted}}},
      {Kind::kSourceInfo, {{1, Kind::kLocation}}},
      {Kind::kLocation, {}},
      {Kind::kUninterpreted, {{2, Kind::kNamePart}}},
      {Kind::kNamePart, {}},
      {Kind::kOpaque, {}},
  };
  // at() throws for a kind without a row, so a new Kind needs one even when it has no
  // sub-messages.
  return kShape.at(kind);
}

class Walker {
 public:
  std::string error;

  bool Varint(std::string_view bytes, size_t* pos, uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (*pos >= bytes.size()) return Fail("truncated varint");
      uint8_t b = static_cast<uint8_t>(bytes[(*pos)++]);
      result |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        // A final zero byte adds no bits, so the value would fit in fewer bytes: 0x80 0x00 is a
        // two-byte zero and fails, while a lone 0x00 passes. By contrast 0xAC 0x02 is minimal: 44
        // + (2 << 7) = 300.
        if (b == 0 && shift > 0) return Fail("varint longer than needed");
        *value = result;
        return true;
      }
    }
    return Fail("varint over ten bytes");
  }

  bool Fail(std::string text) {
    // The first error wins, and the path is captured at once, so callers can simply return false
    // on the way out.
    if (error.empty()) error = core::StrCat(text, " at ", path_);
    return false;
  }

  bool Walk(std::string_view bytes, Kind kind) {
    size_t pos = 0;
    uint64_t last_number = 0;
    std::set<uint64_t> seen;
    std::map<uint64_t, std::string> strings;
    std::map<uint64_t, uint64_t> varints;
    while (pos < bytes.size()) {
      uint64_t tag = 0;
      if (!Varint(bytes, &pos, &tag)) return false;
      uint64_t number = tag >> 3;
      int wire = static_cast<int>(tag & 7);
      if (number == 0) return Fail("field number 0");
      // Equal numbers pass, because a repeated field writes its tag once per element.
      if (number < last_number) {
        return Fail(core::StrCat("field ", number, " after field ", last_number));
      }
      last_number = number;
      seen.insert(number);
      // The path names the field being read, such as /4/2 for a field declaration inside a
      // message. It is put back after each field, so the checks after the loop report the
      // enclosing message and not its last field.
      std::string saved = path_;
      path_ = core::StrCat(path_, "/", number);
      uint64_t value = 0;
      switch (wire) {
        case 0:
          if (!Varint(bytes, &pos, &value)) return false;
          varints[number] = value;
          break;
        case 1:
        case 5:
          if (bytes.size() - pos < (wire == 1 ? 8u : 4u)) return Fail("truncated fixed value");
          pos += wire == 1 ? 8 : 4;
          break;
        case 2: {
          if (!Varint(bytes, &pos, &value)) return false;
          // pos is never past the end, so this subtraction cannot wrap, whereas pos + value could
          // for a huge length.
          if (value > bytes.size() - pos) return Fail("length past the end");
          std::string_view inner = bytes.substr(pos, value);
          pos += value;
          auto child = Children(kind).find(static_cast<int>(number));
          if (child != Children(kind).end()) {
            if (!Walk(inner, child->second)) return false;
          } else if (kind == Kind::kLocation && number <= 2) {
            size_t p = 0;  // packed path or span
            while (p < inner.size()) {
              if (!Varint(inner, &p, &value)) return false;
            }
          } else {
            strings[number] = std::string(inner);
          }
          break;
        }
        case 3:
        case 4:
          if (kind != Kind::kOptions && kind != Kind::kOpaque) return Fail("group in descriptor");
          break;
        default:
          return Fail("bad wire type");
      }
      path_ = saved;
    }
    if (kind == Kind::kField) {
      for (int required : {1, 3, 4, 5}) {
        if (seen.count(required) == 0) {
          return Fail(core::StrCat("field without its field ", required));
        }
      }
      uint64_t type = varints[5];
      // Types 10, 11 and 14 (group, message, enum) refer to another type and need field 6; the
      // others must not have it. Type 11 without field 6 fails, and so does type 9 with it.
      bool named = type == 10 || type == 11 || type == 14;
      if (named != (strings.count(6) != 0)) return Fail("type name does not match the type");
      for (int name_field : {2, 6}) {
        auto it = strings.find(name_field);
        // Absence is fine here, since field 2 is written just for extensions; the size test also
        // rejects a lone dot.
        if (it != strings.end() && (it->second.size() < 2 || it->second[0] != '.')) {
          return Fail(core::StrCat("type name \"", it->second, "\" is not fully qualified"));
        }
      }
    }
    if (kind == Kind::kMethod) {
      for (int type_field : {2, 3}) {
        auto it = strings.find(type_field);
        // Unlike the names in a field, both the input and the output type are mandatory.
        if (it == strings.end() || it->second.size() < 2 || it->second[0] != '.') {
          return Fail("method type not fully qualified");
        }
      }
    }
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

std::string CheckCanonicalFile(std::string_view bytes) {
  Walker walker;
  // The result can be ignored because each false return has gone through Fail, which leaves a
  // non-empty error. Empty input has nothing to reject and passes.
  walker.Walk(bytes, Kind::kFile);
  return walker.error;
}

}  // namespace msg::compiler::testing
