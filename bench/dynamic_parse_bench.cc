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
#include "bench/wire_breakpoint_fixture.h"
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

std::string BreakpointBytes(int labels) {
  return bench::MakeWireBreakpoint(kFrames, kVariables, labels).SerializeAsString();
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
