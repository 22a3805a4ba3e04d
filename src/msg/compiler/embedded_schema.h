// The descriptor schema's text, built into the compiler so that it can interpret the standard
// options of any file without being told where the schema lives.
#ifndef MSG_COMPILER_EMBEDDED_SCHEMA_H_
#define MSG_COMPILER_EMBEDDED_SCHEMA_H_

namespace msg::compiler {

extern const char kEmbeddedDescriptorSchema[];

}  // namespace msg::compiler

#endif  // MSG_COMPILER_EMBEDDED_SCHEMA_H_
