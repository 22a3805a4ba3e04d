// WireFormat: the binary wire format of any message through its descriptor and reflection, and
// of unknown-field sets.
//
// Messages: the parser resolves each tag to a field of the type (or a known extension), stores
// what the schema holds through the reflection's setters and adders, and keeps whatever it cannot
// hold (unknown numbers, mismatched wire types, undefined closed-enum values) in the message's
// unknown fields; message-set types are read item by item in either order of type id and
// payload. The writer puts the present fields out in number order, then the unknown fields;
// ByteSize is exactly the number of bytes the writer produces. Sub-messages are written with
// their cached sizes, so a message is sized (ByteSizeLong) before it is written.
//
// Unknown-field sets: the coded-stream readers that skip or keep fields, and the writers and
// sizes of a set in its two forms: plain (every record written back as the field it came from)
// and message-set items (every length-delimited record as one item: group 1 holding the type id
// in field 2 and the bytes in field 3; other records are dropped).
//
// Stateless; a message is parsed by one thread, and written by any number of readers while it
// does not change.
#ifndef MSG_WIRE_FORMAT_H_
#define MSG_WIRE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace msg {

class Descriptor;
class FieldDescriptor;
class Message;
class Reflection;
class UnknownFieldSet;

namespace io {
class CodedInputStream;
class EpsCopyOutputStream;
}  // namespace io

namespace internal {

class ParseContext;

class WireFormat {
 public:
  WireFormat() = delete;

  // Parses fields into `message` until the end of the input or of the current limit, or until
  // tag 0 or an end-group tag (recorded as the context's last tag). Null on malformed input;
  // what was stored before the failure stays.
  static const char* _InternalParse(Message* message, const char* ptr, ParseContext* ctx);
  // Parses the value of one field whose `tag` was just read; `field` null means no field of the
  // type has that number (the value becomes an unknown field).
  static const char* _InternalParseAndMergeField(Message* message, const char* ptr,
                                                 ParseContext* ctx, uint64_t tag,
                                                 const Reflection* reflection,
                                                 const FieldDescriptor* field);
  // The field of `message`'s type that tag number `number` names: a declared field, else an
  // extension of the type (from the context's pool when it has one, else the compiled-in
  // registry) when the number lies in an extension range; null for none.
  static const FieldDescriptor* FindFieldForNumber(const Descriptor* descriptor,
                                                   const Reflection* reflection, int number,
                                                   const ParseContext* ctx);
  // Sets the context's missing-required mark when it asks for required-field checks and a
  // required field of `message`'s own type is absent.
  static void CheckRequiredFields(const Message& message, const Descriptor* descriptor,
                                  const Reflection* reflection, ParseContext* ctx);

  // The parse of a message-set type: extensions as items (group 1 with type id 2 and message
  // 3), other fields only as extensions. Lives for one message-set parse.
  class MessageSetParser {
   public:
    MessageSetParser(Message* message, const Descriptor* descriptor,
                     const Reflection* reflection)
        : msg_(message), descriptor_(descriptor), reflection_(reflection) {}
    // The top-level loop of a message set.
    const char* ParseMessageSet(const char* ptr, ParseContext* ctx);
    // One field of a message set whose `tag` (neither 0 nor an end-group tag) was just read: an
    // item for tag 11, else an extension of the type or an unknown field.
    const char* ParseMessageSetField(uint32_t tag, const char* ptr, ParseContext* ctx);
    // The contents of one item, up to its end-group tag.
    const char* _InternalParse(const char* ptr, ParseContext* ctx);

   private:
    // The message-set extension named by a type id (no extension-range check).
    const FieldDescriptor* FindItemExtension(int type_id, const ParseContext* ctx) const;
    // Parses a payload buffered before its type id into the extension of `type_id`, or keeps it
    // as an unknown length-delimited field of that number.
    bool ParseBufferedPayload(int type_id, const std::string& payload, ParseContext* ctx);

    Message* msg_;
    const Descriptor* descriptor_;
    const Reflection* reflection_;
  };

  // Writes `message` at `target`: its present fields in number order (every declared field of
  // a map-entry type), then its unknown fields. Returns the position after what was written.
  static uint8_t* _InternalSerialize(const Message& message, uint8_t* target,
                                     io::EpsCopyOutputStream* stream);
  // Writes every occurrence of one field.
  static uint8_t* InternalSerializeField(const FieldDescriptor* field, const Message& message,
                                         uint8_t* target, io::EpsCopyOutputStream* stream);
  // Writes one message extension of a message-set type as an item.
  static uint8_t* InternalSerializeMessageSetItem(const FieldDescriptor* field,
                                                  const Message& message, uint8_t* target,
                                                  io::EpsCopyOutputStream* stream);
  // The exact number of bytes _InternalSerialize writes; stores nothing.
  static size_t ByteSize(const Message& message);
  // The bytes of one field, tags (and a packed field's length) included.
  static size_t FieldByteSize(const FieldDescriptor* field, const Message& message);
  // The bytes of one field's values alone: no tags, no packed length prefix.
  static size_t FieldDataOnlyByteSize(const FieldDescriptor* field, const Message& message);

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
