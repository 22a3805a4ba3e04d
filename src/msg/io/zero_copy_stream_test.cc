/*
 * Checks the streams over arrays, strings, copying sources and istreams by following the chunks
 * they lend and the ByteCount they report. Chunk and Drain turn lent memory into text that can be
 * compared. FakeSource plays a slow or failing source and counts its reads, so a test can tell
 * whether an answer came from the buffer or from the source. Misuse ends the process, so those
 * cases run in a child whose output is searched for the check's text.
 */
#include "msg/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "msg/io/array_input_stream.h"
#include "msg/io/copying_input_stream.h"
#include "msg/io/istream_input_stream.h"
#include "msg/io/string_output_stream.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace io {
namespace {

// A view, not a copy: it is good only until the next call on the stream that lent the memory.
std::string_view Chunk(const void* data, int size) {
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Every chunk of an input stream, concatenated.
std::string Drain(ZeroCopyInputStream* in) {
  std::string out;
  const void* data;
  int size;
  while (in->Next(&data, &size)) out.append(Chunk(data, size));
  return out;
}

TEST_CASE("ArrayInputStream hands out block-sized chunks and hands backed-up bytes out again") {
  const char kData[] = "0123456789";
  ArrayInputStream in(kData, 10, 4);
  const void* data;
  int size;
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "0123");
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "4567");
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "89");
  // Gives back the whole 2-byte last chunk, so ByteCount falls from 10 to 8 and "89" comes again.
  in.BackUp(2);
  EXPECT_EQ(in.ByteCount(), 8);
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "89");
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_EQ(in.ByteCount(), 10);
  EXPECT(in.AllowsAliasing());

  // A block size of 0 sets no limit, so all 10 bytes come as one chunk.
  ArrayInputStream whole(kData, 10, 0);
  REQUIRE(whole.Next(&data, &size));
  EXPECT_EQ(size, 10);
}

TEST_CASE("ArrayInputStream::Skip stops at the end") {
  const char kData[] = "0123456789";
  struct Case {
    int first_skip, second_skip;
    bool second_ok;
    int byte_count;
  };
  // A skip past the end fails but still uses up what is left: 3 + 8 is 11, beyond the 10 bytes,
  // and ByteCount ends at 10. A skip of 0 succeeds even at the end.
  const Case cases[] = {{3, 7, true, 10}, {3, 8, false, 10}, {0, 0, true, 0}, {10, 0, true, 10}};
  for (const Case& c : cases) {
    CAPTURE(c.first_skip);
    CAPTURE(c.second_skip);
    ArrayInputStream in(kData, 10, 3);
    EXPECT(in.Skip(c.first_skip));
    EXPECT_EQ(in.Skip(c.second_skip), c.second_ok);
    EXPECT_EQ(in.ByteCount(), c.byte_count);
  }
}

TEST_CASE("StringOutputStream hands out spare capacity first, then doubles the string") {
  std::string target = "abc";
  target.reserve(40);
  // reserve may give more than the 40 asked for, so the expected sizes are worked out from the
  // real capacity.
  const size_t capacity = target.capacity();
  StringOutputStream out(&target);
  void* data;
  int size;
  REQUIRE(out.Next(&data, &size));
  EXPECT_EQ(static_cast<size_t>(size), capacity - 3);
  EXPECT_EQ(static_cast<char*>(data), target.data() + 3);
  // Next grows the string over all the space it lends, so until a BackUp its size includes bytes
  // nobody has written.
  EXPECT_EQ(target.size(), capacity);
  REQUIRE(out.Next(&data, &size));
  EXPECT_EQ(static_cast<size_t>(size), capacity);
  EXPECT_EQ(target.size(), 2 * capacity);
  std::memcpy(data, "xy", 2);
  // Keeps the two bytes written. ByteCount is then capacity + 2, which counts the three bytes of
  // "abc" that were there before the stream.
  out.BackUp(size - 2);
  EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(capacity + 2));
  EXPECT_EQ(target.substr(0, 3), "abc");
  EXPECT_EQ(target.substr(capacity), "xy");

  // A string with little capacity of its own is grown to at least 16 bytes, and as it began empty
  // the chunk is the whole string.
  std::string empty;
  empty.shrink_to_fit();
  StringOutputStream small(&empty);
  REQUIRE(small.Next(&data, &size));
  EXPECT_GE(empty.size(), 16u);
  EXPECT_EQ(static_cast<size_t>(size), empty.size());
}

