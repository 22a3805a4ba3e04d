/*
 * Checks the block chain of DataBuffer through its public calls: what readers see, where blocks
 * begin and end, and when memory is released. Block boundaries are found by walking a fresh
 * position over the chain, and sharing is told from copying by comparing data pointers. External
 * counts releases and overwrites released bytes, and HoldingSink keeps blocks alive outside a
 * buffer. Fatal checks run in a child process because they end the process. The last test drives
 * buffers, readers and sinks beside string models, on two threads for part of each round, with
 * memory owners that outlive the buffers.
 */
#include "util/iobuffer/databuffer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "pcmalloc/nallocx.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

// The runs of bytes a fresh position walks through: one per non-empty block.
std::vector<std::string_view> Spans(const DataBuffer& buffer) {
  // The position is not tracked, so it serves only while the buffer stays unchanged. Skipping
  // exactly the length of the peeked run makes the next Peek step to the following block. The
  // views point into the blocks, not into copies: they outlive the position but not the blocks, so
  // callers use them before clearing the buffer.
  std::vector<std::string_view> spans;
  DataPositionBase position(&buffer);
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    spans.push_back(span);
    position.Skip(span.size());
  }
  return spans;
}

std::string Contents(const DataBuffer& buffer) {
  std::string text;
  for (std::string_view span : Spans(buffer)) text.append(span);
  return text;
}

std::string Pattern(size_t n, int seed) {
  std::string text(n, '\0');
  // Since 7 and 26 have no common factor, the text repeats only after 26 bytes, which makes lost,
  // repeated or misplaced bytes show up. With seed 1 it starts with 'b' (1) and 'i' (8). The
  // result is lowercase letters only, so the '#' mark of released memory cannot occur in it.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

// Collects the text of error records while alive.
class ErrorCapture : public core::LogSink {
 public:
  // The sink set gets this object's address, so the destructor has to take it out again before the
  // object is gone.
  ErrorCapture() { core::log_internal::AddLogSink(this); }
  ~ErrorCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    if (entry.log_severity() == core::LogSeverity::kError) texts.emplace_back(entry.text_message());
  }
  std::vector<std::string> texts;
};

// External memory that records how often it was released and spoils its bytes when it is, so
// that a reader of released memory sees wrong data.
struct External {
  explicit External(std::string bytes) : bytes(std::move(bytes)) {}
  std::string bytes;
  // Atomic because the last holder may let go on either thread of the random test. It also makes
  // the type neither copyable nor movable, which suits an object whose address is handed out as
  // the release argument.
  std::atomic<int> releases{0};
  static void Release(void* arg) {
    auto* external = static_cast<External*>(arg);
    external->releases.fetch_add(1);
    memset(external->bytes.data(), '#', external->bytes.size());
  }
};

// A sink outside the DataBuffer family that keeps external memory until it is cleared.
class HoldingSink : public strings::ByteSink {
 public:
  // The limit is what the sink reports to a copying position: 1 accepts pieces of any length as
  // external memory, a huge value asks for plain appends.
  explicit HoldingSink(size_t min_external) : min_external_(min_external) {}
  ~HoldingSink() override { Clear(); }
  void Append(const char* bytes, size_t n) override { text_.append(bytes, n); }
  void AppendExternalMemory(std::string_view data, void* arg, void (*release)(void*)) override {
    // The text is copied at once while the span stays a view, so the text can still be compared
    // after the memory behind the span has gone. The release function is kept for Clear, which
    // calls it without a null test, so callers must pass a real function.
    text_.append(data);
    held_.push_back({data, arg, release});
  }
  size_t MinAppendExternalMemoryLength() const override { return min_external_; }
  const void* GetTypeId() const override { return strings::TypeId::For<HoldingSink>(); }

  // The held spans must still read as they did when they were appended.
  bool HeldSpansIntact() const {
    size_t checked = 0;
    // Adds 1 for a span without the '#' that External::Release writes, so the count equals the
    // number of held spans when none was released early. With nothing held, 0 equals 0 and the
    // result is true.
    for (const Held& h : held_) checked += h.data.find('#') == std::string_view::npos;
    return checked == held_.size();
  }
  void Clear() {
    // Emptying the list after the calls keeps a later Clear, such as the one in the destructor,
    // from releasing the same holders again.
    for (const Held& h : held_) h.release(h.arg);
    held_.clear();
    text_.clear();
  }
  const std::string& text() const { return text_; }
  size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::string_view data;
    void* arg;
    void (*release)(void*);
  };
  size_t min_external_;
  std::string text_;
  std::vector<Held> held_;
};

