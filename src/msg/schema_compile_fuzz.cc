// Fuzz target: the schema compiler over schema text, its output over the descriptor builder.
//
// The input is the text of "f.schema" (which may import the descriptor schema). A file the
// compiler accepts gives the same bytes when compiled again, and builds in a fresh pool without a
// report: the compiler refuses whatever the builder would. Every message type of the built file
// then renders its declaration and parses, as a dynamic message, the input's own bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/testing/fuzz_exercise.h"
#include "net/msg/proto/descriptor.msg.h"

CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace {

bool CompileFuzzSchema(const std::string& text, std::string* bytes) {
  msg::compiler::Compiler compiler;
  compiler.AddSource("f.schema", text);
  return compiler.Compile("f.schema", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
    msg::DescriptorPool::generated_pool();  // registers the descriptor schema's own file
    return true;
  }();
  (void)once;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (!CompileFuzzSchema(text, &bytes)) return 0;
  std::string again;
  CHECK(CompileFuzzSchema(text, &again));
  CHECK(again == bytes);

  msg::FileDescriptorProto proto;
  CHECK(proto.ParseFromString(bytes));
  msg::DescriptorPool pool(msg::internal::GeneratedDatabase());
  msg::fuzzing::FuzzReports reports;
  const msg::FileDescriptor* file = msg::fuzzing::FuzzBuild(&pool, proto, &reports);
  CHECK(file != nullptr) << "msgc accepted a file the builder refuses: "
                         << (reports.errors.empty() ? std::string() : reports.errors.front());
  msg::fuzzing::ExerciseFile(file, text);
  return 0;
}
