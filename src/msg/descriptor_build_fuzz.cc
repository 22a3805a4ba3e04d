// Fuzz target: the descriptor builder over descriptor bytes from outside.
//
// The input is the bytes of a FileDescriptorProto (mutated from compiled schemas). Those that
// parse are built twice: in a pool that validates, and in one that builds lazily and trusts its
// schemas, as a pool over a database does. Whatever builds renders every message type's
// declaration, and a dynamic message of each type serialises empty and parses the input's bytes
// through a round trip (msg/testing/fuzz_exercise.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/flags/flag.h"
#include "msg/descriptor.h"
#include "msg/testing/fuzz_exercise.h"
#include "net/msg/proto/descriptor.msg.h"

CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
    msg::DescriptorPool::generated_pool();
    return true;
  }();
  (void)once;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  msg::FileDescriptorProto proto;
  if (!proto.ParseFromString(bytes)) return 0;
  for (const bool lazy : {false, true}) {
    msg::DescriptorPool pool(lazy ? nullptr : msg::internal::GeneratedDatabase());
    if (lazy) pool.InternalSetLazilyBuildDependencies();
    msg::fuzzing::FuzzReports reports;
    const msg::FileDescriptor* file = msg::fuzzing::FuzzBuild(&pool, proto, &reports);
    if (file != nullptr) msg::fuzzing::ExerciseFile(file, bytes);
  }
  return 0;
}
