// Fuzz target: the breakpoint records that cross the hub bridge, bytes to model to bytes.
//
// The input is the data of a "v2proto" record. A record whose data parses gives a breakpoint
// model; the model's record parses back to a model whose record holds the same message again
// (its labels in any order, as a map writes them): the conversions keep what they read, whatever
// else the input held.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/log/check.h"
#include "testing/fuzz_log.h"
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace {

// The record's message with its labels apart: the bytes of the rest, and the labels sorted.
std::pair<std::string, std::map<std::string, std::string>> BreakpointRecordParts(
    const zuraradi::zuvo::SerializedBreakpoint& record) {
  vornel::zuraradi::vesprdebugger::v2::Breakpoint message;
  CHECK(message.ParseFromString(record.data));
  std::map<std::string, std::string> labels;
  message.labels().ForEach(
      [&labels](const std::string& key, const std::string& value) { labels[key] = value; });
  message.mutable_labels()->clear();
  return {message.SerializeAsString(), labels};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A record whose data does not parse is logged and refused; that is this program's input, and
  // only its own failures go to standard error.
  testing::QuietFuzzLog();
  using zuraradi::zuvo::SerializedBreakpoint;
  const SerializedBreakpoint record{zuraradi::zuvo::kV2ProtoFormat, "fuzz",
                                    std::string(reinterpret_cast<const char*>(data), size)};
  const std::unique_ptr<zuraradi::zuvo::BreakpointModel> model =
      zuraradi::zuvo::SerializedProtoToBreakpoint(record);
  if (model == nullptr) return 0;
  const SerializedBreakpoint once = zuraradi::zuvo::BreakpointToSerializedProto(*model);
  CHECK_EQ(once.format, zuraradi::zuvo::kV2ProtoFormat);
  const std::unique_ptr<zuraradi::zuvo::BreakpointModel> again =
      zuraradi::zuvo::SerializedProtoToBreakpoint(once);
  CHECK(again != nullptr);
  const SerializedBreakpoint twice = zuraradi::zuvo::BreakpointToSerializedProto(*again);
  CHECK_EQ(twice.id, once.id);
  CHECK(BreakpointRecordParts(twice) == BreakpointRecordParts(once));
  return 0;
}
