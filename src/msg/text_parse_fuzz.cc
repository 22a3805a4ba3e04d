// Fuzz target: the text parser over a schema of every field kind.
//
// The first input byte chooses the parser's options, the rest is the text. Whatever the text, the
// parse ends (nesting is bounded) without touching memory it does not own. A text the parser
// accepts prints and parses again to the same message, unless it left unknown fields (a packed
// string can), which the text cannot name back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "net/msg/proto/descriptor.msg.h"
#include "msg/text_format.h"

// Compiles a small schema once, keeps its pool, factory and prototype for the life of the process,
// and drives each input through parse, print, parse and print again. The parsed message is printed
// twice, with unknown fields shown and hidden; when the texts differ the message holds unknown
// fields and the round trip is skipped. The second parser has default options except for partial
// messages, so the printed text must be readable without the leniency the first parser may have
// had. A broken schema or round trip ends the process through CHECK, while a rejected text just
// returns.
CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace {

// Leaf.y is required, so leaf {} passes only with partial messages allowed. Root contains itself
// through children, which lets a text nest as deep as the recursion limit.
constexpr char kTextFuzzSchema[] = R"(
syntax = "proto2";
package vornel.msg;
enum Color { RED = 1; GREEN = 2; }
message Any { optional string type_url = 1; optional bytes value = 2; }
message Leaf { required int32 y = 1; optional string s = 2; }
message Root {
  optional int32 i32 = 1; optional int64 i64 = 2; optional uint32 u32 = 3; optional uint64 u64 = 4;
  optional double d = 5; optional float f = 6; optional bool b = 7; optional Color color = 8;
  optional string s = 9; optional bytes by = 10; optional sint64 s64 = 11;
  repeated int32 r_i32 = 12; repeated Color r_color = 13; repeated string r_s = 14;
  optional Leaf leaf = 15; repeated Root children = 16; optional Any any = 17;
  oneof choice { int32 first = 18; string second = 19; }
  optional group Grp = 20 { optional int32 g = 1; }
  map<string, Leaf> by_name = 21;
  reserved 30 to 39; reserved "gone";
  extensions 100 to 199;
}
extend Root { optional int32 ext_i = 100; optional Leaf ext_leaf = 101; }
)";

// Drops each message; with no collector set, the parser would write its errors and warnings to the
// log.
class TextFuzzCollector : public msg::io::ErrorCollector {
 public:
  void RecordError(int, int, std::string_view) override {}
  void RecordWarning(int, int, std::string_view) override {}
};

// The prototype comes from the factory and its descriptor from the pool, so the three are kept
// together and live equally long.
struct TextFuzzSchema {
  msg::DescriptorPool pool;
  msg::DynamicMessageFactory factory;
  const msg::Message* prototype = nullptr;
};

TextFuzzSchema* BuildTextFuzzSchema() {
  // Inputs with silent markers would each try to report to the system log.
  core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
  auto* schema = new TextFuzzSchema;
  msg::compiler::Compiler compiler;
  compiler.AddSource("fuzz.schema", kTextFuzzSchema);
  std::string bytes;
  CHECK(compiler.Compile("fuzz.schema", &bytes));
  msg::FileDescriptorProto proto;
  CHECK(proto.ParseFromString(bytes));
  const msg::FileDescriptor* file = nullptr;
  {
    // The builder works directly on the pool's tables, so the pool's mutex is held meanwhile. The
    // block releases it before the pool is asked for Root.
    core::MutexLock lock(schema->pool.mutex());
    msg::DescriptorBuilder builder(&schema->pool, &schema->pool.tables(), nullptr);
    file = builder.BuildFile(proto);
  }
  CHECK(file != nullptr);
  schema->prototype = schema->factory.GetPrototype(
      schema->pool.FindMessageTypeByName("vornel.msg.Root"));
  CHECK(schema->prototype != nullptr);
  return schema;
}

std::string PrintForTextFuzz(const msg::Message& message, bool hide_unknown_fields) {
  msg::TextFormat::Printer printer;
  printer.SetHideUnknownFields(hide_unknown_fields);
  std::string text;
  CHECK(printer.PrintToString(message, &text));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TextFuzzSchema* const schema = BuildTextFuzzSchema();
  // An empty input has no option byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  TextFuzzCollector collector;
  msg::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  // Each bit turns on one setting: 5 is 1 + 4, so it allows partial messages and field numbers and
  // leaves the other six off.
  parser.AllowPartialMessage(options & 1);
  parser.AllowUnknownField(options & 2);
  parser.AllowFieldNumber(options & 4);
  parser.AllowSingularOverwrites(options & 8);
  parser.AllowCaseInsensitiveField(options & 16);
  parser.AllowRelaxedWhitespace(options & 32);
  parser.AllowUnknownEnum(options & 64);
  parser.ErrorOnNoOpFields(options & 128);
  std::unique_ptr<msg::Message> parsed(
      static_cast<msg::Message*>(schema->prototype->New(nullptr)));
  if (!parser.ParseFromString(text, parsed.get())) return 0;

  const std::string printed = PrintForTextFuzz(*parsed, false);
  if (printed != PrintForTextFuzz(*parsed, true)) return 0;
  msg::TextFormat::Parser again_parser;
  again_parser.RecordErrorsTo(&collector);
  // The first parse may have accepted a message without its required fields, and its text has to
  // be accepted here too.
  again_parser.AllowPartialMessage(true);
  std::unique_ptr<msg::Message> again(static_cast<msg::Message*>(schema->prototype->New(nullptr)));
  CHECK(again_parser.ParseFromString(printed, again.get())) << printed;
  CHECK_EQ(PrintForTextFuzz(*again, false), printed);
  return 0;
}