// A source of `data` that reads at most `max_read` bytes a call and fails (Read < 0) once
// `fail_at` bytes have been read.
class FakeSource : public CopyingInputStream {
 public:
  // A negative fail_at, the default, means that the source does not fail.
  FakeSource(std::string data, int max_read, int fail_at = -1)
      : data_(std::move(data)), max_read_(max_read), fail_at_(fail_at) {}
  // Returns 0 at the end of the data, when the third bound of the minimum is 0, and counts failed
  // calls too. fail_at is tested only before a read, so one read may run past it.
  int Read(void* buffer, int size) override {
    ++reads_;
    if (fail_at_ >= 0 && position_ >= fail_at_) return -1;
    const int n = std::min({size, max_read_, static_cast<int>(data_.size()) - position_});
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int reads_ = 0;
  int position_ = 0;

 private:
  std::string data_;
  int max_read_;
  int fail_at_;
};

TEST_CASE("CopyingInputStreamAdaptor backs up, skips and ends") {
  FakeSource source("abcdefghijklmnopqrstuvwxyz", 10);
  CopyingInputStreamAdaptor in(&source, 16);
  const void* data;
  int size;
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "abcdefghij");
  // Of the 10 bytes read, 8 go back: ByteCount is 2, the skip of 5 makes it 7, and "hij" is what
  // remains in the buffer.
  in.BackUp(8);
  EXPECT_EQ(in.ByteCount(), 2);
  // Skipping within the backed-up bytes reads nothing.
  EXPECT(in.Skip(5));
  EXPECT_EQ(source.reads_, 1);
  EXPECT_EQ(in.ByteCount(), 7);
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(Chunk(data, size), "hij");
  // A skip past the buffer goes to the source.
  EXPECT(in.Skip(12));
  EXPECT_EQ(in.ByteCount(), 22);
  EXPECT_EQ(Drain(&in), "wxyz");
  EXPECT_EQ(in.ByteCount(), 26);
  EXPECT_FALSE(in.Skip(1));
}

TEST_CASE("CopyingInputStreamAdaptor stays failed after a read error") {
  FakeSource source("abcdefghij", 4, 4);
  CopyingInputStreamAdaptor in(&source);
  const void* data;
  int size;
  REQUIRE(in.Next(&data, &size));
  EXPECT_FALSE(in.Next(&data, &size));
  const int reads = source.reads_;
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_FALSE(in.Skip(1));
  // An unchanged count shows that the adaptor remembers the failure and does not ask the source
  // again.
  EXPECT_EQ(source.reads_, reads);
}

TEST_CASE("CopyingInputStream::Skip reads and discards until the end") {
  FakeSource source(std::string(10000, 'x'), 3000);
  EXPECT_EQ(source.Skip(9000), 9000);
  // Only 1000 bytes remain, and Skip reports the number really skipped rather than an error.
  EXPECT_EQ(source.Skip(5000), 1000);
  EXPECT_EQ(source.position_, 10000);
}

TEST_CASE("IstreamInputStream reads in blocks and stays failed after a read error") {
  std::istringstream text(std::string(100, 'a') + std::string(50, 'b'));
  IstreamInputStream in(&text, 64);
  const void* data;
  int size;
  REQUIRE(in.Next(&data, &size));
  EXPECT_EQ(size, 64);
  EXPECT_EQ(Drain(&in), std::string(36, 'a') + std::string(50, 'b'));
  EXPECT_EQ(in.ByteCount(), 150);

  // The end of file is no error: once there is more to read, reading goes on.
  std::stringstream growing;
  growing << "xy";
  IstreamInputStream ending(&growing);
  EXPECT_EQ(Drain(&ending), "xy");
  // Drain ran into the end of file, which left the state bits set; without clear the write of "z"
  // would fail.
  growing.clear();
  growing << "z";
  EXPECT_EQ(Drain(&ending), "z");

  // A failed read without the end of file is.
  std::stringstream broken("xy");
  broken.setstate(std::ios::failbit);
  IstreamInputStream failing(&broken);
  EXPECT_FALSE(failing.Next(&data, &size));
  // The istream could be read again now, so the second failure comes from the stream's own memory
  // of the first.
  broken.clear();
  EXPECT_FALSE(failing.Next(&data, &size));
}

