/*
 * Keeps a submessage as serialized bytes and parses it when it is first needed. One atomic word
 * packs the message pointer with a state tag: below kParsed the bytes are the value, and after a
 * const read the bytes stay beside the parsed message. Const readers go through ParseAndPublish,
 * whose compare-and-swap makes concurrent readers agree on one message. Mutators use relaxed loads
 * and change bytes_ directly, so they need exclusive access. Sizing and writing use a parsed
 * message only once bytes_ is empty; otherwise the held bytes go out as they are.
 */
#include "msg/internal/lazy_field.h"

#include <string_view>

#include "core/log/log.h"
#include "core/strings/cord_byte_sink.h"
#include "msg/arena.h"
#include "msg/internal/helpers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/wire_format_verify.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/cord_input_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

namespace {

void DeleteMessage(void* message) { delete static_cast<MessageLite*>(message); }

// Copies what a nested parse over held bytes inherits from the parse it runs inside.
void InheritFrom(ParseContext* outer, ParseContext* nested) {
  // With no surrounding parse, as in a plain getter, required fields are not checked, and mode 1
  // keeps lazy fields inside this one from verifying their bytes, which happens only in mode 0.
  if (outer == nullptr) {
    nested->set_check_required(false);
    nested->set_lazy_mode(1);
    return;
  }
  nested->set_descriptor_pool(outer->descriptor_pool());
  nested->set_message_factory(outer->message_factory());
  nested->set_check_required(outer->check_required());
  // Mode 2 is passed down unchanged, so nested lazy fields parsed with verify == 1 are parsed at
  // once too.
  nested->set_lazy_mode(outer->lazy_mode() == 0 ? 1 : outer->lazy_mode());
}

// Runs `body`(start, nested context) over `bytes`: in place when they are one flat piece,
// else through a stream over the Cord.
template <typename Body>
auto WithContextOver(const core::Cord& bytes, int depth, Body body) {
  std::string_view flat;
  const char* ptr;
  if (bytes.TryFlat(&flat)) {
    ParseContext nested(depth, false, &ptr, flat);
    return body(ptr, &nested);
  }
  // The stream and the context live in this frame, so `body` must be done with both when it
  // returns.
  io::CordInputStream input(&bytes);
  ParseContext nested(depth, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&input));
  return body(ptr, &nested);
}

uint8_t* WriteHeldBytes(int number, const core::Cord& bytes, uint8_t* ptr,
                        io::EpsCopyOutputStream* stream) {
  ptr = stream->EnsureSpace(ptr);
  ptr = io::EpsCopyOutputStream::WriteTag(static_cast<uint32_t>(number), 2, ptr);
  return stream->WriteCordOutline(bytes, ptr);
}

// `size` becomes the length prefix, so it must equal what _InternalSerialize then writes; the
// caller has to size the message first and leave it unchanged.
uint8_t* WriteMessage(int number, const MessageLite& message, int size, uint8_t* ptr,
                      io::EpsCopyOutputStream* stream) {
  ptr = stream->EnsureSpace(ptr);
  ptr = io::EpsCopyOutputStream::WriteLengthDelim(static_cast<uint32_t>(number),
                                                  static_cast<uint32_t>(size), ptr);
  return message._InternalSerialize(ptr, stream);
}

}  // namespace

// The parsed state counts only while the bytes are still held. Once they are dropped the message
// may have been modified, and IsInitialized asks the message itself.
bool LazyField::IsMaybeUninitialized() const {
  const uintptr_t word = word_.load(std::memory_order_acquire);
  const State state = TagOf(word);
  return state == kUnparsedMaybeUninitialized ||
         (state == kParsedMaybeUninitialized && MessageOf(word) != nullptr && !bytes_.empty());
}

