/*
 * Tests the base-class defaults through two small implementations. RecordingSink leaves
 * GetAppendBuffer and Flush alone and ChunkSource leaves CopyTo alone, so the calls reach the
 * inherited code. Failed checks and the logged overrun run in a child process, whose output the
 * parent searches.
 */
#include "core/strings/bytestream.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace strings {
namespace {

// A sink that records every call.
class RecordingSink : public ByteSink {
 public:
  void Append(const char* bytes, size_t n) override {
    appends.emplace_back(bytes, n);
    data.append(bytes, n);
  }
  // The bytes are copied first, so the deleter can run at once. These bytes do not show up in
  // appends.
  void AppendExternalMemory(std::string_view d, void* arg, void (*deleter)(void*)) override {
    data.append(d);
    deleter(arg);
  }
  size_t MinAppendExternalMemoryLength() const override { return 0; }
  const void* GetTypeId() const override { return TypeId::For<RecordingSink>(); }

  std::string data;
  std::vector<std::string> appends;
};

// A source over a list of chunks.
class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Counts whole chunks from index_ on, then takes off the part of the current one already
  // consumed. After 6 bytes of "abc", "defgh", "ij" that is 5 + 2 - 3 = 4.
  size_t Available() const override {
    size_t n = 0;
    for (size_t i = index_; i < chunks_.size(); ++i) n += chunks_[i].size();
    return n - offset_;
  }
  std::string_view Peek() override {
    ++peeks;
    if (index_ == chunks_.size()) return {};
    return std::string_view(chunks_[index_]).substr(offset_);
  }
  // Steps to the next chunk as soon as one is used up, so Peek never returns an empty tail. The
  // chunks themselves must be non-empty, or Peek would look like the end of input too early.
  void Skip(size_t n) override {
    while (n > 0) {
      const size_t left = chunks_[index_].size() - offset_;
      const size_t k = std::min(n, left);
      offset_ += k;
      n -= k;
      if (offset_ == chunks_[index_].size()) {
        ++index_;
        offset_ = 0;
      }
    }
  }
  int peeks = 0;

 private:
  std::vector<std::string> chunks_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

TEST_CASE("default GetAppendBuffer hands out the scratch buffer") {
  RecordingSink sink;
  char scratch[16];
  size_t size = 0;
  EXPECT_EQ(sink.GetAppendBuffer(1, 0, scratch, sizeof(scratch), &size), scratch);
  EXPECT_EQ(size, 16u);
  // A minimum equal to the scratch size is still accepted, and the hint of 100 has no effect.
  EXPECT_EQ(sink.GetAppendBuffer(16, 100, scratch, sizeof(scratch), &size), scratch);
  EXPECT_EQ(size, 16u);
}

TEST_CASE("default GetAppendBuffer dies on a zero minimum or a short scratch buffer (child)") {
  struct Case {
    size_t min_capacity;
    const char* message;
  };
  // Zero fails the first check; 17 is one more than the 16-byte scratch buffer and fails the
  // second.
  const Case cases[] = {
      {0, "Check min_capacity >= 1 failed: "},
      {17, "Check scratch_capacity >= min_capacity failed: "},
  };
  for (const Case& c : cases) {
    auto r = testing::RunInChild([&] {
      RecordingSink sink;
      char scratch[16];
      size_t size = 0;
      sink.GetAppendBuffer(c.min_capacity, 0, scratch, sizeof(scratch), &size);
    });
    EXPECT(r.signaled);
    EXPECT_NE(r.output.find(c.message), std::string::npos);
    EXPECT_NE(r.output.find("bytestream"), std::string::npos);
  }
}

TEST_CASE("default CopyTo copies across chunks and consumes") {
  ChunkSource source({"abc", "defgh", "ij"});
  RecordingSink sink;
  // With n at zero the loop body never runs, so the source is not even peeked.
  source.CopyTo(&sink, 0);
  EXPECT_EQ(source.peeks, 0);
  EXPECT(sink.appends.empty());
  // Takes "abc" whole and three bytes of "defgh", ending in the middle of a chunk.
  source.CopyTo(&sink, 6);
  EXPECT_EQ(sink.data, "abcdef");
  EXPECT_EQ(source.Available(), 4u);
  EXPECT_EQ(source.Peek(), "gh");
}

TEST_CASE("default CopyTo past the end logs the overrun once and copies what there was (child)") {
  auto r = testing::RunInChild([] {
    ChunkSource source({"abc", "de"});
    RecordingSink sink;
    // Two rounds deliver all 5 bytes; the third Peek is empty, so CopyTo logs and returns with 5
    // still owed.
    source.CopyTo(&sink, 10);
    if (sink.data != "abcde") _exit(3);
    sink.Flush();  // the default has nothing to do
    if (sink.data != "abcde" || sink.appends.size() != 2) _exit(4);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::string message = "ByteSource::CopyTo() overran input.";
  const size_t at = r.output.find(message);
  EXPECT_NE(at, std::string::npos);
  // Searching from one past the first match proves there is no second record.
  EXPECT_EQ(r.output.find(message, at + 1), std::string::npos);
}

TEST_CASE("TypeId tokens differ between classes and are stable") {
  // Each instantiation of For has its own static token, so its address is fixed per type.
  EXPECT_EQ(TypeId::For<RecordingSink>(), TypeId::For<RecordingSink>());
  EXPECT_NE(TypeId::For<RecordingSink>(), TypeId::For<ChunkSource>());
}

}  // namespace
}  // namespace strings
