// msgc's C++ output for one schema file: "NAME.msg.h" and "NAME.msg.cc" beside each other, NAME
// the schema's name without its extension. So far they hold the file's descriptor bytes as a
// named constant in the package's namespace: for "a/b/foo_bar.schema" in package "x.y",
// `x::y::kFooBarDescriptorBytes`.
#ifndef MSG_COMPILER_CPP_GENERATOR_H_
#define MSG_COMPILER_CPP_GENERATOR_H_

#include <string>

#include "msg/compiler/model.h"

namespace msg::compiler {

struct GeneratedFiles {
  std::string header_name;  // "a/b/foo_bar.msg.h"
  std::string header;
  std::string source_name;
  std::string source;
};

// `bytes` are the file's canonical descriptor bytes.
GeneratedFiles GenerateCpp(const FileModel& file, const std::string& bytes);

// The name of the descriptor-bytes constant of the schema file `name`.
std::string DescriptorConstantName(const std::string& name);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_CPP_GENERATOR_H_
