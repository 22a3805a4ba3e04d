// Fuzz target: aggregate option values, interpreted while a file builds.
//
// The first input byte chooses the message-typed custom option, the rest is its value's text. A
// file setting that option (left uninterpreted, as the schema compiler's switch writes it) is built
// into a fresh pool beside the schema that declares the option. Whatever the text, the build
// either succeeds without a report or fails with exactly one, the aggregate-value error, whose
// text holds the parser's complaints. The same text parsed again with a collector that records
// positions, in a pool of the same two schemas, gets every complaint at a line and column inside
// the text (but the one about missing required fields, which concerns the whole message and has
// none), and they are exactly the complaints the build reported.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "msg/text_format.h"
#include "net/msg/proto/descriptor.msg.h"

CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace {

constexpr char kOptionFuzzSchema[] = R"(
syntax = "proto2";
package vornel.msg;
import public "net/msg/proto/descriptor.proto";
enum Color { RED = 1; GREEN = 2; }
message Any { optional string type_url = 1; optional bytes value = 2; }
message Leaf { required int32 y = 1; optional string s = 2; extensions 100 to 199; }
message Set { option message_set_wire_format = true; extensions 4 to max; }
message Item {
  optional int32 i = 1;
  extend Set { optional Item item = 1000; }
}
message Value {
  optional int32 i32 = 1; optional int64 i64 = 2; optional uint32 u32 = 3; optional uint64 u64 = 4;
  optional double d = 5; optional float f = 6; optional bool b = 7; optional Color color = 8;
  optional string s = 9; optional bytes by = 10; optional sint32 s32 = 11;
  repeated int32 r_i32 = 12; repeated Color r_color = 13; repeated string r_s = 14;
  optional Leaf leaf = 15; repeated Value children = 16; optional Any any = 17;
  oneof choice { int32 first = 18; string second = 19; }
  optional group Grp = 20 { optional int32 g = 1; }
  map<string, Leaf> by_name = 21;
  optional Set set = 22;
  extensions 100 to 199;
}
extend Leaf { optional int32 leaf_ext = 100; }
extend Value { optional Value value_ext = 100; repeated string strings_ext = 101; }
extend .msg.FileOptions {
  optional Value value = 50000;
  optional Leaf leaf = 50001;
  repeated Value values = 50002;
  optional group Opt = 50003 { optional int32 g = 1; optional Value v = 2; }
}
)";

constexpr std::string_view kOptionFuzzNames[] = {"value", "leaf", "values", "opt"};

// Each error with its position.
class RecordingCollector : public msg::io::ErrorCollector {
 public:
  struct Report {
    int line;
    int column;
    std::string message;
  };
  void RecordError(int line, int column, std::string_view message) override {
    errors.push_back({line, column, std::string(message)});
  }
  void RecordWarning(int, int, std::string_view) override {}
  std::vector<Report> errors;
};

