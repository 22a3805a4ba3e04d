// The text-format parser against jsoncpp: 1 MB of a breakpoint-shaped message (stack frames of
// captured variables, a variable table, labels) as text, parsed into the message; the same
// content as JSON (objects for messages, arrays for repeated fields, numbers and strings as in
// the text), parsed into jsoncpp's value tree. Goal: at most 1.5 times jsoncpp's time.
// Also the descriptor schema's own file as text, parsed into a dynamic message of its schema type,
// against a hand-written reader that fills the generated FileDescriptorProto (numbers through
// std::from_chars). Goal: at most 5 times the hand reader's time.
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/harness.h"
#include "bench/schema_text_fixture.h"
#include "bench/wire_breakpoint_fixture.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/text_format.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;
constexpr double kGoalRatio = 1.5;
constexpr double kSchemaGoalRatio = 5;
// Parses of the schema file per timed call: one takes well under a millisecond.
constexpr int kSchemaRounds = 20;

Json::Value ToJson(const msg::Message& message);

Json::Value FieldValueToJson(const msg::Message& message, const msg::FieldDescriptor* field,
                             int index) {
  const msg::Reflection* r = message.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case msg::FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case msg::FieldDescriptor::CPPTYPE_INT64:
      return Json::Int64(repeated ? r->GetRepeatedInt64(message, field, index)
                                  : r->GetInt64(message, field));
    case msg::FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case msg::FieldDescriptor::CPPTYPE_UINT64:
      return Json::UInt64(repeated ? r->GetRepeatedUInt64(message, field, index)
                                   : r->GetUInt64(message, field));
    case msg::FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case msg::FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case msg::FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case msg::FieldDescriptor::CPPTYPE_ENUM:
      return (repeated ? r->GetRepeatedEnum(message, field, index) : r->GetEnum(message, field))
          ->name();
    case msg::FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    case msg::FieldDescriptor::CPPTYPE_MESSAGE:
      return ToJson(repeated ? r->GetRepeatedMessage(message, field, index)
                             : r->GetMessage(message, field));
  }
  return Json::Value();
}

Json::Value ToJson(const msg::Message& message) {
  Json::Value object(Json::objectValue);
  std::vector<const msg::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  for (const msg::FieldDescriptor* field : fields) {
    if (!field->is_repeated()) {
      object[field->name()] = FieldValueToJson(message, field, -1);
      continue;
    }
    Json::Value& list = object[field->name()] = Json::Value(Json::arrayValue);
    const int size = message.GetReflection()->FieldSize(message, field);
    for (int i = 0; i < size; ++i) list.append(FieldValueToJson(message, field, i));
  }
  return object;
}

}  // namespace

int main() {
  // The schema file's text must read back to the same message on both sides.
  const msg::FileDescriptorProto schema = bench::SchemaFileProto();
  const std::string schema_bytes = schema.SerializeAsString();
  const std::string schema_text = bench::HandSchemaText(schema);
  msg::DynamicMessageFactory factory;
  const msg::Message* schema_prototype = factory.GetPrototype(
      msg::DescriptorPool::generated_pool()->FindMessageTypeByName("msg.FileDescriptorProto"));
  msg::TextFormat::Parser schema_parser;
  {
    std::unique_ptr<msg::Message> parsed(
        static_cast<msg::Message*>(schema_prototype->New(nullptr)));
    msg::FileDescriptorProto hand_parsed;
    if (!schema_parser.ParseFromString(schema_text, parsed.get()) ||
        parsed->SerializeAsString() != schema_bytes ||
        !bench::HandReadSchemaText(schema_text, &hand_parsed) ||
        hand_parsed.SerializeAsString() != schema_bytes) {
      std::fprintf(stderr, "the schema file's text did not read back on both sides\n");
      return 1;
    }
  }

  // Frames until the text reaches 1 MB.
  int frames = 16;
  std::string text;
  wbench::Breakpoint breakpoint;
  while (true) {
    breakpoint = bench::MakeWireBreakpoint(frames, frames * 12 + 200, 50);
    msg::TextFormat::Printer printer;
    if (!printer.PrintToString(breakpoint, &text)) return 1;
    if (text.size() >= kTextBytes) break;
    frames *= 2;
    if (text.size() * 2 > kTextBytes) frames = static_cast<int>(frames * 0.75);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  const std::string json = Json::writeString(writer, ToJson(breakpoint));

  // Both sides read what they are given back in full before they are timed.
  wbench::Breakpoint parsed;
  msg::TextFormat::Parser parser;
  if (!parser.ParseFromString(text, &parsed) ||
      parsed.SerializeAsString().size() != breakpoint.SerializeAsString().size()) {
    std::fprintf(stderr, "the text did not parse back\n");
    return 1;
  }
  Json::CharReaderBuilder reader_builder;
  std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
  Json::Value tree;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &tree, &errors)) {
    std::fprintf(stderr, "jsoncpp refused the JSON: %s\n", errors.c_str());
    return 1;
  }
  std::printf("text %zu bytes, JSON %zu bytes, %d frames\n", text.size(), json.size(), frames);

  bench::Options options;
  options.goal = kGoalRatio;
  bench::Compare("text parse 1 MB (breakpoint)", "jsoncpp", 1,
                 [&] {
                   wbench::Breakpoint message;
                   parser.ParseFromString(text, &message);
                   return message.stack_frames_size();
                 },
                 [&] {
                   Json::Value value;
                   reader->parse(json.data(), json.data() + json.size(), &value, &errors);
                   return value.size();
                 },
                 options);

  std::printf("schema file: text %zu bytes\n", schema_text.size());
  bench::Options schema_options;
  schema_options.goal = kSchemaGoalRatio;
  schema_options.ours_bytes = schema_options.peer_bytes =
      kSchemaRounds * static_cast<int64_t>(schema_text.size());
  bench::Compare("text parse (schema file)", "hand reader", kSchemaRounds,
                 [&] {
                   int parsed = 0;
                   for (int i = 0; i < kSchemaRounds; ++i) {
                     std::unique_ptr<msg::Message> message(
                         static_cast<msg::Message*>(schema_prototype->New(nullptr)));
                     parsed += schema_parser.ParseFromString(schema_text, message.get());
                   }
                   return parsed;
                 },
                 [&] {
                   int parsed = 0;
                   for (int i = 0; i < kSchemaRounds; ++i) {
                     msg::FileDescriptorProto message;
                     parsed += bench::HandReadSchemaText(schema_text, &message);
                   }
                   return parsed;
                 },
                 schema_options);
  return 0;
}
