/*
 * Exercises the byte and Cord calls of File, its GetMemBlock and bounds validators, and
 * StatusFile, mostly against a StringFile backed by a std::string. The bounds case is table-driven
 * and touches no file object, while the others first call AllowFileCallsBeforeInit and then work
 * on files whose position and contents carry over from statement to statement, so their order
 * matters. Two subclasses steer the code under test: one counts mapping attempts, the other fails
 * in fixed ways so that the StatusFile case can tell where a recorded error came from.
 */
#include "file/base/file.h"

#include <string>

#include "file/base/error_space.h"
#include "file/base/test_tree_factory.h"
#include "file/base/wrapped_file.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace {

using file_testing::StringFile;

TEST_CASE("Positioned-read bounds: codes, texts and the bytes to read") {
  file::Options partial;
  partial.mutable_read()->set_allow_partial_reads(true);
  const struct {
    int64_t offset, length, size;
    bool partial;
    core::StatusCode code;
    int64_t to_read;
    const char* text;
  } rows[] = {
      {95, 10, 100, false, core::StatusCode::kOutOfRange, 5,
       "10 bytes requested at position 95 but file size is only 100 bytes; 5 bytes have been "
       "read."},
      {95, 10, 100, true, core::StatusCode::kOk, 5, ""},
      {-3, 0, 100, false, core::StatusCode::kOk, 0, ""},
      {100, 1, 100, false, core::StatusCode::kOutOfRange, 0,
       "Position from which to read 100 is greater than size 100"},
      {0, -1, 100, false, core::StatusCode::kInvalidArgument, 0,
       "Number of bytes to be read must be nonnegative but was -1"},
      {-1, 1, 100, false, core::StatusCode::kInvalidArgument, 0,
       "Position from which to read must be nonnegative but was -1"},
      {10, 90, 100, false, core::StatusCode::kOk, 90, ""},
  };
  // In the first two rows 95 + 10 passes the end at 100, so 100 - 95 = 5 bytes remain in both;
  // allowing partial reads changes only the code and the text. A length of 0 is accepted even at
  // position -3, and 10 + 90 = 100 still fits whole.
  for (const auto& row : rows) {
    CAPTURE(row.offset);
    CAPTURE(row.length);
    // No row expects -7, so the check below also proves that the validator sets the count itself,
    // on failure as well as on success.
    int64_t to_read = -7;
    core::Status status = File::ValidatePReadBounds(row.offset, row.length, row.size, &to_read,
                                                    row.partial ? partial : file::Defaults());
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
    EXPECT_EQ(to_read, row.to_read);
  }
  const struct {
    int64_t offset, size;
    const char* data;
    core::StatusCode code;
    // Stays -1 in the row that passes the checks with data still to be written; empty data needs
    // no write and gives 0.
    int64_t written;
    const char* text;
  } write_rows[] = {
      {-5, 10, "", core::StatusCode::kOk, 0, ""},
      {10, 10, "x", core::StatusCode::kOk, -1, ""},
      {11, 10, "x", core::StatusCode::kOutOfRange, -1, "Write position must be <= size (10) but was 11"},
      {-1, 10, "x", core::StatusCode::kInvalidArgument, -1, "Write position must be >= 0 but was -1"},
  };
  // Position 10 in a file of 10 bytes is an append and passes, while 11 would leave a gap and is
  // refused. The row at -5 shows that empty data is accepted whatever the position.
  for (const auto& row : write_rows) {
    CAPTURE(row.offset);
    int64_t written = 99;
    core::Status status = File::ValidatePWriteBounds(row.offset, row.size, core::Cord(row.data),
                                                     &written, file::Defaults());
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
    EXPECT_EQ(written, row.written);
  }
}