// The build's reports, one string each.
class BuildReports : public msg::DescriptorPool::ErrorCollector {
 public:
  void RecordError(std::string_view, std::string_view, const void*, ErrorLocation,
                   std::string_view message) override {
    errors.emplace_back(message);
  }
  void RecordWarning(std::string_view, std::string_view, const void*, ErrorLocation,
                     std::string_view message) override {
    warnings.emplace_back(message);
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

const msg::FileDescriptor* BuildForOptionFuzz(msg::DescriptorPool* pool,
                                              const msg::FileDescriptorProto& proto,
                                              BuildReports* reports) {
  core::MutexLock lock(pool->mutex());
  msg::DescriptorBuilder builder(pool, &pool->tables(), reports);
  return builder.BuildFile(proto);
}

// The descriptor schema and the option schema, and a pool of just those two that does not hold
// lookups to the import rule (which a builder outside a build could not satisfy), in which the
// option values are parsed again.
struct OptionFuzzSchemas {
  msg::FileDescriptorProto descriptor_schema;
  msg::FileDescriptorProto option_schema;
  msg::DescriptorPool recording_pool;
  msg::DynamicMessageFactory factory;
};

// Builds both schemas into `pool`, which must take them.
const msg::FileDescriptor* BuildOptionFuzzSchemas(const OptionFuzzSchemas& schemas,
                                                  msg::DescriptorPool* pool) {
  BuildReports reports;
  CHECK(BuildForOptionFuzz(pool, schemas.descriptor_schema, &reports) != nullptr);
  const msg::FileDescriptor* file = BuildForOptionFuzz(pool, schemas.option_schema, &reports);
  CHECK(file != nullptr);
  return file;
}

OptionFuzzSchemas* MakeOptionFuzzSchemas() {
  // Inputs with silent markers would each try to report to the system log.
  core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
  auto* schemas = new OptionFuzzSchemas;
  msg::DescriptorPool::generated_pool();  // registers the descriptor schema's own file
  CHECK(msg::internal::GeneratedDatabase()->FindFileByName("net/msg/proto/descriptor.proto",
                                                           &schemas->descriptor_schema));
  msg::compiler::Compiler compiler;
  compiler.AddSource("option_fuzz.schema", kOptionFuzzSchema);
  std::string bytes;
  CHECK(compiler.Compile("option_fuzz.schema", &bytes))
      << (compiler.errors().empty() ? std::string() : compiler.errors().front());
  CHECK(schemas->option_schema.ParseFromString(bytes));
  schemas->recording_pool.InternalSetLazilyBuildDependencies();
  BuildOptionFuzzSchemas(*schemas, &schemas->recording_pool);
  return schemas;
}

// Whether (line, column) lies in `text` or just after the end of one of its lines; a tab moves
// the column to the next multiple of 8, as the tokenizer counts.
bool InsideOptionText(std::string_view text, int line, int column) {
  if (line < 0 || column < 0) return false;
  int current_line = 0;
  int width = 0;
  for (const char c : text) {
    if (c == '\n') {
      if (current_line == line) return column <= width;
      ++current_line;
      width = 0;
    } else if (c == '\t') {
      width += 8 - width % 8;
    } else {
      ++width;
    }
  }
  return current_line == line && column <= width;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OptionFuzzSchemas* const schemas = MakeOptionFuzzSchemas();
  if (size == 0) return 0;
  const std::string_view option_name =
      kOptionFuzzNames[data[0] % (sizeof(kOptionFuzzNames) / sizeof(kOptionFuzzNames[0]))];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // A file that sets the option, built into a fresh pool that holds the two schemas.
  msg::FileDescriptorProto file;
  file.set_name("option_value.schema");
  file.add_dependency("option_fuzz.schema");
  msg::UninterpretedOption* option = file.mutable_options()->add_uninterpreted_option();
  option->add_name()->set_name_part(std::string("vornel.msg.") + std::string(option_name));
  option->mutable_name(0)->set_is_extension(true);
  option->set_aggregate_value(text);
  msg::DescriptorPool pool;
  BuildOptionFuzzSchemas(*schemas, &pool);
  BuildReports reports;
  const bool built = BuildForOptionFuzz(&pool, file, &reports) != nullptr;
  CHECK(reports.warnings.empty()) << reports.warnings.front();
  const std::string head =
      std::string("Error while parsing option value for \"") + std::string(option_name) + "\": ";
  if (built) {
    CHECK(reports.errors.empty()) << reports.errors.front();
  } else {
    CHECK_EQ(reports.errors.size(), 1u);
    CHECK(reports.errors[0].starts_with(head)) << reports.errors[0];
  }

  // The same text again, through the interpreter's finder, with the positions kept.
  msg::DescriptorPool& recording_pool = schemas->recording_pool;
  const msg::FileDescriptor* option_schema = recording_pool.FindFileByName("option_fuzz.schema");
  const msg::FieldDescriptor* option_field = nullptr;
  for (int i = 0; i < option_schema->extension_count(); ++i) {
    if (option_schema->extension(i)->name() == option_name) option_field = option_schema->extension(i);
  }
  CHECK(option_field != nullptr);
  std::unique_ptr<msg::Message> value(static_cast<msg::Message*>(
      schemas->factory.GetPrototype(option_field->message_type())->New(nullptr)));
  RecordingCollector collector;
  bool parsed = false;
  {
    core::MutexLock lock(recording_pool.mutex());
    BuildReports finder_reports;
    msg::DescriptorBuilder builder(&recording_pool, &recording_pool.tables(), &finder_reports);
    const msg::DescriptorBuilder::OptionInterpreter::AggregateOptionFinder finder(&builder);
    msg::TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    parser.SetFinder(&finder);
    parsed = parser.ParseFromString(text, value.get());
    CHECK(finder_reports.errors.empty());
  }
  for (const RecordingCollector::Report& report : collector.errors) {
    // Missing required fields are reported for the whole message, without a position.
    if (report.line == -1 && report.column == 0 &&
        report.message.starts_with("Message missing required fields: ")) {
      continue;
    }
    CHECK(InsideOptionText(text, report.line, report.column))
        << report.line << ":" << report.column << ": " << report.message;
  }
  CHECK_EQ(parsed, built);
  CHECK_EQ(parsed, collector.errors.empty());
  if (!built) {
    std::string joined;
    for (const RecordingCollector::Report& report : collector.errors) {
      if (!joined.empty()) joined += "; ";
      joined += report.message;
    }
    CHECK_EQ(reports.errors[0], head + joined);
  }
  return 0;
}