bool LazyField::ParseWithOuterContext(MessageLite* message, ParseContext* outer) const {
  // Continuing from the outer depth keeps a chain of lazy fields within one recursion limit
  // instead of starting afresh at each level.
  const int depth =
      outer != nullptr ? outer->depth() : io::CodedInputStream::GetDefaultRecursionLimit();
  return WithContextOver(bytes_, depth, [&](const char* ptr, ParseContext* nested) {
    InheritFrom(outer, nested);
    ptr = message->_InternalParse(ptr, nested);
    // The nested context ends with this call, so a missing required field has to be reported to
    // the outer one here.
    if (outer != nullptr && nested->missing_required()) outer->set_missing_required();
    return ptr != nullptr && nested->LastTag() <= 1;
  });
}

void LazyField::LogParseError(const MessageLite* message) {
  static std::atomic<int64_t> failures{0};
  const int64_t n = failures.fetch_add(1, std::memory_order_relaxed) + 1;
  // Logs failures 1, 101, 201 and so on; the counter is shared by all fields and threads, and
  // relaxed order is enough because it guards no other data.
  if ((n - 1) % 100 != 0) return;
  LOG(INFO).AtLocation("lazy_field", 607)
      << "Lazy parsing failed for " << message->GetTypeName()
      << " error=" << message->InitializationErrorString() << " (N = " << n << ")";
}

