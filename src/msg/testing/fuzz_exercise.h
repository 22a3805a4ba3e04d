// What the descriptor fuzz targets do with a file that built: every message type renders its
// declaration, and a dynamic message of it parses the given bytes; whatever parses serialises to
// as many bytes as it counts, those bytes parse again to a message that serialises to as many, and
// a copy serialises to as many bytes as it counts and prints as the message does.
// Header-only, for the fuzz programs.
#ifndef MSG_TESTING_FUZZ_EXERCISE_H_
#define MSG_TESTING_FUZZ_EXERCISE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/cord.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/message.h"
#include "msg/text_format.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg::fuzzing {

// Collects a build's reports (so that none is logged).
class FuzzReports : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(std::string_view, std::string_view element, const void*, ErrorLocation,
                   std::string_view message) override {
    errors.push_back(std::string(element) + ": " + std::string(message));
  }
  void RecordWarning(std::string_view, std::string_view, const void*, ErrorLocation,
                     std::string_view) override {}
  std::vector<std::string> errors;
};

inline const FileDescriptor* FuzzBuild(DescriptorPool* pool, const FileDescriptorProto& proto,
                                       FuzzReports* reports) {
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), reports);
  return builder.BuildFile(proto);
}

inline std::string PartialBytes(const Message& message) {
  std::string out;
  CHECK(message.AppendPartialToString(&out));
  return out;
}

inline void CollectTypes(const Descriptor* type, std::vector<const Descriptor*>* out) {
  out->push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) CollectTypes(type->nested_type(i), out);
}

// Parses `data` as `type` through `factory`; what parses is held to a round trip.
inline void ExerciseType(const Descriptor* type, DynamicMessageFactory* factory,
                         std::string_view data) {
  std::string declaration;
  type->DebugString(0, &declaration, DebugStringOptions(), true);
  const Message* prototype = factory->GetPrototype(type);
  std::unique_ptr<Message> message(static_cast<Message*>(prototype->New(nullptr)));
  // An empty message serialises (a map entry writes its unset fields).
  const std::string empty = PartialBytes(*message);
  CHECK_EQ(empty.size(), message->ByteSizeLong());
  if (!message->ParsePartialFromCord(core::Cord(data))) return;
  const std::string once = PartialBytes(*message);
  CHECK_EQ(once.size(), message->ByteSizeLong());
  std::unique_ptr<Message> again(static_cast<Message*>(prototype->New(nullptr)));
  CHECK(again->ParsePartialFromCord(core::Cord(once))) << type->full_name();
  CHECK_EQ(PartialBytes(*again).size(), again->ByteSizeLong());
  std::unique_ptr<Message> copy(static_cast<Message*>(prototype->New(nullptr)));
  copy->CopyFrom(*message);
  // The copy holds what the message holds, but not always in as many bytes: a lazy field writes
  // the bytes it took as they came (two occurrences of a sub-message one after the other), its
  // copy the merged message.
  CHECK_EQ(PartialBytes(*copy).size(), copy->ByteSizeLong());
  std::string text;
  TextFormat::Printer printer;
  CHECK(printer.PrintToString(*message, &text));
  std::string copy_text;
  CHECK(printer.PrintToString(*copy, &copy_text));
  CHECK(copy_text == text) << type->full_name();
}

// Every message type of `file` (at most `limit` of them) through ExerciseType.
inline void ExerciseFile(const FileDescriptor* file, std::string_view data, size_t limit = 64) {
  std::vector<const Descriptor*> types;
  for (int i = 0; i < file->message_type_count(); ++i) CollectTypes(file->message_type(i), &types);
  DynamicMessageFactory factory;
  for (size_t i = 0; i < types.size() && i < limit; ++i) ExerciseType(types[i], &factory, data);
}

}  // namespace msg::fuzzing

#endif  // MSG_TESTING_FUZZ_EXERCISE_H_
