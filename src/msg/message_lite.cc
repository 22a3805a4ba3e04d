/*
 * Runs the parse and serialise entry points of MessageLite over a few shared helpers. Parsing
 * builds a ParseContext over flat bytes, a Cord, a stream or a coded stream, calls the virtual
 * _InternalParse, checks where it ended and hands over to CheckFieldPresence. The flags must match
 * what was done: kParse only after Clear, kMergePartial to skip required fields. Serialising calls
 * ByteSizeLong, compares the result with kMaxEncodingBytes, and only then touches the output
 * through an EpsCopyOutputStream, which Trim must finish.
 */
#include "msg/message_lite.h"

#include <istream>

#include "core/log/internal/log_message.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "core/strings/internal/resize_uninitialized.h"
#include "msg/internal/parse_context.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/cord_input_stream.h"
#include "msg/io/cord_output_stream.h"
#include "msg/io/istream_input_stream.h"

namespace msg {

namespace {

// Encodings of this many bytes or more are refused.
constexpr size_t kMaxEncodingBytes = size_t{1} << 31;
// A Cord in one flat piece of at most this many bytes is parsed as flat bytes.
constexpr size_t kMaxFlatCordParseBytes = 512;

// Log records with the source position the records of this file are known by.
core::log_internal::LogMessage ErrorRecord(int line) {
  // File name and line are fixed text, not taken from the call site, so edits to this file do not
  // change the records. message_lite_test.cc matches them literally, 147 for instance.
  return core::log_internal::LogMessage("message_lite.cc", line, core::LogSeverity::kError);
}

// A non-null position is not enough: a parse also stops without error at a zero or end-group tag,
// and a whole-stream parse must reject that.
bool StreamParseEndedWell(const char* ptr, const internal::ParseContext& ctx) {
  return ptr != nullptr && ctx.EndedAtEndOfStream();
}

}  // namespace

std::string MessageLite::InitializationErrorString() const {
  return "(cannot determine missing fields for lite message)";
}

void MessageLite::OnDemandRegisterArenaDtor(Arena*) {}

// Pairs with InPlaceSize, whose default of 0 says the class has no in-place form; a class that
// returns another size must override this too.
MessageLite* MessageLite::NewInPlace(void*) const {
  LOG(FATAL) << GetTypeName() << " is not built in place";
  __builtin_unreachable();
}

void MessageLite::LogInitializationErrorMessage() const {
  ErrorRecord(147) << "Can't " << "parse" << " message of type \"" << GetTypeName()
                   << "\" because it is missing required fields: "
                   << InitializationErrorString();
}

namespace internal {

// Only a cleared message may rely on missing_required, since that flag speaks for the parse and
// not for what the message held before. A raised flag is not final: IsInitialized looks at the
// finished message and decides.
bool CheckFieldPresence(const ParseContext& ctx, const MessageLite& message, int flags) {
  if (flags & MessageLite::kMergePartial) return true;
  if ((flags & MessageLite::kParse) && !ctx.missing_required()) return true;
  if (message.IsInitialized()) return true;
  message.LogInitializationErrorMessage();
  return false;
}

template <bool kAliasing>
bool MergeFromImpl(std::string_view data, MessageLite* message, int flags) {
  const char* ptr;
  ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(), kAliasing, &ptr, data);
  ctx.set_check_required(!(flags & MessageLite::kMergePartial));
  ptr = message->_InternalParse(ptr, &ctx);
  // A flat parse must end exactly at the end of the bytes.
  if (ptr == nullptr || !ctx.EndedAtLimit()) return false;
  return CheckFieldPresence(ctx, *message, flags);
}

template bool MergeFromImpl<false>(std::string_view, MessageLite*, int);
template bool MergeFromImpl<true>(std::string_view, MessageLite*, int);

namespace {

bool MergeFromStream(io::ZeroCopyInputStream* input, MessageLite* message, int flags) {
  const char* ptr;
  ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(), false, &ptr, input);
  ctx.set_check_required(!(flags & MessageLite::kMergePartial));
  ptr = message->_InternalParse(ptr, &ctx);
  if (!StreamParseEndedWell(ptr, ctx)) return false;
  return CheckFieldPresence(ctx, *message, flags);
}

bool MergeFromCord(const core::Cord& cord, MessageLite* message, int flags) {
  std::string_view flat;
  // One flat piece of 512 bytes takes the flat path, while 513 bytes, or fewer bytes in several
  // pieces, go through CordInputStream.
  if (cord.TryFlat(&flat) && flat.size() <= kMaxFlatCordParseBytes) {
    return MergeFromImpl<false>(flat, message, flags);
  }
  io::CordInputStream input(&cord);
  return MergeFromStream(&input, message, flags);
}

}  // namespace
}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Parse entry points