// Parses into a private message, then tries to replace `seen`, the word the caller loaded. bytes_
// is left alone because other readers may be using it. Returns the word that is in force
// afterwards, whether this thread's or another's.
uintptr_t LazyField::ParseAndPublish(uintptr_t seen, const MessageLite* prototype, Arena* arena,
                                     ParseContext* ctx) const {
  MessageLite* message = prototype->New(arena);
  State state = TagOf(seen) == kUnparsedMaybeUninitialized ? kParsedMaybeUninitialized : kParsed;
  if (!ParseWithOuterContext(message, ctx)) {
    LogParseError(message);
    // The partly filled message is published all the same, so later getters return it without
    // parsing again.
    state = kParseError;
  }
  const uintptr_t made = Pack(message, state);
  // Release makes the finished message visible to threads that acquire the word; acquire on
  // failure does the same for the winner's message.
  if (word_.compare_exchange_strong(seen, made, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    // An unparsed field may still carry an old message, which the new one has just replaced. On an
    // arena neither is deleted here.
    if (arena == nullptr) delete MessageOf(seen);
    return made;
  }
  // Another thread published first; `seen` now holds its word.
  if (arena == nullptr) delete message;
  return seen;
}

const MessageLite& LazyField::GetByPrototype(const MessageLite* prototype, Arena* arena,
                                             ParseContext* ctx) const {
  uintptr_t word = word_.load(std::memory_order_acquire);
  if (TagOf(word) < kParsed) word = ParseAndPublish(word, prototype, arena, ctx);
  const MessageLite* message = MessageOf(word);
  // A null message means the field has no value of its own, so the prototype stands in as the
  // default.
  return message != nullptr ? *message : *prototype;
}

// Common path of the mutators: makes the message the only value and returns it, never null. A
// parse failure is only logged here, and whatever was parsed becomes the value.
MessageLite* LazyField::TakeParsed(const MessageLite* prototype, Arena* arena,
                                   ParseContext* ctx) {
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  MessageLite* message = MessageOf(word);
  if (TagOf(word) < kParsed) {
    // A message kept in an unparsed field is an old one: the bytes are the value.
    if (message != nullptr) {
      message->Clear();
    } else {
      message = prototype->New(arena);
    }
    if (!ParseWithOuterContext(message, ctx)) LogParseError(message);
  } else if (message == nullptr) {
    message = prototype->New(arena);
  }
  // The caller may now change the message, which would leave the bytes stale; while they are held,
  // sizing and writing would still choose them.
  bytes_.Clear();
  Store(message, kParsed);
  return message;
}

MessageLite* LazyField::MutableByPrototype(const MessageLite* prototype, Arena* arena,
                                           ParseContext* ctx) {
  return TakeParsed(prototype, arena, ctx);
}

MessageLite* LazyField::UnsafeArenaReleaseByPrototype(const MessageLite* prototype,
                                                      Arena* arena) {
  MessageLite* message = TakeParsed(prototype, arena, nullptr);
  // Drops the field's pointer so that it neither reuses nor deletes the message. On an arena the
  // message returned still belongs to that arena.
  Store(nullptr, kCleared);
  return message;
}

MessageLite* LazyField::ReleaseByPrototype(const MessageLite* prototype, Arena* arena) {
  MessageLite* message = UnsafeArenaReleaseByPrototype(prototype, arena);
  // The caller gets a heap message to own either way: a copy when the field is on an arena, the
  // field's own message otherwise.
  return arena != nullptr ? DuplicateIfNonNullInternal(message) : message;
}

void LazyField::SetAllocated(MessageLite* message, Arena* arena) {
  // A message from a different arena could die before this field, so it is copied to the field's
  // own arena, or to the heap when there is none.
  if (message != nullptr && message->GetArena() != nullptr && message->GetArena() != arena) {
    MessageLite* copy = message->New(arena);
    copy->CheckTypeAndMergeFrom(*message);
    message = copy;
  }
  if (message != nullptr && message->GetArena() == nullptr && arena != nullptr) {
    // A heap message put into an arena field is deleted by the arena's cleanup, since the field
    // itself deletes messages only when it has no arena.
    arena->AddCleanup(message, &DeleteMessage);
    bytes_.Clear();
    Store(message, kParsed);
    return;
  }
  UnsafeArenaSetAllocated(message, arena);
}

// Takes the pointer without checking which arena it belongs to, so the caller must ensure it lives
// long enough. Setting the message already held does not delete it.
void LazyField::UnsafeArenaSetAllocated(MessageLite* message, Arena* arena) {
  bytes_.Clear();
  MessageLite* old = MessageOf(word_.load(std::memory_order_relaxed));
  if (arena == nullptr && old != message) delete old;
  Store(message, message != nullptr ? kParsed : kCleared);
}

void LazyField::Clear() {
  bytes_.Clear();
  MessageLite* message = MessageOf(word_.load(std::memory_order_relaxed));
  // The emptied message is kept so that a later TakeParsed can reuse it.
  if (message != nullptr) message->Clear();
  Store(message, kCleared);
}

bool LazyField::MergeFromCord(const MessageLite* prototype, const core::Cord& bytes,
                              Arena* arena) {
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  const State state = TagOf(word);
  MessageLite* message = MessageOf(word);
  // Without a prototype nothing can be parsed, so the bytes are joined: 08 01 followed by 08 02
  // later parses as field 1 = 2, just as merging the two messages would give.
  if (state < kParsed) {
    if (prototype == nullptr) {
      bytes_.Append(bytes);  // merging wire bytes is concatenation
      return true;
    }
    return TakeParsed(prototype, arena, nullptr)->MergePartialFromCord(bytes);
  }
  if (state == kParseError || message != nullptr) {
    // The message is about to hold more than these bytes do, so they can no longer stand for the
    // value.
    bytes_.Clear();
    if (message == nullptr) message = prototype->New(arena);
    if (message->MergePartialFromCord(bytes)) {
      Store(message, kParsed);
      return true;
    }
    LogParseError(message);
    Store(message, kParseError);
    return false;
  }
  // There is no message to merge into, so the field takes the bytes and stays lazy.
  bytes_ = bytes;
  Store(nullptr, kUnparsed);
  return true;
}

void LazyField::MergeFrom(const MessageLite* prototype, const LazyField& other, Arena* arena) {
  const uintptr_t other_word = other.word_.load(std::memory_order_acquire);
  const State other_state = TagOf(other_word);
  const MessageLite* other_message = MessageOf(other_word);
  if (other_state < kParsed) {
    MergeFromCord(prototype, other.bytes_, arena);
    // MergeFromCord may leave the plain kUnparsed state, so the mark is carried over from `other`
    // afterwards.
    MergeMaybeUninitializedState(other);
    return;
  }
  if (other_state == kCleared) return;
  if (other_state == kParsed || other_state == kParsedMaybeUninitialized) {
    if (other_message == nullptr) return;
    // While `other` still holds its bytes, merging those can keep this field lazy; a field whose
    // own parse failed merges messages instead.
    if (!other.bytes_.empty() && state() != kParseError) {
      MergeFromCord(prototype, other.bytes_, arena);
      MergeMaybeUninitializedState(other);
      return;
    }
  }
  if (other_message == nullptr) return;
  TakeParsed(other_message, arena, nullptr)->CheckTypeAndMergeFrom(*other_message);
}

void LazyField::MergeFromMessage(const MessageLite& message, Arena* arena,
                                 MergeFromDestination destination) {
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  // An empty field may take the serialized form instead of a parsed copy; partial serialization
  // lets a message lacking required fields through.
  if (destination != 0 && TagOf(word) >= kParsed && MessageOf(word) == nullptr) {
    MergeFromCord(&message, message.SerializePartialAsCord(), arena);
    return;
  }
  TakeParsed(&message, arena, nullptr)->CheckTypeAndMergeFrom(message);
}

void LazyField::MergeMaybeUninitializedState(const LazyField& other) {
  if (IsMaybeUninitialized() || !other.IsMaybeUninitialized()) return;
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  const State state = TagOf(word);
  if (state < kParsed) {
    Store(MessageOf(word), kUnparsedMaybeUninitialized);
  } else if (state < kCleared && MessageOf(word) != nullptr && !bytes_.empty()) {
    Store(MessageOf(word), kParsedMaybeUninitialized);
  }
}

// Exchanges pointers and bytes without copying messages, so both fields must have the same arena
// or none. The word exchange is harmless when a and b are the same field.
void LazyField::InternalSwap(LazyField* a, LazyField* b) {
  const uintptr_t a_word = a->word_.load(std::memory_order_relaxed);
  a->word_.store(b->word_.exchange(a_word, std::memory_order_acq_rel), std::memory_order_release);
  if (a != b) std::swap(a->bytes_, b->bytes_);
}

bool LazyField::IsInitialized(const MessageLite* prototype, Arena* arena) const {
  const uintptr_t word = word_.load(std::memory_order_acquire);
  const State state = TagOf(word);
  bool check = false;
  if (state == kCleared) return true;
  if (state == kParseError) {
    check = true;
  } else if (state >= kParsed) {
    if (MessageOf(word) == nullptr) return true;
    check = bytes_.empty();  // handed out for modification
  }
  // Held bytes without the maybe-uninitialized mark answer true without a parse; only a marked,
  // failed or modifiable field is asked in full.
  if (!check && !IsMaybeUninitialized()) return true;
  return GetByPrototype(prototype, arena).IsInitialized();
}

bool LazyField::IsEagerSerializeSafe(const MessageLite* prototype, Arena* arena) const {
  if (prototype == nullptr) return false;
  uintptr_t word = word_.load(std::memory_order_acquire);
  // The word is read again because another thread may have published first; either way it is then
  // past the unparsed states.
  while (TagOf(word) < kParsed) {
    ParseAndPublish(word, prototype, arena, nullptr);
    word = word_.load(std::memory_order_acquire);
  }
  const State state = TagOf(word);
  if (state == kCleared) return true;
  if (state == kParseError) return false;
  const MessageLite* message = MessageOf(word);
  if (message == nullptr || bytes_.empty()) return true;
  // Sizes differ when the bytes are not in the form the message would write: 08 01 08 02 is four
  // bytes, but its message writes only 08 02.
  return message->ByteSizeLong() == bytes_.size();
}

size_t LazyField::MessageByteSizeLong() const {
  const uintptr_t word = word_.load(std::memory_order_acquire);
  const State state = TagOf(word);
  // A field whose parse failed writes its held bytes, so it reports their size.
  if ((state == kParsed || state == kParsedMaybeUninitialized) && MessageOf(word) != nullptr &&
      bytes_.empty()) {
    return MessageOf(word)->ByteSizeLong();
  }
  return bytes_.size();
}

size_t LazyField::ByteSizeLong() const {
  const size_t n = MessageByteSizeLong();
  // Counts the length prefix but not the tag: 300 payload bytes give 302.
  return n + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(n));
}