// For a maximum of 1000 and an initial size of 100 the requests are 100, 200, 400 and 800; the
// next doubling, 1600, is cut to 1000 and stays there. Headroom is added to the first request
// alone, hence 116 with a headroom of 16.
TEST_CASE("Owned blocks start at the initial size plus headroom and double up to the maximum") {
  struct Case {
    int32_t max, headroom, initial;
    int32_t effective_max;
    std::vector<size_t> requests;  // block sizes asked of the allocator, in order
  };
  const Case cases[] = {
      {64, 0, 0, 128, {128, 128, 128}},
      {1000, 0, 100, 1000, {100, 200, 400, 800, 1000, 1000}},
      {1000, 16, 100, 1000, {116, 200, 400, 800, 1000, 1000}},
      {1000, 0, 999, 1000, {999, 1000, 1000}},
      {1000, 0, 1000, 1000, {1000, 1000}},   // not below the maximum: the maximum
      {1000, 0, -5, 1000, {1000, 1000}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.max);
    CAPTURE(c.initial);
    DataBuffer buffer(c.max, c.headroom, c.initial);
    EXPECT_EQ(buffer.max_block_size(), c.effective_max);
    std::vector<size_t> expected;
    size_t total = 0;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      // A block uses the whole usable size, so the expected length is what the allocator gives for
      // the request, not the request itself. In the first block the headroom is taken off again
      // because it holds no data.
      expected.push_back(nallocx(c.requests[i], 0) - (i == 0 ? c.headroom : 0));
      total += expected.back();
    }
    // The text is exactly as long as the expected blocks together. A shorter one would leave the
    // last block partly filled, and the comparison of sizes would fail.
    const std::string text = Pattern(total, 1);
    buffer.Append(text.data(), text.size());
    std::vector<size_t> sizes;
    for (std::string_view span : Spans(buffer)) sizes.push_back(span.size());
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(Contents(buffer), text);
    EXPECT_EQ(buffer.size(), static_cast<int64_t>(total));
  }
}

TEST_CASE("An append of exactly the room left stays in the tail; one byte more starts a block") {
  DataBuffer buffer(64, 0, 0);
  buffer.Append("x", 1);
  // The buffer reports one more than the tail's room, the shortest length that no longer fits
  // there. If the allocator gives 128 for 128, one byte is used, 127 are left and 128 is reported;
  // a full tail reports 1.
  const size_t room = buffer.MinAppendExternalMemoryLength() - 1;
  REQUIRE_EQ(room, nallocx(128, 0) - 1);
  const std::string fill = Pattern(room, 2);
  buffer.Append(fill.data(), fill.size());
  EXPECT_EQ(Spans(buffer).size(), 1u);
  EXPECT_EQ(buffer.MinAppendExternalMemoryLength(), 1u);
  buffer.Append("y", 1);
  const std::vector<std::string_view> spans = Spans(buffer);
  REQUIRE_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1], "y");
  EXPECT_EQ(Contents(buffer), "x" + fill + "y");

  // Filling the rest and spilling over copies what fits into the tail first.
  DataBuffer spill(64, 0, 0);
  // Two bytes are in the tail now, but `room` was measured after one, so the next append is one
  // byte too long. With 128-byte blocks, 2 + 127 is 129: the first block takes 128 and the second
  // gets 1.
  spill.Append("ab", 2);
  const std::string more = Pattern(room, 3);
  spill.Append(more.data(), more.size());
  const std::vector<std::string_view> spill_spans = Spans(spill);
  REQUIRE_EQ(spill_spans.size(), 2u);
  EXPECT_EQ(spill_spans[0].size(), room + 1);
  EXPECT_EQ(spill_spans[1].size(), 1u);
}