bool MessageLite::ParseFromString(std::string_view data) {
  Clear();
  return internal::MergeFromImpl<false>(data, this, kParse);
}

bool MessageLite::ParseFromArray(const void* data, int size) {
  // Rejected before Clear, so the message keeps its contents, and before the cast, which would
  // turn -1 into a huge size_t.
  if (size < 0) return false;
  Clear();
  return internal::MergeFromImpl<false>(
      std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)), this, kParse);
}

bool MessageLite::ParseFromArrayWithAliasing(const void* data, int size) {
  if (size < 0) return false;
  Clear();
  // String-piece fields may end up pointing into `data`, so the caller must keep those bytes alive
  // and unchanged as long as the fields are used.
  return internal::MergeFromImpl<true>(
      std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)), this,
      kParseWithAliasing);
}

bool MessageLite::ParseFromZeroCopyStream(io::ZeroCopyInputStream* input) {
  Clear();
  return internal::MergeFromStream(input, this, kParse);
}

bool MessageLite::ParseFromIstream(std::istream* input) {
  io::IstreamInputStream stream(input);
  return ParseFromZeroCopyStream(&stream) && input->eof();
}

bool MessageLite::ParseFromCodedStream(io::CodedInputStream* input) {
  Clear();
  return MergeFromImpl(input, kParse);
}

bool MessageLite::MergePartialFromCodedStream(io::CodedInputStream* input) {
  return MergeFromImpl(input, kMergePartial);
}

bool MessageLite::MergePartialFromCord(const core::Cord& cord) {
  return internal::MergeFromCord(cord, this, kMergePartial);
}

bool MessageLite::ParsePartialFromCord(const core::Cord& cord) {
  Clear();
  return internal::MergeFromCord(cord, this, kParsePartial);
}

bool MessageLite::MergeFromImpl(io::CodedInputStream* input, int flags) {
  ZeroCopyCodedInputStream wrapper(input);
  const char* ptr;
  // The coded stream has no aliasing of its own: the context copies.
  internal::ParseContext ctx(input->RecursionBudget(), false, &ptr,
                             static_cast<io::ZeroCopyInputStream*>(&wrapper));
  ctx.set_check_required(!(flags & kMergePartial));
  ctx.set_descriptor_pool(input->GetExtensionPool());
  ctx.set_message_factory(input->GetExtensionFactory());
  // Never take bytes from the coded stream beyond a message that ends inside the slop.
  ctx.TrackCorrectEnding();
  ptr = _InternalParse(ptr, &ctx);
  if (ptr == nullptr) return false;
  // Hands the bytes after `ptr` back through the wrapper, which moves the coded stream's position
  // to just after what the parse consumed.
  ctx.BackUp(ptr);
  if (ctx.EndedAtEndOfStream()) {
    input->legitimate_message_end_ = true;
  } else {
    // The parse stopped at a tag instead of the end. A position past the limit's end fails when
    // the input is exhausted or the overrun goes beyond the limit.
    if (ptr > ctx.limit_end() &&
        (ctx.at_end_of_input() || ptr - ctx.buffer_end() > ctx.limit())) {
      return false;
    }
    // The context holds the tag less one: the end-group tag of field 4 is 36, held as 35, and the
    // coded stream is given 36 for LastTagWas.
    input->SetLastTag(ctx.LastTag() + 1);
  }
  return internal::CheckFieldPresence(ctx, *this, flags);
}

// ---------------------------------------------------------------------------------------------
// ZeroCopyCodedInputStream

bool ZeroCopyCodedInputStream::Next(const void** data, int* size) {
  if (!input_->GetDirectBufferPointer(data, size)) return false;
  // Looking at the buffer does not consume it, so the whole chunk is taken here; BackUp returns
  // the unused end with a negative Advance.
  input_->Advance(*size);
  return true;
}

void ZeroCopyCodedInputStream::BackUp(int count) { input_->Advance(-count); }

bool ZeroCopyCodedInputStream::Skip(int count) {
  if (count < 0) return false;
  return input_->Skip(count);
}