uint8_t* LazyField::InternalWrite(const MessageLite* prototype, int number, uint8_t* ptr,
                                  io::EpsCopyOutputStream* stream) const {
  ptr = stream->EnsureSpace(ptr);
  const uintptr_t word = word_.load(std::memory_order_acquire);
  const State state = TagOf(word);
  const MessageLite* message = MessageOf(word);
  if (state == kParseError) return WriteHeldBytes(number, bytes_, ptr, stream);
  if ((state == kParsed || state == kParsedMaybeUninitialized) && message != nullptr &&
      bytes_.empty()) {
    // Relies on the size cached by an earlier sizing pass, so the message must not change between
    // sizing and writing.
    return WriteMessage(number, *message, message->GetCachedSize(), ptr, stream);
  }
  if (prototype != nullptr && stream->IsSerializationDeterministic()) {
    MessageLite* reparsed = prototype->New(nullptr);
    if (reparsed->ParsePartialFromCord(bytes_)) {
      const size_t size = reparsed->ByteSizeLong();
      // MessageByteSizeLong has already reported bytes_.size() to the enclosing message, so a
      // reparsed form of another length would break its length prefix; the held bytes are written
      // instead.
      if (size == bytes_.size()) {
        ptr = WriteMessage(number, *reparsed, static_cast<int>(size), ptr, stream);
        delete reparsed;
        return ptr;
      }
    }
    delete reparsed;
  }
  return WriteHeldBytes(number, bytes_, ptr, stream);
}

