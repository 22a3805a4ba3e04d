// Fuzz target: IOBuffers and their DataBuffer base under a sequence of operations the input
// chooses, each buffer against a std::string model of its bytes.
//
// Three subjects, each an IOBuffer with its read position, an optional second position it owns,
// a tracked position of the subject's own that outlives the buffer when the buffer is destroyed,
// and a foreign sink that keeps external memory. The operations: every kind of append (copied,
// borrowed, external memory, moved strings, the GetAppendBuffer protocol, committed or
// abandoned), copies from another subject's positions into a buffer (shared or copied, in full or
// running out of input), copies into the foreign sink, skips, both clears, the pending line feed,
// second positions, the copy threshold, and destroying a buffer. After each one the touched
// subjects must agree with their models: size, contents read block by block, every position's
// offset, Available and Peek, the consumed count and the flag, and the sink's text. External
// memory and moved strings are freed when released and borrowed memory when its buffer dies, so
// that a read of memory the buffer no longer holds is an AddressSanitizer report; when all is
// destroyed every external block must have been released exactly once.
//
// Input: 15 bytes of buffer sizes (per subject: the maximum block size as 16 bits, the headroom
// byte · 4, the initial block size as 16 bits, signed), then operations: an operation byte (low
// five bits the operation, the top three the subject), and the operation's bytes. A length byte
// below 0x80 takes that many bytes of the input; from 0x80 on it is a pattern of (b - 0x80) · 67
// bytes. Missing bytes read as zero.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_input.h"
#include "util/iobuffer/databuffer.h"
#include "util/iobuffer/iobuffer.h"

namespace {

constexpr int kIobufFuzzSubjects = 3;
constexpr size_t kIobufFuzzMaxBufferBytes = size_t{1} << 17;
constexpr size_t kIobufFuzzMaxOperations = 400;
constexpr size_t kIobufFuzzPatternStep = 67;
constexpr int64_t kIobufFuzzMaxThresholdPercent = 150;
constexpr size_t kIobufFuzzMaxScratchBytes = 300;

using Input = testing::FuzzInput;

// Bytes chosen by a length byte: literal input or a pattern.
std::string ChosenBytes(Input* in) {
  const uint8_t b = in->Byte();
  std::string text;
  if (b < 0x80) {
    for (uint8_t i = 0; i < b; ++i) text.push_back(static_cast<char>(in->Byte()));
    return text;
  }
  const size_t n = (b - size_t{0x80}) * kIobufFuzzPatternStep;
  const uint8_t seed = in->Byte();
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(seed + i * 7));
  return text;
}

// Memory handed over with a release function: freed and counted when released.
struct External {
  explicit External(const std::string& text) : bytes(new char[text.size()]), size(text.size()) {
    if (size > 0) memcpy(bytes, text.data(), size);
  }
  char* bytes;
  size_t size;
  int releases = 0;

  static void Release(void* arg) {
    auto* e = static_cast<External*>(arg);
    CHECK(++e->releases == 1) << "external memory released twice";
    delete[] e->bytes;
    e->bytes = nullptr;
  }
};

// A sink outside the DataBuffer family that keeps external memory until it is cleared.
class HoldingSink : public strings::ByteSink {
 public:
  ~HoldingSink() override { Clear(); }
  void Append(const char* bytes, size_t n) override { text_.append(bytes, n); }
  void AppendExternalMemory(std::string_view data, void* arg, void (*release)(void*)) override {
    text_.append(data);
    held_.push_back({data, std::string(data), arg, release});
  }
  size_t MinAppendExternalMemoryLength() const override { return min_external_; }
  const void* GetTypeId() const override { return strings::TypeId::For<HoldingSink>(); }

  void set_min_external(size_t n) { min_external_ = n; }
  const std::string& text() const { return text_; }
  // The held spans still read as they did when they came.
  void CheckHeld() const {
    for (const Held& h : held_) {
      CHECK(h.data == h.copy) << "held span changed: " << core::CHexEscape(h.copy) << " reads "
                              << core::CHexEscape(h.data);
    }
  }
  void Clear() {
    for (const Held& h : held_) h.release(h.arg);
    held_.clear();
    text_.clear();
  }

 private:
  struct Held {
    std::string_view data;
    std::string copy;
    void* arg;
    void (*release)(void*);
  };
  size_t min_external_ = 1;
  std::string text_;
  std::vector<Held> held_;
};

// A position and the offset it must have.
struct Tracked {
  TrackingDataPosition* position = nullptr;
  size_t offset = 0;
};

struct Sizes {
  int32_t max_block;
  int32_t headroom;
  int32_t initial;
};

