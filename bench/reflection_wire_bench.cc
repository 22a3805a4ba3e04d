// The reflection-based wire format (WireFormat::ByteSize, _InternalSerialize, _InternalParse)
// against the generated code on one breakpoint-shaped message: 100 captured variables (stack
// frame locals and arguments and a variable table, with members) and 10000 labels in a map.
// Goal: each at most 3 times the generated path. For scale, serialization and parse are also set
// beside msgpack on the same data in plain structs, when its headers are there (no goal).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/harness.h"
#include "bench/wire_breakpoint_fixture.h"
#include "msg/internal/parse_context.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/testing/wire_breakpoint.msg.h"
#include "msg/wire_format.h"

#ifdef VORNEL_BENCH_MSGPACK
#include <msgpack.hpp>
#endif

namespace {

// Builds one breakpoint and times sizing, serialising and parsing it through reflection and
// through the generated code. Serialize takes either path over the same stream set-up; the bytes
// it writes with the generated code become the input of both parsers, so reflection has to read
// what the generated code wrote. Timed functions return sums built from sizes, and a failed parse
// adds 0. With msgpack compiled in, the ToPlain overloads copy the message into plain structs
// before timing, and CompareWithMsgpack repeats the serialise and parse comparisons against those.
constexpr int kVariables = 100;
constexpr int kLabels = 10000;
constexpr int kFrames = 5;
constexpr double kGoal = 3;

wbench::Breakpoint MakeBreakpoint() {
  // All three counts are ints, so swapped arguments would still compile.
  return bench::MakeWireBreakpoint(kFrames, kVariables, kLabels);
}

size_t Serialize(const wbench::Breakpoint& b, bool reflective, std::string* out) {
  // The size comes first because it fixes the buffer the stream writes into. It is passed on as an
  // int, so it must fit one.
  const size_t size = reflective ? msg::internal::WireFormat::ByteSize(b) : b.ByteSizeLong();
  // Has to precede out->data(), since growing the string can move its storage. When `out` is
  // reused at the same size, nothing is reallocated.
  out->resize(size);
  uint8_t* ptr;
  msg::io::EpsCopyOutputStream stream(out->data(), static_cast<int>(size), false, &ptr);
  ptr = reflective ? msg::internal::WireFormat::_InternalSerialize(b, ptr, &stream)
                   : b._InternalSerialize(ptr, &stream);
  // The serialiser's returned pointer marks the end of the output, so this runs after it and
  // before `out` is read.
  stream.Trim(ptr);
  return size;
}

#ifdef VORNEL_BENCH_MSGPACK
// The breakpoint's data as plain structs that msgpack writes as arrays: the fields the message
// carries, an absent variable-table index as -1.
struct MpLocation {
  std::string path;
  int32_t line = 0;
  // Fields are packed and converted by position, not by name, so their order here is part of the
  // format.
  MSGPACK_DEFINE(path, line);
};

struct MpVariable {
  std::string name;
  std::string value;
  std::string type;
  // std::vector accepts the still incomplete type since C++17, which is what lets variables nest.
  std::vector<MpVariable> members;
  int32_t var_table_index = -1;
  MSGPACK_DEFINE(name, value, type, members, var_table_index);
};

struct MpFrame {
  std::string function;
  MpLocation location;
  std::vector<MpVariable> arguments;
  std::vector<MpVariable> locals;
  MSGPACK_DEFINE(function, location, arguments, locals);
};

struct MpBreakpoint {
  std::string id;
  MpLocation location;
  std::string condition;
  std::vector<std::string> expressions;
  bool is_final_state = false;
  std::vector<MpFrame> stack_frames;
  std::vector<MpVariable> variable_table;
  int64_t create_time = 0;
  int64_t final_time = 0;
  std::string user_email;
  std::unordered_map<std::string, std::string> labels;
  MSGPACK_DEFINE(id, location, condition, expressions, is_final_state, stack_frames,
                 variable_table, create_time, final_time, user_email, labels);
};

MpLocation ToPlain(const wbench::SourceLocation& l) { return {l.path(), l.line()}; }

MpVariable ToPlain(const wbench::Variable& v) {
  MpVariable out{v.name(), v.value(), v.type(), {}, -1};
  // Recurses one level per nesting of members, so the stack used grows with the depth of the
  // variable.
  for (int i = 0; i < v.members_size(); ++i) out.members.push_back(ToPlain(v.members(i)));
  // The -1 set above stays unless an index is present, so a present index of 0 remains distinct
  // from an absent one.
  if (v.has_var_table_index()) out.var_table_index = v.var_table_index().value();
  return out;
}

MpBreakpoint ToPlain(const wbench::Breakpoint& b) {
  MpBreakpoint out;
  out.id = b.id();
  out.location = ToPlain(b.location());
  out.condition = b.condition();
  for (int i = 0; i < b.expressions_size(); ++i) out.expressions.push_back(b.expressions(i));
  out.is_final_state = b.is_final_state();
  for (int s = 0; s < b.stack_frames_size(); ++s) {
    const wbench::StackFrame& f = b.stack_frames(s);
    MpFrame frame{f.function(), ToPlain(f.location()), {}, {}};
    for (int i = 0; i < f.arguments_size(); ++i) frame.arguments.push_back(ToPlain(f.arguments(i)));
    for (int i = 0; i < f.locals_size(); ++i) frame.locals.push_back(ToPlain(f.locals(i)));
    // Moved so that the argument and local lists just built are not copied again.
    out.stack_frames.push_back(std::move(frame));
  }
  for (int i = 0; i < b.variable_table_size(); ++i) {
    out.variable_table.push_back(ToPlain(b.variable_table(i)));
  }
  out.create_time = b.create_time().seconds();
  out.final_time = b.final_time().seconds();
  out.user_email = b.user_email();
  b.labels().ForEach([&out](const std::string& k, const std::string& v) { out.labels[k] = v; });
  return out;
}

// Reflection-based serialization and parse beside msgpack's pack and unpack-and-convert.
void CompareWithMsgpack(const wbench::Breakpoint& b, const std::string& bytes, int rounds,
                        const bench::Options& options) {
  // Converted once, outside the timed code: msgpack is charged for packing structs, not for
  // reading the message.
  const MpBreakpoint plain = ToPlain(b);
  msgpack::sbuffer packed;
  msgpack::pack(packed, plain);
  std::printf("msgpack: %zu bytes\n", packed.size());
  std::string out;
  out.reserve(bytes.size());
  bench::Compare("size and serialize", "msgpack pack", rounds, [&] {
    size_t sum = 0;
    for (int i = 0; i < rounds; ++i) sum += Serialize(b, true, &out) + out[out.size() / 2];
    return sum;
  }, [&] {
    size_t sum = 0;
    for (int i = 0; i < rounds; ++i) {
      // pack appends, so without the clear the buffer would grow by a copy each round. The last
      // round leaves one complete copy, which the parse comparison below reads.
      packed.clear();
      msgpack::pack(packed, plain);
      // Adding a byte from the middle makes the result depend on the packed contents as well as
      // their size.
      sum += packed.size() + static_cast<size_t>(packed.data()[packed.size() / 2]);
    }
    return sum;
  }, options);
  bench::Compare("parse", "msgpack unpack+convert", rounds, [&] {
    size_t sum = 0;
    for (int i = 0; i < rounds; ++i) {
      // A new message each round, so building and destroying it is timed, as it is for
      // MpBreakpoint on the other side.
      wbench::Breakpoint parsed;
      const char* ptr;
      msg::internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
      ptr = msg::internal::WireFormat::_InternalParse(&parsed, ptr, &ctx);
      sum += ptr != nullptr ? static_cast<size_t>(parsed.labels().size()) : 0;
    }
    return sum;
  }, [&] {
    size_t sum = 0;
    for (int i = 0; i < rounds; ++i) {
      MpBreakpoint parsed;
      // The handle returned by unpack owns the decoded objects and lives until the end of this
      // statement; convert copies them into `parsed`, which needs neither afterwards.
      msgpack::unpack(packed.data(), packed.size()).get().convert(parsed);
      sum += parsed.labels.size();
    }
    return sum;
  }, options);
}
#endif

}  // namespace

