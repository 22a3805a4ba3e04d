// msg::bridge::MessageSet: a message made only of extensions and unknown fields, written in the
// MessageSet item format on output. Written by hand until the schema compiler generates it.
//
// Parsing hands every field to the extension set (unregistered numbers stay unknown fields).
// One thread at a time, like every message.
#ifndef MSG_BRIDGE_MESSAGE_SET_H_
#define MSG_BRIDGE_MESSAGE_SET_H_

#include <string>

#include "msg/internal/extension_set.h"
#include "msg/message_lite.h"

namespace msg {
namespace bridge {

class MessageSet final : public MessageLite {
 public:
  MessageSet() : MessageSet(nullptr) {}
  explicit MessageSet(Arena* arena) : MessageLite(arena), _extensions_(arena) {}
  ~MessageSet() override { _internal_metadata_.Delete(); }
  // A copy off any arena, and assignment of the contents, as generated messages have.
  MessageSet(const MessageSet& from) : MessageSet() { CheckTypeAndMergeFrom(from); }
  MessageSet& operator=(const MessageSet& from) {
    if (this != &from) {
      Clear();
      CheckTypeAndMergeFrom(from);
    }
    return *this;
  }

  static const MessageSet& default_instance();

  std::string GetTypeName() const override { return "msg.bridge.MessageSet"; }
  MessageLite* New(Arena* arena) const override { return Arena::Create<MessageSet>(arena, arena); }
  void Clear() override;
  bool IsInitialized() const override { return _extensions_.IsInitialized(&default_instance()); }
  void CheckTypeAndMergeFrom(const MessageLite& other) override;
  size_t ByteSizeLong() const override;
  int GetCachedSize() const override { return cached_size_; }
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  void OnDemandRegisterArenaDtor(Arena*) override {}
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  // The distinct field numbers among the unknown fields plus the extensions set.
  int NumMessages() const;
  // No extension set and no unknown fields.
  bool Empty() const;

  internal::ExtensionSet& extensions() { return _extensions_; }
  const std::string& unknown_fields() const { return _internal_metadata_.unknown_fields(); }
  std::string* mutable_unknown_fields() { return _internal_metadata_.mutable_unknown_fields(); }

 private:
  internal::ExtensionSet _extensions_;
  mutable int cached_size_ = 0;
};

}  // namespace bridge
}  // namespace msg

#endif  // MSG_BRIDGE_MESSAGE_SET_H_