bool ZeroCopyCodedInputStream::ReadCord(core::Cord* cord, int count) {
  // An empty Cord can be read into directly. Otherwise a separate Cord takes the bytes so the
  // earlier contents stay in front, and a failed read still appends what it got.
  if (cord->empty()) return input_->ReadCord(cord, count);
  core::Cord tail;
  const bool ok = input_->ReadCord(&tail, count);
  cord->Append(std::move(tail));
  return ok;
}

bool ZeroCopyCodedInputStream::CopyToByteSink(strings::ByteSink* sink, int count) {
  return input_->CopyToByteSink(sink, count);
}

// ---------------------------------------------------------------------------------------------
// Serialisation

bool MessageLite::SerializeToZeroCopyStream(io::ZeroCopyOutputStream* output) const {
  return SerializePartialToZeroCopyStream(output);
}

bool MessageLite::SerializePartialToZeroCopyStream(io::ZeroCopyOutputStream* output) const {
  const size_t size = ByteSizeLong();
  if (size >= kMaxEncodingBytes) {
    ErrorRecord(525) << GetTypeName() << " exceeded maximum message size of 2GB: " << size;
    return false;
  }
  uint8_t* target;
  io::EpsCopyOutputStream stream(output, io::CodedOutputStream::IsDefaultSerializationDeterministic(),
                                 &target);
  target = _InternalSerialize(target, &stream);
  // Trim flushes the patch buffer and gives back unused output space, which can itself fail, so
  // HadError is read afterwards.
  stream.Trim(target);
  return !stream.HadError();
}

bool MessageLite::AppendToString(std::string* output) const {
  return AppendPartialToString(output);
}

bool MessageLite::AppendPartialToString(std::string* output) const {
  const size_t old_size = output->size();
  const size_t size = ByteSizeLong();
  if (size >= kMaxEncodingBytes) {
    ErrorRecord(573) << GetTypeName() << " exceeded maximum message size of 2GB: " << size;
    return false;
  }
  // The new bytes are left uninitialised, so _InternalSerialize must write exactly `size` of them.
  // Growing may move the string, which is why data() is taken after this call.
  core::strings_internal::STLStringResizeUninitializedAmortized(output, old_size + size);
  uint8_t* target;
  io::EpsCopyOutputStream stream(output->data() + old_size, static_cast<int>(size),
                                 io::CodedOutputStream::IsDefaultSerializationDeterministic(),
                                 &target);
  // Small encodings and the last 16 bytes are written through the patch buffer.
  stream.Trim(_InternalSerialize(target, &stream));
  return true;
}

bool MessageLite::SerializeToString(std::string* output) const {
  output->clear();
  return AppendPartialToString(output);
}

std::string MessageLite::SerializeAsString() const {
  std::string output;
  if (!AppendPartialToString(&output)) output.clear();
  return output;
}

bool MessageLite::AppendPartialToCord(core::Cord* output) const {
  const size_t size = ByteSizeLong();
  if (size >= kMaxEncodingBytes) {
    ErrorRecord(643) << "Exceeded maximum message size of 2GB.";
    return false;
  }
  core::CordBuffer buffer = output->GetAppendBuffer(size);
  core::Span<char> available = buffer.available();
  const bool deterministic = io::CodedOutputStream::IsDefaultSerializationDeterministic();
  if (available.size() >= size) {
    uint8_t* target;
    io::EpsCopyOutputStream stream(available.data(), static_cast<int>(size), deterministic,
                                   &target);
    stream.Trim(_InternalSerialize(target, &stream));
    // The bytes went straight into the buffer's free space; without raising its length, the Append
    // below would not include them.
    buffer.IncreaseLengthBy(size);
    output->Append(std::move(buffer));
    return true;
  }
  const size_t hint = output->size() + size;
  io::CordOutputStream cord_output(std::move(*output), std::move(buffer), hint);
  uint8_t* target;
  io::EpsCopyOutputStream stream(&cord_output, deterministic, &target);
  target = _InternalSerialize(target, &stream);
  stream.Trim(target);
  // Read once Trim has run; the Cord is then taken back from the stream even on an error, since
  // `*output` was moved into it.
  const bool ok = !stream.HadError();
  *output = cord_output.Consume();
  return ok;
}

core::Cord MessageLite::SerializePartialAsCord() const {
  core::Cord output;
  if (!AppendPartialToCord(&output)) output.Clear();
  return output;
}

}  // namespace msg