struct Subject {
  void Make(const Sizes& sizes) {
    buffer = std::make_unique<IOBuffer>(sizes.max_block, sizes.headroom, sizes.initial);
    model.clear();
    read = 0;
    second = {};
    watcher_storage = std::make_unique<TrackingDataPosition>(buffer.get());
    watcher = {watcher_storage.get(), 0};
    pending = false;
    consumed = 0;
  }
  // Destroys the buffer: the watcher is detached, and the borrowed memory may go.
  void Destroy() {
    buffer.reset();
    CHECK(watcher.position->buffer() == nullptr) << "a position outlived its buffer attached";
    CHECK(watcher.position->Available() == 0) << "a detached position has bytes";
    CHECK(watcher.position->Peek().empty()) << "a detached position peeks bytes";
    watcher_storage.reset();
    borrowed.clear();
  }
  size_t room() const {
    return kIobufFuzzMaxBufferBytes - std::min(kIobufFuzzMaxBufferBytes, model.size());
  }
  // The read position and the consumed count after SnarfLineFeed.
  void Snarf() {
    if (!pending || read >= model.size()) return;
    pending = false;
    if (model[read] == '\n') {
      ++read;
      ++consumed;
    }
  }
  // The positions a choice byte names: the read position, the second one, the watcher.
  Tracked* Position(uint8_t choice) {
    switch (choice % 3) {
      case 1:
        if (second.position != nullptr) return &second;
        break;
      case 2:
        return &watcher;
      default:
        break;
    }
    return nullptr;  // the read position
  }
  TrackingDataPosition* PositionOf(Tracked* t) {
    return t == nullptr ? buffer->read_position() : t->position;
  }
  size_t& OffsetOf(Tracked* t) { return t == nullptr ? read : t->offset; }

  std::unique_ptr<IOBuffer> buffer;
  std::string model;
  size_t read = 0;
  Tracked second;
  Tracked watcher;
  std::unique_ptr<TrackingDataPosition> watcher_storage;
  bool pending = false;
  int64_t consumed = 0;
  std::vector<std::unique_ptr<char[]>> borrowed;  // alive for the buffer's life
  HoldingSink sink;
  std::string sink_model;
};

void CheckPosition(const Subject& s, TrackingDataPosition* p, size_t offset, const char* name,
                   int index) {
  CHECK(p->buffer() == s.buffer.get()) << "subject " << index << ": the " << name
                                       << " position left its buffer";
  CHECK(p->offset() == static_cast<int64_t>(offset))
      << "subject " << index << ": the " << name << " position is at " << p->offset()
      << ", not " << offset;
  CHECK(p->Available() == s.model.size() - offset)
      << "subject " << index << ": the " << name << " position has " << p->Available()
      << " bytes, not " << s.model.size() - offset;
  const std::string_view next = p->Peek();
  CHECK(next.empty() == (offset == s.model.size()))
      << "subject " << index << ": the " << name << " position peeks " << next.size()
      << " bytes at offset " << offset << " of " << s.model.size();
  CHECK(next == std::string_view(s.model).substr(offset, next.size()))
      << "subject " << index << ": the " << name << " position peeks "
      << core::CHexEscape(next) << " at offset " << offset;
}

void Verify(Subject& s, int index) {
  const IOBuffer& b = *s.buffer;
  CHECK(b.size() == static_cast<int64_t>(s.model.size()))
      << "subject " << index << ": size " << b.size() << ", not " << s.model.size();
  std::string contents;
  DataPositionBase walker(&b);
  for (std::string_view span = walker.Peek(); !span.empty(); span = walker.Peek()) {
    contents.append(span);
    walker.Skip(span.size());
  }
  CHECK(contents == s.model) << "subject " << index << ": the buffer holds "
                             << core::CHexEscape(contents) << ", not "
                             << core::CHexEscape(s.model);
  CheckPosition(s, s.buffer->read_position(), s.read, "read", index);
  CHECK(s.buffer->second_position() == s.second.position)
      << "subject " << index << ": another second position";
  if (s.second.position != nullptr) {
    CheckPosition(s, s.second.position, s.second.offset, "second", index);
  }
  CheckPosition(s, s.watcher.position, s.watcher.offset, "watching", index);
  CHECK(s.buffer->pending_line_feed() == s.pending)
      << "subject " << index << ": the line feed flag is " << s.buffer->pending_line_feed();
  CHECK(s.buffer->consumed() == s.consumed)
      << "subject " << index << ": consumed " << s.buffer->consumed() << ", not " << s.consumed;
  CHECK(s.buffer->MinAppendExternalMemoryLength() >= 1) << "subject " << index;
  CHECK(s.sink.text() == s.sink_model)
      << "subject " << index << ": the sink holds " << core::CHexEscape(s.sink.text())
      << ", not " << core::CHexEscape(s.sink_model);
  s.sink.CheckHeld();
}

Sizes ReadSizes(Input* in) {
  Sizes sizes;
  sizes.max_block = in->Uint16();
  sizes.headroom = in->Byte() * 4;
  sizes.initial = static_cast<int16_t>(in->Uint16());
  return sizes;
}

