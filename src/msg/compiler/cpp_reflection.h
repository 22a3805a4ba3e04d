// The descriptor side of msgc's C++ output for a file whose classes carry descriptors: the file's
// constant DescriptorTable (msg/generated_message_reflection.h) with its offset words, schema
// entries, default instances, metadata, enum and service arrays; the static registration; each
// class's GetMetadata; and `NAME_descriptor()` for each enum. Internal to msgc.
#ifndef MSG_COMPILER_CPP_REFLECTION_H_
#define MSG_COMPILER_CPP_REFLECTION_H_

#include <cstddef>
#include <string>
#include <vector>

#include "msg/compiler/compiler.h"
#include "msg/compiler/model.h"

namespace msg::compiler::cpp_internal {

struct ReflectionOutput {
  std::string header_prelude;  // header, global scope: the table and the descriptor classes
  std::string header;          // header, package namespace: the enum-descriptor accessors
  std::string source;          // source, global scope, after the classes
};

// The identifier that names the file's tables: its path with every other character as '_'.
std::string FileTableId(const std::string& file_name);

// `file`'s classes all exist and carry descriptors; `imports_with_tables` says of each import
// whether it has a table (the others are null entries of `deps`). `bytes_array` names the
// character array of the file's descriptor bytes and `bytes_size` their length.
void GenerateFileReflection(const Compiler& compiler, const FileModel& file,
                            const std::vector<bool>& imports_with_tables,
                            const std::string& bytes_array, size_t bytes_size,
                            ReflectionOutput* out);

}  // namespace msg::compiler::cpp_internal

#endif  // MSG_COMPILER_CPP_REFLECTION_H_