TEST_CASE("AppendRawBlock copies up to 64 bytes and links longer ones") {
  for (size_t n : {size_t{1}, size_t{64}, size_t{65}, size_t{4000}}) {
    CAPTURE(n);
    const std::string bytes = Pattern(n, 4);
    DataBuffer buffer(1024, 0, 0);
    // The byte in front gives the buffer an owned tail, so a linked block has to be the second
    // span, while a copied one joins this byte in the first.
    buffer.Append("<", 1);
    buffer.AppendRawBlock(bytes.data(), n);
    buffer.Append(">", 1);
    const std::vector<std::string_view> spans = Spans(buffer);
    // Equal addresses prove that the bytes were linked and not copied. The size test comes first
    // because copied bytes leave a single span and there is no spans[1] to look at.
    const bool linked = spans.size() >= 2 && spans[1].data() == bytes.data();
    EXPECT_EQ(linked, n > 64);
    EXPECT_EQ(Contents(buffer), "<" + bytes + ">");
  }
}

TEST_CASE("AppendExternalMemory releases an empty span at once and others with their last holder") {
  External empty("");
  External full(Pattern(3000, 5));
  DataBuffer first(1024, 0, 0);
  first.AppendExternalMemory(empty.bytes, &empty, &External::Release);
  EXPECT_EQ(empty.releases.load(), 1);
  EXPECT_EQ(first.size(), 0);
  EXPECT(Spans(first).empty());

  first.AppendExternalMemory(full.bytes, &full, &External::Release);
  // A copy is taken now because the release overwrites full.bytes; comparing with the member
  // itself later would compare spoiled bytes with themselves.
  const std::string expected = full.bytes;
  {
    DataBuffer second(1024, 0, 0);
    TrackingDataPosition reader(&first);
    second.CopyFrom(&reader, 3000);
    REQUIRE_EQ(Spans(second).size(), 1u);
    EXPECT_EQ(Spans(second)[0].data(), full.bytes.data());  // shared, not copied
    // Two buffers hold the block here. This call drops one holder, so the count of releases stays
    // 0; the second buffer drops the last one at the end of the scope, and the count becomes 1.
    // The reader is a tracked one because its buffer is cleared while it is alive.
    first.Clear();
    EXPECT_EQ(full.releases.load(), 0);
    EXPECT_EQ(Contents(second), expected);
  }
  EXPECT_EQ(full.releases.load(), 1);

  // Without a release function the memory stays the caller's: it is never freed as if it were
  // the buffer's own (freeing this stack array would end the process).
  char borrowed[200];
  memset(borrowed, 'b', sizeof(borrowed));
  first.AppendExternalMemory(std::string_view(borrowed, sizeof(borrowed)), nullptr, nullptr);
  EXPECT_EQ(Contents(first), std::string(200, 'b'));
  first.Clear();
  EXPECT_EQ(borrowed[0], 'b');
}