enum Operation : uint8_t {
  kAppend,
  kBaseAppendRawBlock,
  kAppendRawBlock,
  kAppendStringDestructive,
  kAppendExternalMemory,
  kAppendBorrowedExternal,
  kGetAppendBuffer,
  kCopyFrom,
  kCopyToBuffer,
  kCopyToSink,
  kSkip,
  kClear,
  kBaseClear,
  kSetPendingLineFeed,
  kSnarfLineFeed,
  kSetSecondPosition,
  kNewWatcher,
  kClearSink,
  kSinkMinExternal,
  kThreshold,
  kAuxData,
  kDestroy,
  kOperationCount,
};

struct State {
  Subject subjects[kIobufFuzzSubjects];
  Sizes sizes[kIobufFuzzSubjects];
  std::vector<std::unique_ptr<External>> externals;
};

// Runs one operation on the subject it names and keeps the models.
void RunOperation(State& st, Input* in, uint8_t op_byte) {
  const int index = (op_byte >> 5) % kIobufFuzzSubjects;
  Subject& s = st.subjects[index];
  const Operation op = static_cast<Operation>((op_byte & 31) % kOperationCount);
  int other_index = -1;
  switch (op) {
    case kAppend: {
      const std::string text = ChosenBytes(in);
      if (text.size() > s.room()) break;
      s.buffer->Append(text.data(), text.size());
      s.model += text;
      break;
    }
    case kBaseAppendRawBlock:
    case kAppendRawBlock: {
      const std::string text = ChosenBytes(in);
      if (text.size() > s.room()) break;
      auto memory = std::make_unique<char[]>(text.size());
      if (!text.empty()) memcpy(memory.get(), text.data(), text.size());
      if (op == kAppendRawBlock) {
        s.buffer->AppendRawBlock(memory.get(), text.size());
      } else {
        static_cast<DataBuffer&>(*s.buffer).AppendRawBlock(memory.get(), text.size());
      }
      s.borrowed.push_back(std::move(memory));
      s.model += text;
      if (op == kAppendRawBlock) s.Snarf();
      break;
    }
    case kAppendStringDestructive: {
      std::string text = ChosenBytes(in);
      if (text.size() > s.room()) break;
      s.model += text;
      s.buffer->AppendStringDestructive(&text);
      CHECK(text.empty()) << "AppendStringDestructive left the string with "
                          << core::CHexEscape(text);
      s.Snarf();
      break;
    }
    case kAppendExternalMemory: {
      const std::string text = ChosenBytes(in);
      if (text.size() > s.room()) break;
      st.externals.push_back(std::make_unique<External>(text));
      External* e = st.externals.back().get();
      s.buffer->AppendExternalMemory(std::string_view(e->bytes, e->size), e, &External::Release);
      s.model += text;
      if (text.empty()) CHECK(e->releases == 1) << "an empty span was not released at once";
      break;
    }
    case kAppendBorrowedExternal: {
      // No release function: the memory stays the caller's, alive for the buffer's life.
      const std::string text = ChosenBytes(in);
      if (text.size() > s.room()) break;
      auto memory = std::make_unique<char[]>(text.size());
      if (!text.empty()) memcpy(memory.get(), text.data(), text.size());
      s.buffer->AppendExternalMemory(std::string_view(memory.get(), text.size()), nullptr,
                                     nullptr);
      s.borrowed.push_back(std::move(memory));
      s.model += text;
      break;
    }
    case kGetAppendBuffer: {
      const size_t min_capacity = 1 + in->Uint16() % 4096;
      const size_t desired = in->Uint16();
      const size_t scratch_capacity =
          std::max<size_t>(min_capacity, in->Byte() % kIobufFuzzMaxScratchBytes);
      const uint8_t how = in->Byte();
      const std::string text = ChosenBytes(in);
      std::vector<char> scratch(scratch_capacity);
      size_t allocated = 0;
      char* out = s.buffer->GetAppendBuffer(min_capacity, desired, scratch.data(),
                                            scratch.size(), &allocated);
      CHECK(allocated >= min_capacity) << "GetAppendBuffer gave " << allocated << " of "
                                       << min_capacity << " bytes";
      // Writes the whole buffer, so that one smaller than it says is an AddressSanitizer report,
      // then commits a part of it, or nothing.
      memset(out, 0x5a, allocated);
      const size_t n = std::min({allocated, text.size(), s.room()});
      if (n > 0) memcpy(out, text.data(), n);
      if (how % 4 != 0) {
        s.buffer->Append(out, n);
        s.model.append(text, 0, n);
      }
      break;
    }
    case kCopyFrom:
    case kCopyToBuffer:
    case kCopyToSink: {
      other_index = in->Byte() % kIobufFuzzSubjects;
      Subject& from = op == kCopyToSink ? s : st.subjects[other_index];
      Tracked* t = from.Position(in->Byte());
      size_t& offset = from.OffsetOf(t);
      const size_t available = from.model.size() - offset;
      const uint8_t how = in->Byte();
      size_t n = in->Uint16();
      if (how % 4 == 0) n = available;
      // Running out of input is logged: only now and then.
      if (how % 16 != 1) n = std::min(n, available);
      const size_t taken = std::min(n, available);
      if (op == kCopyToSink) {
        if (s.sink_model.size() + taken > kIobufFuzzMaxBufferBytes) break;
        s.sink_model.append(from.model, offset, taken);
        from.PositionOf(t)->CopyTo(&s.sink, n);
      } else {
        if (&from == &s || taken > s.room()) break;
        s.model.append(from.model, offset, taken);
        if (op == kCopyFrom) {
          s.buffer->CopyFrom(from.PositionOf(t), n);
        } else {
          from.PositionOf(t)->CopyTo(s.buffer.get(), n);
        }
      }
      offset += taken;
      break;
    }
    case kSkip: {
      Tracked* t = s.Position(in->Byte());
      size_t& offset = s.OffsetOf(t);
      const size_t n = std::min<size_t>(in->Uint16(), s.model.size() - offset);
      s.PositionOf(t)->Skip(n);
      offset += n;
      break;
    }
    case kClear:
      s.buffer->Clear();
      s.model.clear();
      s.read = 0;
      s.second = {};
      s.watcher.offset = 0;
      s.pending = false;
      s.consumed = 0;
      CHECK(s.buffer->mutable_aux_string()->empty()) << "Clear kept the string";
      break;
    case kBaseClear:
      static_cast<DataBuffer&>(*s.buffer).Clear();
      s.model.clear();
      s.read = 0;
      s.second.offset = 0;
      s.watcher.offset = 0;
      break;
    case kSetPendingLineFeed:
      s.pending = (in->Byte() & 1) != 0;
      s.buffer->set_pending_line_feed(s.pending);
      break;
    case kSnarfLineFeed:
      s.buffer->SnarfLineFeed();
      s.Snarf();
      break;
    case kSetSecondPosition: {
      const uint8_t how = in->Byte() % 3;
      if (how == 0) {
        s.buffer->set_second_position(nullptr);
        s.second = {};
      } else if (how == 1) {
        s.buffer->set_second_position(s.second.position);  // the same one: kept
      } else {
        auto* p = new TrackingDataPosition(s.buffer.get());
        s.buffer->set_second_position(p);
        s.second = {p, 0};
      }
      break;
    }
    case kNewWatcher:
      s.watcher_storage = std::make_unique<TrackingDataPosition>(s.buffer.get());
      s.watcher = {s.watcher_storage.get(), 0};
      break;
    case kClearSink:
      s.sink.Clear();
      s.sink_model.clear();
      break;
    case kSinkMinExternal:
      s.sink.set_min_external(1 + in->Uint16());
      break;
    case kThreshold:
      FLAGS_databuffer_copy_threshold_percent =
          in->Byte() % (kIobufFuzzMaxThresholdPercent + 1);
      break;
    case kAuxData: {
      const std::string text = ChosenBytes(in);
      *s.buffer->mutable_aux_string() = text;
      s.buffer->set_aux_int(static_cast<int32_t>(text.size()));
      CHECK(s.buffer->aux_int() == static_cast<int32_t>(text.size()));
      break;
    }
    case kDestroy:
      s.Destroy();
      st.sizes[index] = ReadSizes(in);
      s.Make(st.sizes[index]);
      break;
    case kOperationCount:
      break;
  }
  Verify(s, index);
  if (other_index >= 0) Verify(st.subjects[other_index], other_index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const int64_t threshold = FLAGS_databuffer_copy_threshold_percent;
  {
    State st;
    for (int i = 0; i < kIobufFuzzSubjects; ++i) {
      st.sizes[i] = ReadSizes(&in);
      st.subjects[i].Make(st.sizes[i]);
    }
    for (size_t ops = 0; ops < kIobufFuzzMaxOperations && !in.empty(); ++ops) {
      RunOperation(st, &in, in.Byte());
    }
    for (int i = 0; i < kIobufFuzzSubjects; ++i) Verify(st.subjects[i], i);
    for (Subject& s : st.subjects) s.Destroy();
    for (Subject& s : st.subjects) s.sink.Clear();
    for (size_t i = 0; i < st.externals.size(); ++i) {
      CHECK(st.externals[i]->releases == 1)
          << "external block " << i << " of " << st.externals[i]->size << " bytes released "
          << st.externals[i]->releases << " times";
    }
  }
  FLAGS_databuffer_copy_threshold_percent = threshold;
  return 0;
}
