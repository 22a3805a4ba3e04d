// The C++ that msgc writes for one field of a generated message class, and the naming and value
// helpers that the rest of the generator (cpp_generator.cc) shares with it. Each Generate*Field
// appends to the pieces of the class it is given: accessors in the class, out-of-line
// definitions, constructor, destructor, Clear, MergeFrom, ByteSizeLong, _InternalSerialize and
// IsInitialized bodies. Internal to msgc.
#ifndef MSG_COMPILER_CPP_FIELDS_H_
#define MSG_COMPILER_CPP_FIELDS_H_

#include <string>

#include "msg/compiler/model.h"
#include "msg/tablegen/tail_call_table_info.h"

namespace msg::compiler::cpp_internal {

// How a field of a scalar or string type is held, sized and written.
struct ScalarKind {
  const char* cpp;     // the member type of a value
  const char* encode;  // varint types: the encoding function; null for fixed-size types
  int wire_type;
};

// Enums are held and written as int32.
inline constexpr ScalarKind kEnumKind{"int", "EncodeInt32", 0};

// Whether `name` is a C++ keyword (or alternative operator token): a field so named takes a
// trailing underscore in the names of its accessors and member (`delete_()`, `set_delete_()`).
bool IsCppKeyword(const std::string& name);

// "x.y" -> "x::y"; empty for no package.
std::string Namespace(const std::string& package);

// The bytes as adjacent string literals of octal escapes, 24 bytes a line.
std::string ByteLiteral(const std::string& bytes);

// Null for types that are not held as plain scalars or strings.
const ScalarKind* KindOf(int type);

// The C++ name of a message or enum declared in `package`: its name below the package with
// '.' as '_'.
std::string LocalName(const std::string& full_name, const std::string& package);

// The C++ name of a message or enum as code in `package` names it: its local name, qualified
// with its own namespace when that is another one.
std::string CppName(const std::string& full_name, const FileModel& file,
                    const std::string& package);
std::string CppName(const MessageModel& m, const std::string& package);
std::string CppName(const EnumModel& e, const std::string& package);

// The class's constant `_x_default_`, a std::string_view of string field x's declared default;
// empty for a field without one.
std::string DefaultViewMember(const FieldModel& field);

// The C++ expression of a scalar or enum field's default: declared, or zero (an enum's first
// value).
std::string DefaultValue(const FieldModel& field);

// Whether the field is a sub-message, written as a message or a group.
bool IsMessageField(const internal::TcFieldFacts& f);

// Has-bit `idx` of `object` ("" for this message, "_from." for the merged one) as a condition,
// and the statements that set and clear it in this message (none for a negative `idx`: a field
// without a has-bit).
std::string HasExpr(int idx, const std::string& object);
std::string MarkStmt(int idx);
std::string UnmarkStmt(int idx);

// Whether singular field `f` of `object` is present: its has-bit, or for a field without one
// (implicit presence, as in proto3) the class's `_has_x()`, which PresenceAccessors defines.
std::string PresentExpr(const internal::TcFieldFacts& f, const std::string& object);

// The presence accessor of singular field `f` whose stored value is the expression `value`:
// `has_x()` over its has-bit, or for implicit presence `_has_x()`, true for a value other than
// zero or empty (a float or double by its bits, so that -0.0 is written).
std::string PresenceAccessors(const internal::TcFieldFacts& f, const std::string& value);

// The C++ type of a map entry's key or value as msg::Map holds it: enums as int.
std::string MapElementType(const FieldModel& f, const std::string& package);

// The map description word of a map field whose entry has `key` and `value` (see MapAuxInfo),
// as an expression that takes the node's layout from `map_type`, the field's msg::Map.
// `lite`: the field is the map itself; otherwise a map field with a repeated view holds it.
std::string MapInfoWord(const internal::TcFieldFacts& f, const FieldModel& key,
                        const FieldModel& value, const std::string& map_type, bool lite);

// The msg::Map type of a map field.
std::string MapType(const FieldModel& map_field, const std::string& package);
// The member type of a map field of a class with descriptors: the map with its repeated view of
// entry messages.
std::string MapFieldType(const FieldModel& map_field, const std::string& package);

// Accessors and operations of a sub-message field (written as a group or length-delimited) of
// class `sub`; a repeated one is held in the typed RepeatedPtrField<sub>. Accessors that convert
// between `sub` and MessageLite go out of line, where every class of the file is complete.
void GenerateMessageField(const std::string& cls, const internal::TcFieldFacts& f,
                          const std::string& sub, const std::string& n, std::string* accessors,
                          std::string* outline, std::string* dtor, std::string* clear,
                          std::string* merge, std::string* size, std::string* serialize,
                          std::string* required);

// Accessors and operations of a member of a oneof, whose case word is `_oneof_case_[word]`.
// `clear` gets the member's part of the oneof's clear_NAME switch.
void GenerateOneofField(const std::string& cls, const internal::TcFieldFacts& f,
                        const FieldModel& model, const std::string& package, int word,
                        const std::string& oneof, std::string* accessors, std::string* outline,
                        std::string* clear_case, std::string* merge, std::string* size,
                        std::string* serialize, std::string* required);

// Accessors and operations of a Cord string field. A declared default is what the Cord holds
// from construction (`ctor`) and after clearing.
void GenerateCordField(const internal::TcFieldFacts& f, const FieldModel& model,
                       std::string* accessors, std::string* ctor, std::string* clear,
                       std::string* merge, std::string* size, std::string* serialize);

// Accessors and operations of an inlined string field. On an arena its storage starts donated
// (bit `inlined_string_idx` of the donation words): the arena's, written in place while it fits
// and forgotten, not freed, by the destructor. A declared default is written in as a value is,
// by the constructor and by clearing.
void GenerateInlinedField(const internal::TcFieldFacts& f, const FieldModel& model,
                          std::string* accessors, std::string* ctor, std::string* dtor,
                          std::string* clear, std::string* merge, std::string* size,
                          std::string* serialize);

// Accessors and operations of a string-piece field: views of its own copies of the values
// (parses copy unless the input is aliased), in the message's arena when it has one. A declared
// default is viewed where it lies (aliased) from construction (`ctor`) and after clearing.
void GenerateStringPieceField(const internal::TcFieldFacts& f, const FieldModel& model,
                              std::string* accessors, std::string* ctor_init, std::string* ctor,
                              std::string* clear, std::string* merge, std::string* size,
                              std::string* serialize);

// Accessors and operations of a map field: the whole map (`x()`, `mutable_x()`, `x_size()`,
// `clear_x()`), written as one entry message per element. A map of messages gets the function
// that builds a value in its node, which the parse table points at. `with_descriptors`: the
// member is a map field with a repeated view (MapFieldType), reached through its map.
void GenerateMapField(const std::string& cls, const internal::TcFieldFacts& f,
                      const FieldModel& model, const std::string& package, bool with_descriptors,
                      std::string* accessors, std::string* outline, std::string* ctor_init,
                      std::string* clear, std::string* merge, std::string* size,
                      std::string* serialize, std::string* required);

// Accessors and operations of a field of the split part `Cls_Split`: read through `_split_`,
// which points at the shared default part until the first write makes the message its own.
void GenerateSplitField(const std::string& cls, const internal::TcFieldFacts& f,
                        const FieldModel& model, const std::string& package,
                        std::string* accessors, std::string* outline,
                        std::string* static_members, std::string* declarations,
                        std::string* dtor, std::string* clear, std::string* merge,
                        std::string* size, std::string* serialize, std::string* required);

// Accessors and operations of a lazily parsed sub-message field of class `sub`: kept as its
// bytes until first read. Accessors that convert go out of line.
void GenerateLazyField(const std::string& cls, const internal::TcFieldFacts& f,
                       const std::string& sub, const std::string& n, std::string* accessors,
                       std::string* outline, std::string* dtor, std::string* clear,
                       std::string* merge, std::string* size, std::string* serialize,
                       std::string* required);

}  // namespace msg::compiler::cpp_internal

#endif  // MSG_COMPILER_CPP_FIELDS_H_