TEST_CASE("Misused streams end the process with their check text") {
  static const char kData[] = "0123456789";
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"array BackUp twice",
       [] {
         ArrayInputStream in(kData, 10, 4);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(1);
         in.BackUp(1);
       },
       "Check failed: last_returned_size_ > 0 (0 vs. 0) BackUp() can only be called after a "
       "successful Next()."},
      {"array BackUp negative",
       [] {
         ArrayInputStream in(kData, 10, 4);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(-1);
       },
       "Check failed: count >= 0 (-1 vs. 0)"},
      {"array BackUp beyond the chunk",
       [] {
         ArrayInputStream in(kData, 10, 4);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(5);
       },
       "Check failed: count <= last_returned_size_ (5 vs. 4)"},
      {"array Skip negative", [] { ArrayInputStream(kData, 10).Skip(-2); },
       "Check failed: count >= 0 (-2 vs. 0)"},
      {"string null target", [] { StringOutputStream out(nullptr); },
       "Check failed: target_ != NULL"},
      {"string BackUp beyond the string",
       [] {
         std::string s;
         StringOutputStream out(&s);
         void* data;
         int size;
         out.Next(&data, &size);
         // The bound is the whole string, not the last chunk; the string began empty, so here the
         // two are equal and one byte more breaks it.
         out.BackUp(size + 1);
       },
       "Check failed: static_cast<size_t>(count) <= target_->size()"},
      {"string BackUp negative",
       [] {
         std::string s;
         StringOutputStream(&s).BackUp(-1);
       },
       "Check failed: count >= 0 (-1 vs. 0)"},
      {"adaptor BackUp before Next",
       [] {
         FakeSource source("abc", 3);
         // Even a count of 0 is refused before the first Next, when there is no buffer yet.
         CopyingInputStreamAdaptor(&source).BackUp(0);
       },
       "Check failed: backup_bytes_ == 0 && buffer_.get() != NULL  BackUp() can only be called "
       "after Next()."},
      {"adaptor BackUp twice",
       [] {
         FakeSource source("abc", 3);
         CopyingInputStreamAdaptor in(&source);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(1);
         in.BackUp(1);
       },
       "BackUp() can only be called after Next()."},
      {"adaptor BackUp beyond the chunk",
       [] {
         FakeSource source("abc", 3);
         CopyingInputStreamAdaptor in(&source);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(4);
       },
       "Check failed: count <= buffer_used_ (4 vs. 3)  Can't back up over more bytes than were "
       "returned by the last call to Next()."},
      {"adaptor BackUp negative",
       [] {
         FakeSource source("abc", 3);
         CopyingInputStreamAdaptor in(&source);
         const void* data;
         int size;
         in.Next(&data, &size);
         in.BackUp(-1);
       },
       "Check failed: count >= 0 (-1 vs. 0)  Parameter to BackUp() can't be negative."},
      {"aliased write to a stream without aliasing",
       [] {
         std::string s;
         StringOutputStream out(&s);
         static_cast<ZeroCopyOutputStream&>(out).WriteAliasedRaw("x", 1);
       },
       "This ZeroCopyOutputStream doesn't support aliasing. Reaching here usually means a "
       "ZeroCopyOutputStream implementation bug."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.expected), std::string::npos);
    // Shows what the child really printed when the expected text is not in it.
    if (r.output.find(c.expected) == std::string::npos) MESSAGE(r.output);
  }
}

}  // namespace
}  // namespace io
}  // namespace msg