TEST_CASE("Byte forms over the Cord core: counts, end of file and failures") {
  file_testing::AllowFileCallsBeforeInit();
  std::string data = "0123456789";
  auto* f = new StringFile("/memfile/s", &data);
  char buffer[16] = {};
  EXPECT_EQ(f->Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(f->Read(buffer, 16), 6);  // cut short by the end: OUT_OF_RANGE counts as success
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(f->Read(buffer, 16), 0);  // at the end
  // Position 8 of 10 leaves 2 bytes. Positioned calls do not move the sequential position, which
  // the Write further down relies on.
  EXPECT_EQ(f->PRead(8, buffer, 5), 2);
  EXPECT_EQ(f->PRead(10, buffer, 5), 0);
  EXPECT_EQ(f->PRead(-1, buffer, 5), -1);
  EXPECT_EQ(f->PWrite(10, "ab", 2), 2);
  // The write before grew the data to 12 bytes, so 10 was exactly the end then, but 13 lies past
  // the end now.
  EXPECT_EQ(f->PWrite(13, "ab", 2), -1);
  EXPECT_EQ(f->Write("cd", 2), 2);  // at position 10
  // The sequential Write replaced the "ab" that PWrite had put at 10, so the length stays 12.
  EXPECT_EQ(data, "0123456789cd");
  file::Operation op;
  EXPECT_EQ(f->PReadWithOp(-1, buffer, 1, &op), -1);
  // Through the operation the failed read shows as kUnknown, not as the kInvalidArgument that the
  // bounds table expects for position -1.
  EXPECT_EQ(op.status().code(), core::StatusCode::kUnknown);
  EXPECT_EQ(f->PReadWithOp(0, buffer, 1, &op), 1);
  EXPECT(op.status().ok());
  // Plants an old error, so that the check after the truncation shows success overwriting it.
  op.set_status(core::InternalError("earlier"));
  REQUIRE(f->TruncateWithOp(3, &op));
  EXPECT(op.status().ok());
  EXPECT_EQ(data, "012");
  EXPECT(f->Close(file::Defaults()).ok());
}

// A string file that counts the mappings it is asked for.
class MappingFile : public StringFile {
 public:
  using StringFile::StringFile;
  // Answers null so that GetMemBlock has to fall back to reading, which lets the test check the
  // bytes and the count without a real mapping.
  strings::MemBlock* TryMMap(int64_t, int64_t) override {
    ++mmap_calls;
    return nullptr;
  }
  int mmap_calls = 0;
};

TEST_CASE("GetMemBlock maps from 32768 bytes up, reads otherwise, and refuses short files") {
  file_testing::AllowFileCallsBeforeInit();
  std::string data(40000, '\0');
  // Since 13 is odd, the byte values repeat only every 256 positions, so a block taken from a
  // slightly wrong offset would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  MappingFile f("/memfile/m", &data);
  // The sizes sit on either side of the threshold: 32767 must not try a mapping, 32768 must try
  // once. Both end inside the data, as 7 + 32768 = 32775 of 40000.
  for (int64_t size : {32767, 32768}) {
    CAPTURE(size);
    f.mmap_calls = 0;
    strings::MemBlock* block = f.GetMemBlock(7, size, 0);
    REQUIRE(block != nullptr);
    EXPECT_EQ(f.mmap_calls, size >= 32768 ? 1 : 0);
    EXPECT_EQ(std::string(block->data(), block->length()), data.substr(7, size));
    delete block;
  }
  testing::LogRecords records({"file.cc"});
  // From 39990 only 10 of the 20 bytes exist, so each call answers null. The 150 failures must
  // leave just two log lines.
  for (int i = 0; i < 150; ++i) EXPECT(f.GetMemBlock(39990, 20, 0) == nullptr);
  std::vector<std::string> expected(2, "E Tried to read 20 bytes at offset 39990. Read only 10.");
  EXPECT(records.Take() == expected);
}

// A string file whose writes fail as told, and which reports a fixed error of its own.
class RefusingFile : public StringFile {
 public:
  using StringFile::StringFile;
  core::Status Write(const core::Cord&, int64_t* bytes_written, const file::Options&) override {
    if (bytes_written != nullptr) *bytes_written = -1;
    return core::NotFoundError("gone");
  }
  int64_t Write(const void*, size_t) override { return -1; }
  // Fails without saying why in the operation.
  int64_t ReadWithOp(void*, size_t, file::Operation*) override { return -1; }
  // Differs from the kNotFound of the Cord Write above, so a test can see which of the two sources
  // an error was taken from.
  int GetCurrentErrorCode() override { return file::PERMISSION_DENIED; }
  std::string GetCurrentErrorMessage() override { return "refused"; }
  core::Status Close(const file::Options&) override {
    // The file frees itself, so its pointer must not be used after Close.
    delete this;
    return core::InternalError("closing");
  }
};

TEST_CASE("StatusFile keeps the latest failure in both spaces until ClearError") {
  file_testing::AllowFileCallsBeforeInit();
  std::string data = "abc";
  auto* inner = new RefusingFile("/x", &data);
  auto* status_file = new StatusFile(inner, 0);
  EXPECT_EQ(status_file->filename(), "/x");
  core::Cord cord("q");
  // The Cord form returns a status, and that is what gets recorded, not the PERMISSION_DENIED that
  // the inner file reports about itself.
  EXPECT_EQ(status_file->Write(cord, nullptr, file::Defaults()).code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status_file->GetCurrentErrorCode(), file::NOT_FOUND);
  EXPECT_EQ(status_file->canonical_status().code(), core::StatusCode::kNotFound);
  EXPECT_EQ(status_file->canonical_status().message(), "gone");
  // A success leaves the failure in place.
  core::Cord got;
  // RefusingFile does not override this Read, so it succeeds and takes 2 of the 3 bytes in "abc".
  EXPECT(status_file->Read(&got, 2, file::Defaults()).ok());
  EXPECT_EQ(status_file->GetCurrentErrorMessage(), "gone");
  // A byte form asks the inner file for its error.
  EXPECT_EQ(status_file->Write("z", 1), -1);
  EXPECT_EQ(status_file->GetCurrentErrorCode(), file::PERMISSION_DENIED);
  EXPECT_EQ(status_file->GetCurrentErrorMessage(), "refused");
  // An operation form without a status in the operation records UNKNOWN with no message.
  file::Operation op;
  char byte;
  EXPECT_EQ(status_file->ReadWithOp(&byte, 1, &op), -1);
  EXPECT(op.status().ok());
  EXPECT_EQ(status_file->canonical_status().code(), core::StatusCode::kUnknown);
  EXPECT_EQ(status_file->canonical_status().message(), "");
  status_file->ClearError();
  EXPECT(status_file->canonical_status().ok());
  EXPECT_EQ(status_file->GetCurrentErrorMessage(), "");
  // Ownership 0: the inner file stays open and usable.
  EXPECT(status_file->Close(file::Defaults()).ok());
  // One byte of "abc" is left after the two read earlier, so asking for 1 ends with OK.
  EXPECT_EQ(inner->Read(&got, 1, file::Defaults()).code(), core::StatusCode::kOk);
  // Ownership 1: Close answers the inner file's close.
  EXPECT_EQ((new StatusFile(inner, 1))->Close(file::Defaults()).code(), core::StatusCode::kInternal);
}

}  // namespace
