// The reflection-based wire format (WireFormat::ByteSize, _InternalSerialize, _InternalParse)
// against the generated code on one breakpoint-shaped message: 100 captured variables (stack
// frame locals and arguments and a variable table, with members) and 10000 labels in a map.
// Goal: each at most 3 times the generated path.
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/harness.h"
#include "msg/internal/parse_context.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/testing/wire_breakpoint.msg.h"
#include "msg/wire_format.h"

namespace {

constexpr int kVariables = 100;
constexpr int kLabels = 10000;
constexpr int kFrames = 5;
constexpr double kGoal = 3;

void FillVariable(int i, wbench::Variable* v) {
  v->set_name("variable_" + std::to_string(i));
  v->set_value(std::to_string(i * 7919));
  v->set_type(i % 2 == 0 ? "java.lang.String" : "int");
  if (i % 10 == 0) {
    for (int m = 0; m < 3; ++m) {
      wbench::Variable* member = v->add_members();
      member->set_name("field" + std::to_string(m));
      member->mutable_var_table_index()->set_value(i + m);
    }
  }
}

wbench::Breakpoint MakeBreakpoint() {
  wbench::Breakpoint b;
  b.set_id("b-0123456789");
  b.mutable_location()->set_path("com/example/service/Handler.java");
  b.mutable_location()->set_line(412);
  b.set_condition("request.size() > 10");
  b.add_expressions("request");
  b.set_is_final_state(true);
  b.mutable_create_time()->set_seconds(1700000000);
  b.mutable_final_time()->set_seconds(1700000042);
  b.set_user_email("someone@example.com");
  int variables = 0;
  for (int f = 0; f < kFrames; ++f) {
    wbench::StackFrame* frame = b.add_stack_frames();
    frame->set_function("com.example.service.Handler.method" + std::to_string(f));
    frame->mutable_location()->set_path("com/example/service/Handler.java");
    frame->mutable_location()->set_line(100 + f);
    for (int i = 0; i < 6; ++i) FillVariable(variables++, frame->add_arguments());
    for (int i = 0; i < 6; ++i) FillVariable(variables++, frame->add_locals());
  }
  while (variables < kVariables) FillVariable(variables++, b.add_variable_table());
  for (int i = 0; i < kLabels; ++i) {
    (*b.mutable_labels())["label_" + std::to_string(i)] = "value_" + std::to_string(i * 31);
  }
  return b;
}

size_t Serialize(const wbench::Breakpoint& b, bool reflective, std::string* out) {
  const size_t size = reflective ? msg::internal::WireFormat::ByteSize(b) : b.ByteSizeLong();
  out->resize(size);
  uint8_t* ptr;
  msg::io::EpsCopyOutputStream stream(out->data(), static_cast<int>(size), false, &ptr);
  ptr = reflective ? msg::internal::WireFormat::_InternalSerialize(b, ptr, &stream)
                   : b._InternalSerialize(ptr, &stream);
  stream.Trim(ptr);
  return size;
}

}  // namespace

int main() {
  const wbench::Breakpoint b = MakeBreakpoint();
  std::string bytes;
  Serialize(b, false, &bytes);
  std::printf("breakpoint: %d variables, %d labels, %zu bytes\n", kVariables, kLabels,
              bytes.size());
  bench::Options options;
  options.goal = kGoal;
  options.repetitions = 31;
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
      msg::internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
      ptr = msg::internal::WireFormat::_InternalParse(&parsed, ptr, &ctx);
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
  return 0;
}