const char* LazyField::_InternalParse(const MessageLite* prototype, Arena* arena, int verify,
                                      const char* ptr, ParseContext* ctx) {
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  const State state = TagOf(word);
  MessageLite* message = MessageOf(word);
  // Bytes are not held in these cases: the field is turned into a message and the input parsed
  // straight into it.
  if ((verify == 1 && ctx->lazy_mode() == 2) || ctx->AliasingEnabled()) {
    return MutableByPrototype(prototype, arena, ctx)->_InternalParse(ptr, ctx);
  }
  if ((state >= kParsed && message != nullptr) || state == kParseError) {
    bytes_.Clear();
    if (message == nullptr) message = prototype->New(arena);
    // Stored before parsing so that the field owns a newly made message even if the parse fails.
    Store(message, kParsed);
    return message->_InternalParse(ptr, ctx);
  }
  // Held bytes (states 0 and 1) take the new occurrence as more bytes: merging wire bytes is
  // concatenation, and bytes held until now are never parsed here, so their faults cannot be
  // lost in a merge.
  strings::CordByteSink sink(&bytes_);
  ptr = ctx->CopyToByteSink(ptr, &sink);
  Store(message, kUnparsed);
  return _InternalParseVerify(prototype, arena, verify, ptr, ctx);
}

const char* LazyField::_InternalParseVerify(const MessageLite* prototype, Arena* arena,
                                            int verify, const char* ptr, ParseContext* ctx) {
  // A null ptr, meaning the copy failed, is passed on as it is. Mode 0 is required here, which is
  // why it can be restored as a constant below.
  if (verify == 0 || ptr == nullptr || ctx->lazy_mode() != 0 ||
      ctx->verify_function() == nullptr) {
    return ptr;
  }
  const int result = WireFormatVerifyCord(bytes_, ctx);
  if (result & 1) {
    // Bit 0 means the bytes verified and 0x100 adds the mark: 0x101 stores it, while 1 leaves the
    // field plainly unparsed.
    if (result & 0x100) Store(message(), kUnparsedMaybeUninitialized);
    return ptr;
  }
  // The bytes did not verify: parse them now to learn whether they are usable at all.
  ctx->set_lazy_mode(2);
  // Called for its effect on the word; the outcome is read from state() next.
  GetByPrototype(prototype, arena, ctx);
  ctx->set_lazy_mode(0);
  if (state() == kParseError) return nullptr;
  if (ctx->bad_int32()) {
    MutableByPrototype(prototype, arena, ctx);  // keeps the parsed message, drops the bytes
    return ptr;
  }
  // The bytes parsed but failed verification for a reason other than bad_int32, so the field is
  // marked failed and null stops the outer parse.
  Store(message(), kParseError);
  return nullptr;
}

}  // namespace internal
}  // namespace msg