TEST_CASE("GetAppendBuffer hands out the tail's room, a new block or the scratch buffer") {
  DataBuffer buffer(256, 0, 0);
  char scratch[512];
  size_t allocated = 0;
  char* first = buffer.GetAppendBuffer(10, 10, scratch, sizeof(scratch), &allocated);
  REQUIRE_NE(first, scratch);
  EXPECT_EQ(allocated, nallocx(256, 0));
  memcpy(first, "hello", 5);
  buffer.Append(first, 5);  // committed in place
  // Asking for room commits nothing. The bytes of `second` are never appended, so the tail still
  // ends after "hello" when " world" is copied in from the scratch buffer below, and the result is
  // one block of 11 bytes.
  char* second = buffer.GetAppendBuffer(1, 1, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(second, first + 5);
  EXPECT_EQ(allocated, nallocx(256, 0) - 5);
  // More than the maximum block size: the scratch buffer.
  char* third = buffer.GetAppendBuffer(300, 300, scratch, sizeof(scratch), &allocated);
  EXPECT_EQ(third, scratch);
  EXPECT_EQ(allocated, sizeof(scratch));
  memcpy(scratch, " world", 6);
  buffer.Append(scratch, 6);
  EXPECT_EQ(Contents(buffer), "hello world");
  EXPECT_EQ(Spans(buffer).size(), 1u);

  const char* misuse[] = {"min_capacity >= 1u", "scratch_capacity >= min_capacity"};
  for (int i = 0; i < 2; ++i) {
    CAPTURE(misuse[i]);
    const testing::ChildResult child = testing::RunInChild([i] {
      DataBuffer b(256, 0, 0);
      char s[8];
      size_t got;
      // The first run asks for 0 bytes and fails the first check. The second asks for 9 with a
      // scratch buffer of 8 and fails the other, although a 256-byte block would have had space:
      // the scratch buffer must be large enough whether or not it is used.
      b.GetAppendBuffer(i == 0 ? 0 : 9, 9, s, sizeof(s), &got);
    });
    EXPECT(child.Aborted());
    EXPECT_NE(child.output.find(std::string("Check failed: ") + misuse[i]), std::string::npos);
  }
}

TEST_CASE("CopyFrom copies small regions and shares pieces that use enough of their block") {
  struct Case {
    int32_t initial;  // the source's only block holds this much (allocator rounding aside)
    size_t n;
    bool shared;
  };
  const Case cases[] = {
      {1280, 999, false},   // under 1000 bytes: always copied
      {1280, 1000, true},   // 1000 of 1280 is 78 %: shared
      {2048, 1000, false},  // 1000 of 2048 is 49 %: copied
      {2048, 1536, true},   // exactly 75 %: shared
  };
  for (const Case& c : cases) {
    CAPTURE(c.initial);
    CAPTURE(c.n);
    DataBuffer source(4096, 0, c.initial);
    // The percentages in the table hold only if the allocator does not round these sizes up, so
    // the test stops here if it does.
    REQUIRE_EQ(nallocx(static_cast<size_t>(c.initial), 0), static_cast<size_t>(c.initial));
    // The 50 bytes left free keep the source in one block and leave space for the "!" appended at
    // the end.
    const std::string text = Pattern(static_cast<size_t>(c.initial) - 50, 6);
    source.Append(text.data(), text.size());
    REQUIRE_EQ(Spans(source).size(), 1u);
    TrackingDataPosition reader(&source);
    // Starting inside the block checks that a shared piece begins at the read pointer, 3 bytes in,
    // and not at the start of the block.
    reader.Skip(3);
    DataBuffer target(4096, 0, 0);
    target.Append("[", 1);
    target.CopyFrom(&reader, c.n);
    EXPECT_EQ(reader.offset(), static_cast<int64_t>(3 + c.n));
    EXPECT_EQ(Contents(target), "[" + text.substr(3, c.n));
    const std::vector<std::string_view> spans = Spans(target);
    const bool shared = spans.size() == 2 && spans[1].data() == Spans(source)[0].data() + 3;
    EXPECT_EQ(shared, c.shared);
    // A shared block is no longer written in place by either holder.
    source.Append("!", 1);
    // After sharing, the source's tail has two holders and must not be written, so "!" starts a
    // second block even though there is room. After a copy the source is still the sole holder and
    // "!" goes into the same block.
    EXPECT_EQ(Spans(source).size(), c.shared ? 2u : 1u);
    EXPECT_EQ(Contents(source), text + "!");
  }
}

TEST_CASE("Clearing one of two sharing buffers keeps the other's data") {
  // Held by pointer so that the buffer can be destroyed before the reader and the second buffer,
  // which are declared after it.
  auto first = std::make_unique<DataBuffer>(2048, 0, 0);
  const std::string text = Pattern(6000, 7);
  first->Append(text.data(), text.size());
  DataBuffer second(2048, 0, 0);
  TrackingDataPosition reader(first.get());
  // If the allocator gives 2048 for 2048, the 6000 bytes lie in blocks of 2048, 2048 and 1904.
  // Even the last piece uses 93 % of its block, well above the 75 % that is enough for sharing.
  second.CopyFrom(&reader, text.size());
  EXPECT_EQ(second.size(), static_cast<int64_t>(text.size()));
  first->Clear();
  EXPECT_EQ(reader.offset(), 0);
  const std::string junk = Pattern(6000, 8);
  first->Append(junk.data(), junk.size());  // may reuse freed memory: it must not be shared memory
  EXPECT_EQ(Contents(second), text);
  first.reset();  // the position outlives its buffer and is detached
  EXPECT_EQ(reader.buffer(), nullptr);
  EXPECT_EQ(Contents(second), text);
}

TEST_CASE("A tracked position made on an empty buffer follows appends and clears") {
  DataBuffer buffer(256, 0, 0);
  TrackingDataPosition position(&buffer);
  EXPECT(position.Peek().empty());
  EXPECT_EQ(position.Available(), 0u);
  buffer.Append("abc", 3);
  EXPECT_EQ(position.Peek(), "abc");
  position.Skip(2);
  EXPECT_EQ(position.offset(), 2);
  // Clear has to take the position off its block as well as reset the offset. Otherwise the reads
  // after the next append would go through a pointer into the dropped block instead of finding
  // "xyz".
  buffer.Clear();
  EXPECT_EQ(position.offset(), 0);
  EXPECT_EQ(position.Available(), 0u);
  EXPECT(position.Peek().empty());
  buffer.Append("xyz", 3);
  EXPECT_EQ(position.Peek(), "xyz");
  EXPECT_EQ(position.Available(), 3u);
  position.Clear();
  EXPECT_EQ(position.buffer(), nullptr);
  buffer.Append("more", 4);  // a cleared position is no longer told
  EXPECT_EQ(position.Available(), 0u);
}

TEST_CASE("Copies that run out of input log and stop with what was there") {
  struct Case {
    size_t n;
    bool foreign_sink;
    const char* message;
  };
  // The source holds 300 bytes. A request for 500 is below the 1000 bytes from which sharing is
  // considered and one for 5000 is above, so both ways of copying meet the end of the input. The
  // third case goes through CopyTo with a sink that is not a DataBuffer, which logs its own
  // message.
  const Case cases[] = {
      {500, false, "DataBuffer::CopyFrom() overran input"},
      {5000, false, "DataBuffer::CopyFrom() overran input"},
      {5000, true, "DataPosition::CopyTo() overran input"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.n);
    DataBuffer source(1024, 0, 0);
    const std::string text = Pattern(300, 9);
    source.Append(text.data(), text.size());
    TrackingDataPosition reader(&source);
    ErrorCapture errors;
    HoldingSink sink(1);
    DataBuffer target(1024, 0, 0);
    if (c.foreign_sink) {
      reader.CopyTo(&sink, c.n);
      EXPECT_EQ(sink.text(), text);
    } else {
      reader.CopyTo(&target, c.n);  // a DataBuffer sink copies through CopyFrom
      EXPECT_EQ(Contents(target), text);
      EXPECT_EQ(target.size(), 300);
    }
    // The offset counts the bytes that were really read, not the number asked for.
    EXPECT_EQ(reader.offset(), 300);
    REQUIRE_EQ(errors.texts.size(), 1u);
    EXPECT_EQ(errors.texts[0], c.message);
  }
}

TEST_CASE("Skip past the end of the buffer ends the process") {
  const testing::ChildResult child = testing::RunInChild([] {
    DataBuffer buffer(256, 0, 0);
    buffer.Append("abcd", 4);
    TrackingDataPosition position(&buffer);
    // This leaves one of the four bytes, so the next call asks for 2 with 1 available, the two
    // numbers in the expected message.
    position.Skip(3);
    position.Skip(2);
  });
  EXPECT(child.Aborted());
  EXPECT_NE(child.output.find("Check failed: n <= Available() (2 vs. 1)"), std::string::npos);
}

TEST_CASE("CopyTo shares large pieces with sinks that keep external memory") {
  DataBuffer source(8192, 0, 0);
  const std::string text = Pattern(8000, 10);
  source.Append(text.data(), text.size());
  TrackingDataPosition reader(&source);
  {
    HoldingSink sink(1);
    // The piece is 7000 bytes of a block of at least 8192. That is about 85 % when nothing is
    // rounded up, enough to hand the block over in one external append.
    reader.CopyTo(&sink, 7000);
    EXPECT_EQ(sink.text(), text.substr(0, 7000));
    EXPECT_EQ(sink.held(), 1u);
    source.Clear();  // the sink still holds the memory
    EXPECT(sink.HeldSpansIntact());
    EXPECT_EQ(sink.text(), text.substr(0, 7000));
  }
  // Sinks that want long external pieces, and short copies, get plain appends.
  source.Append(text.data(), text.size());
  // Clearing the source put the reader back to 0, so it reads the newly appended text from the
  // start: 7000 bytes go to this sink, 999 to the next, and 1 of the 8000 is left.
  HoldingSink picky(100000);
  reader.CopyTo(&picky, 7000);
  HoldingSink small(1);
  reader.CopyTo(&small, 999);
  EXPECT_EQ(picky.held(), 0u);
  EXPECT_EQ(picky.text(), text.substr(0, 7000));
  EXPECT_EQ(small.text(), text.substr(7000, 999));
  EXPECT_EQ(reader.Available(), 1u);
}

// The random differential test: buffers, their readers and two foreign sinks, each with a
// std::string model, driven by random appends of every kind, copies and shares between buffers,
// skips and clears, partly on two threads at once.
struct Subject {
  // The reader registers with the buffer, so the buffer must be declared first. Members are
  // destroyed in reverse order, which lets the reader unregister while the buffer still exists.
  Subject() : buffer(512, 8, 0), reader(&buffer), sink(700) {}
  DataBuffer buffer;
  TrackingDataPosition reader;
  std::string model;
  // Mirrors the reader's offset. Bytes that were read stay in the model, as they do in the buffer,
  // so the unread part starts at this index and `read` never exceeds the model's size.
  size_t read = 0;
  HoldingSink sink;
  std::string sink_model;
};

struct Storage {
  // Buffers and sinks refer to this memory by address, so it must outlive every subject that may
  // have come to share it. The pointers keep the objects in place when the vectors grow.
  std::vector<std::unique_ptr<std::string>> raw;
  std::vector<std::unique_ptr<External>> external;
};

void Verify(Subject& s) {
  REQUIRE_EQ(s.buffer.size(), static_cast<int64_t>(s.model.size()));
  REQUIRE_EQ(Contents(s.buffer), s.model);
  REQUIRE_EQ(s.reader.offset(), static_cast<int64_t>(s.read));
  REQUIRE_EQ(s.reader.Available(), s.model.size() - s.read);
  // Peek does not consume, so verifying leaves the reader where it was. It shows just the rest of
  // the current block, which is why the model is cut to the same length.
  const std::string_view next = s.reader.Peek();
  REQUIRE_EQ(next, std::string_view(s.model).substr(s.read, next.size()));
  REQUIRE_EQ(s.sink.text(), s.sink_model);
  REQUIRE(s.sink.HeldSpansIntact());
}

// One random operation on subjects[0..count): the target, and a second subject it reads from.
void Step(Subject* subjects, int count, std::mt19937& rng, Storage& storage) {
  // Draws from 0 to `bound` inclusive, so the callers below pass count - 1 for an index, and
  // lengths of zero and of the whole remainder both occur.
  auto pick = [&rng](size_t bound) {
    return bound == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, bound)(rng);
  };
  Subject& s = subjects[pick(static_cast<size_t>(count - 1))];
  Subject& other = subjects[pick(static_cast<size_t>(count - 1))];
  const int seed = static_cast<int>(rng() % 26);
  switch (rng() % 10) {
    case 0:
    case 1: {
      const std::string bytes = Pattern(pick(300), seed);
      s.buffer.Append(bytes.data(), bytes.size());
      s.model += bytes;
      break;
    }
    case 2: {
      // Lengths from 0 to 200 fall on both sides of the 64-byte limit, so some are copied and some
      // linked.
      storage.raw.push_back(std::make_unique<std::string>(Pattern(pick(200), seed)));
      const std::string& bytes = *storage.raw.back();
      s.buffer.AppendRawBlock(bytes.data(), bytes.size());
      s.model += bytes;
      break;
    }
    case 3: {
      // A length of 0 is released during the append, and that counts as the single release checked
      // at the end of the test.
      storage.external.push_back(std::make_unique<External>(Pattern(pick(3000), seed)));
      External* e = storage.external.back().get();
      s.model += e->bytes;
      s.buffer.AppendExternalMemory(e->bytes, e, &External::Release);
      break;
    }
    case 4: {
      char scratch[64];
      size_t allocated = 0;
      // The minimum is 1 to 41, which meets both fatal checks with a scratch buffer of 64. The
      // desired size may be smaller than the minimum or larger than the 512-byte maximum block.
      char* out = s.buffer.GetAppendBuffer(1 + pick(40), pick(600), scratch, sizeof(scratch),
                                           &allocated);
      const std::string bytes = Pattern(pick(allocated), seed);
      memcpy(out, bytes.data(), bytes.size());
      s.buffer.Append(out, bytes.size());
      s.model += bytes;
      break;
    }
    case 5:
    case 6: {
      // CopyFrom reads from another buffer, so drawing the same subject twice does nothing.
      if (&other == &s) break;
      // Half of the copies may take anything up to the whole unread rest and so can share blocks;
      // the others are held to 999 bytes, which are always copied. Neither exceeds the rest, so no
      // copy runs out of input.
      const size_t n = rng() % 2 ? pick(other.model.size() - other.read)
                                 : std::min(other.model.size() - other.read, pick(999));
      s.model += other.model.substr(other.read, n);
      s.buffer.CopyFrom(&other.reader, n);
      other.read += n;
      break;
    }
    case 7: {
      const size_t n = pick(s.model.size() - s.read);
      s.reader.Skip(n);
      s.read += n;
      break;
    }
    case 8: {
      const size_t n = pick(s.model.size() - s.read);
      s.sink_model += s.model.substr(s.read, n);
      s.reader.CopyTo(&s.sink, n);
      s.read += n;
      break;
    }
    case 9: {
      // One time in three the buffer is cleared, which also sends its reader back to 0. The sink
      // and its model are left alone, so the sink goes on holding blocks that the buffer has
      // dropped. In the other cases the sink lets go and the buffer keeps its data.
      if (rng() % 3 == 0) {
        s.buffer.Clear();
        s.model.clear();
        s.read = 0;
      } else {
        s.sink.Clear();
        s.sink_model.clear();
      }
      break;
    }
  }
  // The subject that was only read is checked too, since a write into a shared block would show up
  // there.
  Verify(s);
  Verify(other);
}

