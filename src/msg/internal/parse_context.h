// ParseContext: the state of one binary parse on top of its EpsCopyInputStream: the recursion
// budget, the tracking of group endings, the pool and factory of reflective parses, the verify
// function of lazily held bytes, and the required-field flags.
//
// A context lives on the stack of one top-level parse call and belongs to one thread. Nested
// length-delimited fields go through ReadSizeAndPushLimitAndDepth (or ParseMessage) and
// PopLimit; groups through ParseGroup. Failures are null positions.
#ifndef MSG_INTERNAL_PARSE_CONTEXT_H_
#define MSG_INTERNAL_PARSE_CONTEXT_H_

#include <climits>
#include <cstdint>
#include <utility>

#include "msg/internal/eps_copy_input_stream.h"

namespace msg {

class MessageLite;

namespace internal {

class ParseContext : public EpsCopyInputStream {
 public:
  using VerifyFunction = const char* (*)(const char* ptr, ParseContext* ctx);

  // A context over `input` (flat bytes or a ZeroCopyInputStream*) with `depth` levels of
  // nesting; *start receives the first position.
  template <typename Input>
  ParseContext(int depth, bool aliasing, const char** start, Input input)
      : EpsCopyInputStream(aliasing), depth_(depth) {
    *start = InitFrom(input);
  }

  // Stops reading chunks from the stream once the bytes in hand end the message (coded-stream
  // parses, which must not read beyond the message).
  void TrackCorrectEnding() { group_depth_ = 0; }

  // The end check before every field.
  bool Done(const char** ptr) { return DoneWithCheck(ptr, group_depth_); }

  int depth() const { return depth_; }
  int group_depth() const { return group_depth_; }

  // Reads a length prefix, pushes the limit and takes one level of depth; null when the
  // prefix is malformed or the depth is exhausted (then nothing is pushed).
  [[nodiscard]] const char* ReadSizeAndPushLimitAndDepth(const char* ptr, LimitToken* token);
  // The same, with a one-byte prefix taken inline (sub-messages of the fast parsers).
  [[nodiscard]] const char* ReadSizeAndPushLimitAndDepthInlined(const char* ptr,
                                                                LimitToken* token) {
    const uint8_t size = static_cast<uint8_t>(*ptr);
    if (size >= 0x80 || depth_ <= 0) return ReadSizeAndPushLimitAndDepth(ptr, token);
    *token = PushLimit(ptr + 1, size);
    --depth_;
    return ptr + 1;
  }
  // Parses one length-delimited sub-message at `ptr` into `message`.
  [[nodiscard]] const char* ParseMessage(MessageLite* message, const char* ptr);
  // Parses one group into `message` (anything with _InternalParse); `ptr` follows the
  // start-group `tag`.
  template <typename Message>
  [[nodiscard]] const char* ParseGroup(Message* message, const char* ptr, uint32_t tag) {
    if (--depth_ < 0) return nullptr;
    ++group_depth_;
    ptr = message->_InternalParse(ptr, this);
    --group_depth_;
    ++depth_;
    if (!ConsumeEndGroup(tag)) return nullptr;
    return ptr;
  }
  // Takes the end marker (resetting it) and whether it is the end of the group opened by
  // `start_tag`.
  bool ConsumeEndGroup(uint32_t start_tag) {
    const bool matched = LastTag() == start_tag;
    ResetLastTag();
    return matched;
  }
  // Depth bookkeeping for parsers that open a level themselves.
  bool DecrementDepth() { return --depth_ >= 0; }
  void IncrementDepth() { ++depth_; }
  void IncrementGroupDepth() { ++group_depth_; }
  void DecrementGroupDepth() { --group_depth_; }

  const void* descriptor_pool() const { return descriptor_pool_; }
  const void* message_factory() const { return message_factory_; }
  void set_descriptor_pool(const void* pool) { descriptor_pool_ = pool; }
  void set_message_factory(const void* factory) { message_factory_ = factory; }
  VerifyFunction verify_function() const { return verify_function_; }
  void set_verify_function(VerifyFunction f) { verify_function_ = f; }

  bool check_required() const { return check_required_; }
  void set_check_required(bool value) { check_required_ = value; }
  bool missing_required() const { return missing_required_; }
  void set_missing_required() { missing_required_ = true; }
  bool bad_int32() const { return bad_int32_; }
  void set_bad_int32() { bad_int32_ = true; }
  int lazy_mode() const { return lazy_mode_; }
  void set_lazy_mode(int mode) { lazy_mode_ = mode; }

 private:
  int32_t depth_;
  int32_t group_depth_ = INT_MIN;
  const void* descriptor_pool_ = nullptr;
  const void* message_factory_ = nullptr;
  VerifyFunction verify_function_ = nullptr;
  bool check_required_ = false;
  bool missing_required_ = false;
  bool bad_int32_ = false;
  int32_t lazy_mode_ = 0;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_PARSE_CONTEXT_H_
