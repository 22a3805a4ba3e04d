// WireFormat: unknown-field sets on the wire. The coded-stream readers that skip or keep fields,
// and the writers and sizes of a set in its two forms: plain (every record written back as the
// field it came from) and message-set items (every length-delimited record as one item: group 1
// holding the type id in field 2 and the bytes in field 3; other records are dropped).
#ifndef MSG_WIRE_FORMAT_H_
#define MSG_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace msg {

class UnknownFieldSet;

namespace io {
class CodedInputStream;
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

class WireFormat {
 public:
  WireFormat() = delete;

  // Skips the field of `tag` (already read), keeping it in `unknown` unless that is null.
  static bool SkipField(io::CodedInputStream* input, uint32_t tag, UnknownFieldSet* unknown);
  // Skips fields up to a zero tag (end of input or limit) or an end-group tag, which stays the
  // stream's last tag.
  static bool SkipMessage(io::CodedInputStream* input, UnknownFieldSet* unknown);

  // The writers return the position after what they wrote. The plain writer converts Cord-held
  // values to strings; the item writer writes them as they are.
  static uint8_t* InternalSerializeUnknownFieldsToArray(const UnknownFieldSet& unknown,
                                                        uint8_t* target,
                                                        io::EpsCopyOutputStream* stream);
  static uint8_t* InternalSerializeUnknownMessageSetItemsToArray(const UnknownFieldSet& unknown,
                                                                 uint8_t* target,
                                                                 io::EpsCopyOutputStream* stream);
  static size_t ComputeUnknownFieldsSize(const UnknownFieldSet& unknown);
  static size_t ComputeUnknownMessageSetItemsSize(const UnknownFieldSet& unknown);
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_WIRE_FORMAT_H_