TEST_CASE("Random appends, shares, skips and clears agree with a string model") {
  Storage main_storage;
  Storage thread_storage;
  {
    // Two groups of two subjects; a group is what one thread works on.
    Subject group_a[2];
    Subject group_b[2];
    Subject* all[4] = {&group_a[0], &group_a[1], &group_b[0], &group_b[1]};
    std::mt19937 rng(20261214);
    for (int round = 0; round < 8; ++round) {
      // Together: blocks come to be shared across the two groups.
      for (int i = 0; i < 150; ++i) {
        Subject& target = *all[rng() % 4];
        Subject& from = *all[rng() % 4];
        if (&target != &from && rng() % 2) {
          // Takes the whole unread rest, so that long remainders pass from one group to the other
          // as shared blocks.
          const size_t n = from.model.size() - from.read;
          target.model += from.model.substr(from.read, n);
          target.buffer.CopyFrom(&from.reader, n);
          from.read += n;
          Verify(target);
          Verify(from);
        } else {
          Step(rng() % 2 ? group_a : group_b, 2, rng, main_storage);
        }
      }
      // Apart: each group on its own thread, letting go of shared blocks concurrently.
      std::thread other([&group_b, &thread_storage, round] {
        // The thread has its own generator and storage because neither may be changed from two
        // threads at once. The seed depends on the round, 1 for round 0 and 7920 for round 1, so
        // the rounds run different sequences.
        std::mt19937 thread_rng(static_cast<unsigned>(round) * 7919u + 1u);
        for (int i = 0; i < 150; ++i) Step(group_b, 2, thread_rng, thread_storage);
      });
      for (int i = 0; i < 150; ++i) Step(group_a, 2, rng, main_storage);
      // The next round touches both groups from this thread again, so the other thread must have
      // finished.
      other.join();
    }
  }
  // Every subject is gone: every external block was released exactly once.
  for (Storage* storage : {&main_storage, &thread_storage}) {
    // A count of 0 would mean a holder that never let go, and 2 a block released twice. The raw
    // strings have no release function and nothing to count.
    for (const auto& e : storage->external) REQUIRE_EQ(e->releases.load(), 1);
  }
}

}  // namespace
