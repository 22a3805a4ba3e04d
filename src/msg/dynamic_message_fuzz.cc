// Fuzz target: dynamic messages of outside schemas over outside data.
//
// The input is a two-byte little-endian length n, then n bytes of a FileDescriptorProto, then the
// data. The schema is built in a pool that builds lazily and trusts it (as one over a database
// does), and every message type of it parses the data as a dynamic message: what parses
// serialises to as many bytes as it counts, which parse again (msg/testing/fuzz_exercise.h).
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
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  const size_t schema_size = data[0] | (size_t{data[1]} << 8);
  if (schema_size > size - 2) return 0;
  const std::string_view schema(reinterpret_cast<const char*>(data + 2), schema_size);
  const std::string_view wire(reinterpret_cast<const char*>(data + 2 + schema_size),
                              size - 2 - schema_size);
  msg::FileDescriptorProto proto;
  if (!proto.ParseFromString(schema)) return 0;
  msg::DescriptorPool pool;
  pool.InternalSetLazilyBuildDependencies();
  msg::fuzzing::FuzzReports reports;
  const msg::FileDescriptor* file = msg::fuzzing::FuzzBuild(&pool, proto, &reports);
  if (file != nullptr) msg::fuzzing::ExerciseFile(file, wire);
  return 0;
}
