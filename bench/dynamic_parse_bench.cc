// Parsing dynamic messages against the generated classes of the same types, on the same bytes: a
// breakpoint-shaped message (frames, arguments, locals and a variable table, 100 captured
// variables) and the same with 2000 labels in a map. Dynamic messages parse with the table their
// reflection builds; the trivial table, which hands the whole message to reflection, is printed
// beside them. Goal: the built table at most 1.5 times the generated parse.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/harness.h"
#include "msg/dynamic_message.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/tc_parser.h"
#include "msg/reflection.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/wire_breakpoint.msg.h"

namespace {

constexpr int kVariables = 100;
constexpr int kFrames = 5;
constexpr int kLabels = 2000;
constexpr int kRounds = 50;
constexpr double kGoal = 1.5;
constexpr double kBytesPerMegabyte = 1e6;
constexpr double kNanosPerSecond = 1e9;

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

std::string BreakpointBytes(int labels) {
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
  for (int i = 0; i < labels; ++i) {
    (*b.mutable_labels())["label_" + std::to_string(i)] = "value_" + std::to_string(i * 31);
  }
  return b.SerializeAsString();
}

// Parses `bytes` into a new message of `prototype`'s type with `table`, or with its own parse
// when null; the message's size afterwards, or 0 when the parse failed.
size_t ParseOnce(const msg::Message& prototype, const std::string& bytes,
                 const msg::internal::TcParseTableBase* table) {
  std::unique_ptr<msg::Message> m(static_cast<msg::Message*>(prototype.New(nullptr)));
  if (table == nullptr) return m->ParseFromString(bytes) ? bytes.size() : 0;
  const char* ptr;
  msg::internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  ptr = msg::internal::TcParser::ParseLoop(m.get(), ptr, &ctx, table);
  return ptr != nullptr && ctx.EndedAtLimit() ? bytes.size() : 0;
}

// The median megabytes per second of kRounds parses.
double MegabytesPerSecond(const msg::Message& prototype, const std::string& bytes,
                          const msg::internal::TcParseTableBase* table) {
  auto run = [&] {
    size_t sum = 0;
    for (int i = 0; i < kRounds; ++i) sum += ParseOnce(prototype, bytes, table);
    return sum;
  };
  std::vector<double> ns;
  for (int i = 0; i < 11; ++i) ns.push_back(bench::TimeOnce(run));
  const double per_parse = bench::Median(ns) / kRounds;
  return static_cast<double>(bytes.size()) / kBytesPerMegabyte / (per_parse / kNanosPerSecond);
}

void Measure(const char* name, const std::string& bytes, const msg::Message& generated,
             const msg::Message& dynamic, const msg::internal::TcParseTableBase* trivial) {
  const msg::internal::TcParseTableBase* built = dynamic.GetReflection()->GetTcParseTable();
  std::printf("%s: %zu bytes\n", name, bytes.size());
  bench::Options options;
  options.goal = kGoal;
  options.repetitions = 31;
  bench::Compare(
      std::string(name) + ": dynamic, built table", "generated", kRounds,
      [&] {
        size_t sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += ParseOnce(dynamic, bytes, built);
        return sum;
      },
      [&] {
        size_t sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += ParseOnce(generated, bytes, nullptr);
        return sum;
      },
      options);
  bench::Options plain;
  plain.repetitions = 11;
  bench::Compare(
      std::string(name) + ": dynamic, trivial table", "generated", kRounds,
      [&] {
        size_t sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += ParseOnce(dynamic, bytes, trivial);
        return sum;
      },
      [&] {
        size_t sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += ParseOnce(generated, bytes, nullptr);
        return sum;
      },
      plain);
  std::printf("%s: MB/s generated %.1f, built table %.1f, trivial table %.1f\n", name,
              MegabytesPerSecond(generated, bytes, nullptr),
              MegabytesPerSecond(dynamic, bytes, built),
              MegabytesPerSecond(dynamic, bytes, trivial));
}

}  // namespace

int main() {
  msg::DynamicMessageFactory factory;
  const msg::Message& generated = wbench::Breakpoint::default_instance();
  const msg::Message& dynamic = *factory.GetPrototype(generated.GetDescriptor());
  const msg::internal::ParseTable trivial = msg::internal::BuildTrivialParseTable(&dynamic);
  Measure("breakpoint", BreakpointBytes(0), generated, dynamic, trivial.get());
  Measure("breakpoint with labels", BreakpointBytes(kLabels), generated, dynamic, trivial.get());
  return 0;
}
