/*
 * Drives the in-memory file over both backings: a caller's string, an owned string and a fixed
 * four-byte array. Steps within a case build on the bytes and position left by earlier ones, so
 * their order matters. Results are checked through the calls and, where the test still holds the
 * memory, directly in the bytes underneath.
 */
#include "file/memfile/mutable_str_file.h"

#include <memory>
#include <string>

#include "file/base/test_tree_factory.h"
#include "testing/test.h"

namespace {

// Drops the status, so a failed or short read shows up as a shorter string in the caller's
// comparison.
std::string ReadAt(File* f, int64_t offset, int64_t n) {
  core::Cord out;
  (void)f->PRead(offset, &out, n, file::Defaults());
  return std::string(out);
}

TEST_CASE("MutableStringFile appends, seeks, reads and keeps the position inside the string") {
  file_testing::AllowFileCallsBeforeInit();
  std::string s = "abc";
  File* f = MutableStringFile("s", &s, DO_NOT_TAKE_OWNERSHIP);
  // Starts at a value other than the expected 2, so the check below proves that the call stored
  // its count.
  int64_t written = -2;
  REQUIRE(f->Write(core::Cord("de"), &written, file::Defaults()).ok());
  EXPECT_EQ(written, 2);
  EXPECT_EQ(s, "abcde");
  int64_t pos = -1;
  REQUIRE(f->Tell(&pos, file::Defaults()).ok());
  EXPECT_EQ(pos, 5);
  REQUIRE(f->Seek(0, file::Defaults()).ok());
  core::Cord got;
  REQUIRE(f->Read(&got, 2, file::Defaults()).ok());
  EXPECT_EQ(std::string(got), "ab");

  // Seeks: below 0, past the end, to the end.
  core::Status status = f->Seek(-1, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Seek position must be non-negative");
  status = f->Seek(6, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(), "Attempt to seek past eof");
  REQUIRE(f->Seek(5, file::Defaults()).ok());
  EXPECT(f->eof());

  // Byte forms: no gap past the end, an append at the end, short reads at the end.
  EXPECT_EQ(f->PWrite(6, "x", 1), -1);
  // Offset 5 is the exact end of "abcde", so this positioned write grows the string; 6 would have
  // left a gap.
  EXPECT_EQ(f->PWrite(5, "f", 1), 1);
  EXPECT_EQ(s, "abcdef");
  char buf[8];
  EXPECT_EQ(f->PRead(4, buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(f->PRead(6, buf, 8), 0);
  EXPECT_EQ(f->PRead(7, buf, 1), -1);

  // The string shortened from outside: the next write appends at its new end.
  s = "xy";
  // The position is still 5 from the last Seek, as positioned calls do not move it. Write lowers
  // it to 2, so "z" lands right after "xy".
  EXPECT_EQ(f->Write("z", 1), 1);
  EXPECT_EQ(s, "xyz");

  // Truncation only shortens and pulls the position in.
  s = "abcde";
  REQUIRE(f->Seek(5, file::Defaults()).ok());
  REQUIRE(f->Truncate(2, file::Defaults()).ok());
  EXPECT_EQ(s, "ab");
  REQUIRE(f->Tell(&pos, file::Defaults()).ok());
  EXPECT_EQ(pos, 2);
  status = f->Truncate(6, file::Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(), "Cannot truncate beyond file contents");
  // The bool form folds the error status into false.
  EXPECT_FALSE(f->Truncate(-1));

  s = "abcde";
  tech::file::StatProto stat;
  // The string was assigned behind the file's back, and the length of 5 shows that Stat measures
  // it afresh.
  REQUIRE(f->Stat(&stat, file::Defaults()).ok());
  EXPECT_EQ(stat.length(), 5);
  EXPECT_EQ(stat.mode(), 0666u);
  EXPECT_EQ(stat.version(), "0");
  EXPECT_EQ(stat.file_type(), tech::file::FILE);
  EXPECT(stat.has_mtime_nsecs());
  FileStat old_stat;
  REQUIRE(f->Stat(&old_stat, file::Defaults()).ok());
  EXPECT_EQ(old_stat.length, 5);
  EXPECT_EQ(f->Size(), 5);

  EXPECT(f->TryMMap(0, 1) == nullptr);
  // Close deletes f, so nothing may use it from here on.
  REQUIRE(f->Close(file::Defaults()).ok());
  EXPECT_EQ(s, "abcde");  // the caller's string outlives the file
}

TEST_CASE("MutableStringFile with ownership deletes the string when closed") {
  file_testing::AllowFileCallsBeforeInit();
  auto* s = new std::string("gone");
  File* f = MutableStringFile("s", s, TAKE_OWNERSHIP);
  EXPECT_EQ(f->Write("!", 1), 1);
  // Must come before Close, which frees both the file and the string.
  EXPECT_EQ(ReadAt(f, 0, 5), "gone!");
  REQUIRE(f->Close(file::Defaults()).ok());  // the sanitizer build reports a leak otherwise
}

TEST_CASE("A buffer-backed MutableStrFile writes up to its fixed size and maps its bytes") {
  file_testing::AllowFileCallsBeforeInit();
  // Shared by both rows: the second starts from "abXY", but its first write covers all four bytes,
  // so the expectations hold for both.
  char bytes[4] = {'.', '.', '.', '.'};
  const struct {
    bool allow_partial;
    core::StatusCode code;
  } cases[] = {{false, core::StatusCode::kOutOfRange}, {true, core::StatusCode::kOk}};
  for (const auto& c : cases) {
    CAPTURE(c.allow_partial);
    // Lives on the stack, so it is left to its destructor and never closed, because Close would
    // delete it.
    MutableStrFile f("b", bytes, 4, DO_NOT_TAKE_OWNERSHIP, /*mmap_allowed=*/true);
    file::Options options;
    options.mutable_write()->set_allow_partial_writes(c.allow_partial);
    int64_t written = 0;
    core::Status status = f.PWrite(0, core::Cord("abcdef"), &written, options);
    EXPECT_EQ(status.code(), c.code);
    if (!status.ok()) EXPECT_EQ(status.message(), "File size exceeded");
    EXPECT_EQ(written, 4);
    EXPECT_EQ(std::string(bytes, 4), "abcd");
    // Only two bytes fit from offset 2, so "Z" is dropped.
    EXPECT_EQ(f.PWrite(2, "XYZ", 3), 2);
    EXPECT_EQ(std::string(bytes, 4), "abXY");
    status = f.Truncate(1, file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "Not supported for char[] implementation");
    std::unique_ptr<strings::MemBlock> block(f.TryMMap(1, 3));
    REQUIRE(block != nullptr);
    EXPECT_EQ(std::string(block->data(), block->length()), "bXY");
    // 2 + 3 is 5, past the 4 bytes, so the whole request is refused.
    EXPECT(f.TryMMap(2, 3) == nullptr);
    EXPECT_EQ(ReadAt(&f, 3, 1), "Y");
  }
}

}  // namespace
