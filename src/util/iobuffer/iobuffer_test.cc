/*
 * Checks the line feed skipping of IOBuffer and the state that Clear leaves. The cases set the
 * pending flag, append through one of the two appends that snarf, and compare the read offset, the
 * consumed count, the flag and the unread bytes. The last test fills the buffer and its side
 * state, clears it, and appends again to show that the read position still works.
 */
#include "util/iobuffer/iobuffer.h"

#include <string>
#include <string_view>

#include "testing/test.h"

namespace {

// Walks with a position of its own, started at the read offset, so collecting the text does not
// move the buffer's read position.
std::string Unread(IOBuffer& buffer) {
  std::string text;
  DataPositionBase position(&buffer);
  position.Skip(static_cast<size_t>(buffer.read_position()->offset()));
  for (std::string_view span = position.Peek(); !span.empty(); span = position.Peek()) {
    text.append(span);
    position.Skip(span.size());
  }
  return text;
}

TEST_CASE("A pending line feed is skipped when the data that arrives begins with one") {
  struct Case {
    const char* name;
    bool pending;
    bool as_string;  // AppendStringDestructive rather than AppendRawBlock
    std::string data;
    int64_t offset;
    bool still_pending;
    std::string unread;
  };
  // Each row gives the flag, the append to use and the data, then the expected offset, flag and
  // unread text. For "\n\nx" one line feed goes, so the offset is 1 and "\nx" remains.
  const Case cases[] = {
      {"raw block starting with a line feed", true, false, "\nabc", 1, false, "abc"},
      {"string starting with a line feed", true, true, "\nabc", 1, false, "abc"},
      {"long raw block starting with a line feed", true, false, "\n" + std::string(100, 'r'), 1,
       false, std::string(100, 'r')},
      {"only the first line feed", true, false, "\n\nx", 1, false, "\nx"},
      {"other data only clears the flag", true, true, "abc\n", 0, false, "abc\n"},
      {"nothing pending", false, false, "\nabc", 0, false, "\nabc"},
      {"no data yet: the flag stays", true, true, "", 0, true, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    IOBuffer buffer(64, 16, 0);
    buffer.set_pending_line_feed(c.pending);
    if (c.as_string) {
      std::string text = c.data;
      buffer.AppendStringDestructive(&text);
      EXPECT(text.empty());
    } else {
      buffer.AppendRawBlock(c.data.data(), c.data.size());
    }
    EXPECT_EQ(buffer.read_position()->offset(), c.offset);
    // The count starts at 0 and grows only with a skipped line feed, so here it equals the read
    // offset.
    EXPECT_EQ(buffer.consumed(), c.offset);
    EXPECT_EQ(buffer.pending_line_feed(), c.still_pending);
    EXPECT_EQ(Unread(buffer), c.unread);
  }
}

TEST_CASE("A line feed still pending is skipped when the first data arrives later") {
  IOBuffer buffer(64, 16, 0);
  buffer.set_pending_line_feed(true);
  // Appending an empty string gives SnarfLineFeed nothing to peek at, so the flag must survive
  // until "\nnext" comes.
  std::string empty;
  buffer.AppendStringDestructive(&empty);
  EXPECT(buffer.pending_line_feed());
  std::string text = "\nnext";
  buffer.AppendStringDestructive(&text);
  EXPECT_FALSE(buffer.pending_line_feed());
  EXPECT_EQ(buffer.read_position()->offset(), 1);
  EXPECT_EQ(Unread(buffer), "next");
}

TEST_CASE("An IOBuffer starts with its read position at 0 and clears back to that state") {
  IOBuffer buffer(64, 16, 0);
  EXPECT_EQ(buffer.aux_int(), -1);
  EXPECT_EQ(buffer.second_position(), nullptr);
  EXPECT_EQ(buffer.read_position()->buffer(), &buffer);
  EXPECT_EQ(buffer.read_position()->offset(), 0);

  // A string longer than the small-string storage, appended without a copy of its characters.
  std::string text(300, 's');
  // Taken before the move: 300 characters live on the heap, so finding the same address in the
  // buffer proves that the storage was handed over.
  const char* characters = text.data();
  buffer.AppendStringDestructive(&text);
  EXPECT(text.empty());
  EXPECT_EQ(buffer.read_position()->Peek().data(), characters);
  buffer.read_position()->Skip(10);
  buffer.set_second_position(new TrackingDataPosition(&buffer));
  buffer.set_consumed(7);
  buffer.set_pending_line_feed(true);

  struct Case {
    size_t reserved;
    bool storage_kept;
  };
  // The limit for keeping storage is 512 bytes: a capacity of 512 is not above it and is kept,
  // while 4096 is and gets released.
  const Case cases[] = {{512, true}, {4096, false}};
  for (const Case& c : cases) {
    CAPTURE(c.reserved);
    buffer.mutable_aux_string()->reserve(c.reserved);
    buffer.mutable_aux_string()->assign("data");
    const size_t capacity = buffer.mutable_aux_string()->capacity();
    buffer.Clear();
    EXPECT(buffer.mutable_aux_string()->empty());
    EXPECT_EQ(buffer.mutable_aux_string()->capacity() == capacity, c.storage_kept);
    EXPECT_EQ(buffer.second_position(), nullptr);
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_EQ(buffer.consumed(), 0);
    EXPECT_FALSE(buffer.pending_line_feed());
    EXPECT_EQ(buffer.read_position()->offset(), 0);
    EXPECT_EQ(buffer.read_position()->buffer(), &buffer);
    buffer.Append("again", 5);
    EXPECT_EQ(buffer.read_position()->Peek(), "again");
  }
}

}  // namespace
