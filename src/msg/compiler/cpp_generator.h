// msgc's C++ output for one schema file: "NAME.msg.h" and "NAME.msg.cc" beside each other, NAME
// the schema's name without its extension, in the package's namespace ("x.y" -> x::y). So far they
// hold:
// - the file's descriptor bytes as a named constant: for "a/b/foo_bar.schema",
//   `kFooBarDescriptorBytes`;
// - every enum, as `enum NAME : int` with its values, and `bool NAME_IsValid(int value)`, true
//   exactly for the declared numbers. NAME is the enum's name, prefixed by its enclosing
//   messages joined with '_' ("Outer_Inner_Level"); a nested enum's value names get the same
//   prefix ("Outer_Inner_LOW");
// - a class over `msg::MessageLite` for each message whose fields are all scalars, strings (held
//   as strings, Cords, inlined strings or string pieces; declared defaults only for plain
//   strings), enums, sub-messages or groups (messages also lazy) and maps (`msg::Map`, values
//   other than groups) whose types have classes, of this file or of the files it imports (whose
//   headers it includes). The split part holds the split fields that are singular scalars,
//   enums, plain strings, Cords and eager sub-messages; other fields marked split stay in the
//   class, and a oneof's inlined string is held as a plain one (table_facts.h). Other messages
//   get no class yet. A oneof's
//   members share an anonymous union with a case word (`NAME_case()`, `clear_NAME()`). A class
//   is named like an enum (Outer_Inner for nested messages) and holds has-bits, its extension
//   set when it has extension ranges (with the typed accessors of msg/extension_identifier.h),
//   the donation words of its inlined strings, the members in the order of class_layout.h
//   (checked at compile time) and the pointer to its split part (`Outer_Split`, shared with
//   `Outer_default_split_` until first written); accessors `has_x`, `x`,
//   `set_x`, `mutable_x`, `clear_x` (repeated: `x_size`, `x(i)`, `mutable_x(i)`, `add_x`);
//   `Clear`, `MergeFrom`, `CopyFrom`, `ByteSizeLong`, `_InternalSerialize` (extensions at their
//   ranges, unknown fields last), `IsInitialized` (recursively; a parse that asks for required
//   fields checks the whole parsed message, since sub-messages parse through their tables past
//   their classes); an immutable default instance (a namespace-scope object built ahead of
//   the ordinary static initialisers, so a parse run from one meets it built); and its parse
//   table as one constant (`Table()`, `kTableBytes`) that `_InternalParse` hands to
//   `ParseLoop`. A message-set message
//   (no fields, only extensions) writes its extensions as MessageSet items and has `NumMessages`,
//   `Empty`, `extensions()` and `mutable_unknown_fields()`;
// - for a file not optimised for the lite runtime whose messages all get classes (no map entries,
//   no message sets) and whose imports are such files too (or the descriptor schema), the classes
//   derive from `msg::Message` instead: their unknown fields are an UnknownFieldSet (the parse
//   table's fallback is TcParser::GenericFallback, or TcParser::MessageSetFallback for a
//   message set), `GetMetadata` assigns the file's descriptors, and the file gets its
//   descriptor table and registration (cpp_reflection.h). Such a class of a type with neither
//   fields nor extension ranges derives from `msg::internal::ZeroFieldsBase`, which does all
//   but New, GetMetadata and the class data. The descriptor schema's own classes stay lite;
// - each class's table and default instance declared in the header, for other files' tables;
// - the registration of the file's extensions of such classes, from a static initialiser, and a
//   typed identifier of each (`msg::ExtensionIdentifier`), named like the extension (prefixed
//   with its declaring message's class name and '_' when nested).
#ifndef MSG_COMPILER_CPP_GENERATOR_H_
#define MSG_COMPILER_CPP_GENERATOR_H_

#include <string>

#include "msg/compiler/compiler.h"
#include "msg/compiler/model.h"

namespace msg::compiler {

struct GeneratedFiles {
  std::string header_name;  // "a/b/foo_bar.msg.h"
  std::string header;
  std::string source_name;
  std::string source;
};

// `bytes` are the file's canonical descriptor bytes. Message classes come only with the
// `compiler` that compiled the file.
GeneratedFiles GenerateCpp(const FileModel& file, const std::string& bytes,
                           const Compiler* compiler = nullptr);

// The name of the descriptor-bytes constant of the schema file `name`.
std::string DescriptorConstantName(const std::string& name);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_CPP_GENERATOR_H_