int main() {
  const wbench::Breakpoint b = MakeBreakpoint();
  std::string bytes;
  // Written by the generated path; this is the input of the parse comparisons, and its size is
  // used to reserve output buffers.
  Serialize(b, false, &bytes);
  std::printf("breakpoint: %d variables, %d labels, %zu bytes\n", kVariables, kLabels,
              bytes.size());
  bench::Options options;
  options.goal = kGoal;
  options.repetitions = 31;
  // Each timed call does 20 rounds, and the same count is given to Compare as the number of items.
  constexpr int kRounds = 20;

  bench::Compare("size", "generated", kRounds, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += msg::internal::WireFormat::ByteSize(b);
    return sum;
  }, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += b.ByteSizeLong();
    return sum;
  }, options);

  std::string out;
  // Reserved up front, so that an output of this size causes no allocation inside the timed code.
  out.reserve(bytes.size());
  bench::Compare("size and serialize", "generated", kRounds, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += Serialize(b, true, &out) + out[out.size() / 2];
    return sum;
  }, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += Serialize(b, false, &out) + out[out.size() / 2];
    return sum;
  }, options);

  bench::Compare("parse", "generated", kRounds, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      wbench::Breakpoint parsed;
      const char* ptr;
      // The context sets `ptr` to the start of the input, so it must be built before the parse
      // call uses it.
      msg::internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
      ptr = msg::internal::WireFormat::_InternalParse(&parsed, ptr, &ctx);
      // A null pointer from the parser means failure and adds 0, matching the false case of
      // ParseFromString on the generated side.
      sum += ptr != nullptr ? static_cast<size_t>(parsed.variable_table_size()) : 0;
    }
    return sum;
  }, [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) {
      wbench::Breakpoint parsed;
      sum += parsed.ParseFromString(bytes) ? static_cast<size_t>(parsed.variable_table_size()) : 0;
    }
    return sum;
  }, options);
#ifdef VORNEL_BENCH_MSGPACK
  // A copy, so dropping the goal leaves `options` as it was while the 31 repetitions carry over.
  bench::Options scale = options;
  scale.goal = 0;
  CompareWithMsgpack(b, bytes, kRounds, scale);
#endif
  return 0;
}
