// MessageLite: the base of every wire-format message. Its virtual operations are what each
// message class implements; the non-virtual entry points parse a message from bytes, a Cord, a
// stream or a coded stream and serialise it to a string, a Cord or a stream.
//
// Parsing sets up a ParseContext over the input, runs the message's _InternalParse and then
// decides from how the parse ended and from the required fields whether it succeeded; a failed
// parse leaves whatever was parsed before the error. Only missing required fields are logged
// (one ERROR record). Serialisation sizes the message first, refuses encodings of 2 GB or more
// (with an ERROR record, before anything is written) and never checks required fields.
//
// A message is parsed or serialised by one thread at a time; serialising stores the cached
// size in the message.
#ifndef MSG_MESSAGE_LITE_H_
#define MSG_MESSAGE_LITE_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "msg/arena.h"
#include "msg/internal/metadata.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/io/zero_copy_stream.h"

namespace core {
class Cord;
}  // namespace core

namespace msg {
namespace internal {
class ParseContext;
class TcParser;
}  // namespace internal

class MessageLite {
 public:
  // Bits of a parse.
  enum ParseFlags : int {
    kParse = 1,          // the message was cleared first
    kMergePartial = 2,   // required fields are not checked
    kAliasing = 4,       // string-piece fields may point into the caller's bytes
    kParsePartial = kParse | kMergePartial,
    kParseWithAliasing = kParse | kAliasing,
  };

  MessageLite(const MessageLite&) = delete;
  MessageLite& operator=(const MessageLite&) = delete;
  virtual ~MessageLite() = default;

  // The full type name.
  virtual std::string GetTypeName() const = 0;
  // A new empty message of the same type, on `arena` when one is given.
  virtual MessageLite* New(Arena* arena) const = 0;
  virtual void Clear() = 0;
  // Whether every required field (recursively) is present.
  virtual bool IsInitialized() const = 0;
  // Names of the missing required fields.
  virtual std::string InitializationErrorString() const;
  // Merges `other`, a message of the same type.
  virtual void CheckTypeAndMergeFrom(const MessageLite& other) = 0;
  // The size of the encoding; caches it for GetCachedSize.
  virtual size_t ByteSizeLong() const = 0;
  virtual int GetCachedSize() const = 0;
  // Parses fields from `ptr`; returns the position after the last one, or null.
  virtual const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) = 0;
  // Lets a message on an arena register its destructor when it first needs one.
  virtual void OnDemandRegisterArenaDtor(Arena* arena);
  // Writes the encoding at `ptr` and returns the position after it.
  virtual uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const = 0;
  // Heap parses may build the elements of a repeated field of this class in place, in blocks the
  // field owns: the bytes a slot takes (a multiple of 8; 0 when the class does not allow it),
  // and a new empty message built at `memory` on no arena, which only its destructor ends.
  virtual size_t InPlaceSize() const { return 0; }
  virtual MessageLite* NewInPlace(void* memory) const;

  Arena* GetArena() const { return _internal_metadata_.arena(); }

  // Parsing. Each returns true on success.
  bool ParseFromString(std::string_view data);
  bool ParseFromArray(const void* data, int size);
  bool ParseFromArrayWithAliasing(const void* data, int size);
  bool ParseFromZeroCopyStream(io::ZeroCopyInputStream* input);
  bool ParseFromIstream(std::istream* input);
  bool ParseFromCodedStream(io::CodedInputStream* input);
  bool MergePartialFromCodedStream(io::CodedInputStream* input);
  bool MergePartialFromCord(const core::Cord& cord);
  bool ParsePartialFromCord(const core::Cord& cord);

  // Serialisation. Required fields are never checked.
  bool SerializeToZeroCopyStream(io::ZeroCopyOutputStream* output) const;
  bool SerializePartialToZeroCopyStream(io::ZeroCopyOutputStream* output) const;
  bool AppendToString(std::string* output) const;
  bool AppendPartialToString(std::string* output) const;
  bool SerializeToString(std::string* output) const;
  std::string SerializeAsString() const;
  bool AppendPartialToCord(core::Cord* output) const;
  core::Cord SerializePartialAsCord() const;

  // Writes the ERROR record of a parse that lacks required fields.
  void LogInitializationErrorMessage() const;

  // The coded-stream parse shared by the coded-stream entry points.
  bool MergeFromImpl(io::CodedInputStream* input, int flags);

 protected:
  friend class internal::TcParser;  // unknown fields of table-driven parses

  MessageLite() = default;
  explicit MessageLite(Arena* arena) : _internal_metadata_(arena) {}

  internal::InternalMetadata _internal_metadata_;
};

// A ZeroCopyInputStream over a CodedInputStream, through which a parse context reads a coded
// stream: chunks are the coded stream's direct buffers, and backing up moves its position back.
class ZeroCopyCodedInputStream final : public io::ZeroCopyInputStream {
 public:
  explicit ZeroCopyCodedInputStream(io::CodedInputStream* input) : input_(input) {}

  bool Next(const void** data, int* size) override;
  void BackUp(int count) override;
  bool Skip(int count) override;
  int64_t ByteCount() const override { return 0; }
  bool ReadCord(core::Cord* cord, int count) override;
  bool CopyToByteSink(strings::ByteSink* sink, int count) override;

 private:
  io::CodedInputStream* input_;
};

namespace internal {

// The prototype's New on `arena`.
inline MessageLite* NewFromPrototypeHelper(const MessageLite* prototype, Arena* arena) {
  return prototype->New(arena);
}

// The flat-bytes parse, with aliasing off or on.
template <bool kAliasing>
bool MergeFromImpl(std::string_view data, MessageLite* message, int flags);

// The required-field decision after a parse that ended properly.
bool CheckFieldPresence(const ParseContext& ctx, const MessageLite& message, int flags);

}  // namespace internal
}  // namespace msg

#endif  // MSG_MESSAGE_LITE_H_
