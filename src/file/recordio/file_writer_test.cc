/*
 * Exercises FileWriter over files held in memory, comparing the bytes that land there, the return
 * codes and the log lines. A budget of 0 gives the synchronous path; a positive one over a
 * FakeAsyncFile gives the piped path, where the fake's mode decides when a write completes. The
 * writer owns the file it is given, so a test may use its raw file pointer only until the writer
 * closes it. The last case drives a full file and a failing close through a whole RecordWriter.
 */
#include "file/recordio/file_writer.h"

#include <memory>
#include <string>
#include <vector>

#include "file/base/fake_async_file.h"
#include "file/base/test_tree_factory.h"
#include "file/memfile/mutable_str_file.h"
#include "file/recordio/record_testing.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace {

using recordio::RecordIO;
using recordio::RecordWriter;
using FileWriter = recordio::RecordWriter::FileWriter;
using file_testing::FakeAsyncFile;
using Mode = FakeAsyncFile::Mode;

// Counts the calls that tell a busy writer to try again.
class Retry : public AsyncIO {
 public:
  // Does not delete itself, so one object on the stack can be passed to several calls and count
  // for them all.
  void Finish(int, int64_t) override { ++calls; }
  std::atomic<int> calls{0};
};

// A string file whose Close fails.
class FailingCloseFile : public MutableStrFile {
 public:
  // The string stays with the test, which can still read it after the writer has destroyed the
  // file.
  explicit FailingCloseFile(std::string* s) : MutableStrFile("failing", s, DO_NOT_TAKE_OWNERSHIP) {}
  // Frees the file even though it reports an error, so the pointer must not be used or closed
  // again after the failure.
  core::Status Close(const file::Options&) override {
    delete this;
    return core::InternalError("disk gone");
  }
};

// The first line of each log record (a status adds its source locations below).
std::vector<std::string> FirstLines(std::vector<std::string> lines) {
  // Without a newline find gives npos, and substr then keeps the whole line.
  for (std::string& line : lines) line = line.substr(0, line.find('\n'));
  return lines;
}

// Passes the buffer form of AppendData: no header, only offsets. The zero record_alloc leaves the
// memory with the caller, so temporaries work even for writes that complete later, because an
// asynchronous IO copies what it does not own.
int AppendFrames(FileWriter* w, const std::string& record, const std::vector<int>& offsets,
                 bool wait = true, AsyncIO* done = nullptr) {
  return w->AppendData(nullptr, 0, record.data(), static_cast<int>(record.size()), 0, &offsets,
                       wait, done, RecordIO::kSingle);
}

TEST_CASE("FileWriter: a failed synchronous write returns 0 and the next one starts again there") {
  file_testing::AllowFileCallsBeforeInit();
  char bytes[30];
  std::memset(bytes, '.', sizeof bytes);
  auto* file = new MutableStrFile("fixed", bytes, sizeof bytes, DO_NOT_TAKE_OWNERSHIP, false);
  testing::LogRecords logs({"file_writer.cc"});
  {
    FileWriter w(file, 0, RecordWriter::SINGLE_WRITER, nullptr);
    EXPECT_FALSE(w.has_pipe());
    const char header[RecordIO::kHeaderSize] = {'H', 'H', 'H', 'H', 'H', 'H',
                                                'H', 'H', 'H', 'H', 'H', 'H'};
    const std::string ten(10, 'r');
    // This takes 12 + 10 = 22 of the 30 bytes, leaving 8, which is too few for the next 12-byte
    // header.
    EXPECT_EQ(w.AppendData(header, 12, ten.data(), 10, 0, nullptr, true, nullptr,
                           RecordIO::kSingle),
              RecordWriter::DONE);
    // Does not fit: the header is cut short by the end of the buffer.
    EXPECT_EQ(w.AppendData(header, 12, ten.data(), 10, 0, nullptr, true, nullptr,
                           RecordIO::kSingle),
              RecordWriter::FAILURE);
    // Take also has to empty the collected records, since the check at the end of this case
    // expects the close failure alone.
    const std::vector<std::string> lines = logs.Take();
    REQUIRE_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\n')),
              "W Write error: OUT_OF_RANGE: File size exceeded");
    EXPECT_EQ(lines[0].substr(lines[0].rfind('\n')), "\n in file fixed");
    // Someone moves the file's position; the next write goes to the writer's position anyway.
    REQUIRE(file->Seek(0, file::Defaults()).ok());
    // Eight bytes from position 22 fill the buffer exactly and overwrite whatever the failed
    // header left there.
    EXPECT_EQ(AppendFrames(&w, "abcdefgh", {0}), RecordWriter::DONE);
    EXPECT_EQ(std::string(bytes, sizeof bytes),
              "HHHHHHHHHHHHrrrrrrrrrrabcdefgh");
    EXPECT(w.Flush().ok());
  }
  // The destructor closes the file.
  std::string s;
  { FileWriter w(new FailingCloseFile(&s), 0, RecordWriter::SINGLE_WRITER, nullptr); }
  EXPECT_EQ(FirstLines(logs.Take()),
            std::vector<std::string>{"E Failed to close failing: INTERNAL: disk gone"});
}

// The deferred mode holds each write until CompleteNext, so the test decides exactly how many
// bytes are in flight at every step.
TEST_CASE("FileWriter in asynchronous mode: busy past the budget, told once when room frees") {
  file_testing::AllowFileCallsBeforeInit();
  std::string s;
  auto* file = new FakeAsyncFile("async", &s, Mode::kDeferred);
  FileWriter w(file, 100, RecordWriter::SINGLE_WRITER, nullptr);
  REQUIRE(w.has_pipe());
  const std::string forty(40, 'a'), thirty(30, 'b');
  Retry retry;
  EXPECT_EQ(AppendFrames(&w, forty, {0}, false, &retry), RecordWriter::DONE);
  EXPECT_EQ(AppendFrames(&w, forty, {0}, false, &retry), RecordWriter::DONE);
  // 40 + 40 = 80 bytes are in flight, and 30 more would make 110, over the budget of 100. With
  // wait false the call returns BUSY and registers retry instead of blocking.
  EXPECT_EQ(AppendFrames(&w, thirty, {0}, false, &retry), RecordWriter::BUSY);
  EXPECT_EQ(AppendFrames(&w, thirty, {0}, false, &retry), RecordWriter::BUSY);
  EXPECT_EQ(retry.calls, 0);
  REQUIRE(file->CompleteNext());
  EXPECT_EQ(retry.calls, 1);  // registered twice, told once
  // One completion left 40 bytes in flight, so 40 + 30 = 70 fits.
  EXPECT_EQ(AppendFrames(&w, thirty, {0}, false, &retry), RecordWriter::DONE);
  while (file->CompleteNext()) {
  }
  // The later completions find nobody waiting, because being told removed the registration.
  EXPECT_EQ(retry.calls, 1);
  EXPECT_EQ(s, forty + forty + thirty);

  // A failed write: the next asynchronous write is refused without writing, Flush reports the
  // failure once.
  file->FailNextWrites(1);
  // DONE means only that the write was issued; its failure shows up when it completes.
  EXPECT_EQ(AppendFrames(&w, "lost", {0}), RecordWriter::DONE);
  REQUIRE(file->CompleteNext());
  // The refusal itself uses up the remembered error, which is why the next append is accepted
  // again.
  EXPECT_EQ(AppendFrames(&w, "refused", {0}), RecordWriter::FAILURE);
  EXPECT_EQ(file->deferred(), 0);
  file->FailNextWrites(1);
  EXPECT_EQ(AppendFrames(&w, "lost too", {0}), RecordWriter::DONE);
  // The write already queued still needs CompleteNext; the new mode lets "kept" below reach the
  // string without it.
  file->set_mode(Mode::kInline);
  REQUIRE(file->CompleteNext());
  core::Status flushed = w.Flush();
  EXPECT_EQ(flushed.code(), core::StatusCode::kUnknown);
  EXPECT_EQ(flushed.message(), "async: Lost status from preceding AIO");
  EXPECT(w.Flush().ok());
  EXPECT_EQ(AppendFrames(&w, "kept", {0}), RecordWriter::DONE);
  // Neither failed write moved the position, so "kept" follows directly after the first 110 bytes.
  EXPECT_EQ(s, forty + forty + thirty + "kept");
  REQUIRE(w.Close(file::Defaults()).ok());
}

TEST_CASE("FileWriter writes a frame larger than its asynchronous budget synchronously") {
  file_testing::AllowFileCallsBeforeInit();
  std::string s;
  auto* file = new FakeAsyncFile("async", &s, Mode::kThread);
  FileWriter w(file, 64, RecordWriter::SINGLE_WRITER, nullptr);
  std::string expected;
  // The sizes run from 10 to 29 bytes, 390 in all. Each fits the budget of 64 but together they do
  // not, so with wait true AppendData may have to block until earlier writes complete.
  for (int i = 0; i < 20; ++i) {
    const std::string small(static_cast<size_t>(10 + i), static_cast<char>('a' + i));
    EXPECT_EQ(AppendFrames(&w, small, {0}), RecordWriter::DONE);
    expected += small;
  }
  const std::string big(200, 'Z');
  const char header[RecordIO::kHeaderSize] = {};
  // Header and record make 212 bytes, which could never fit into 64, so waiting for room would not
  // end.
  EXPECT_EQ(w.AppendData(header, 12, big.data(), 200, 0, nullptr, true, nullptr,
                         RecordIO::kSingle),
            RecordWriter::DONE);
  expected += std::string(12, '\0') + big;
  EXPECT_EQ(file->started(), 20);  // the large one did not go through the pipe
  // This must land at 390 + 212 = 602, which shows that the direct write advanced the position
  // used by the piped ones.
  EXPECT_EQ(AppendFrames(&w, "after", {0}), RecordWriter::DONE);
  expected += "after";
  REQUIRE(w.Close(file::Defaults()).ok());
  EXPECT_EQ(s, expected);
}

TEST_CASE("FileWriter past its size limit rewrites the frames that start past it in a new file") {
  file_testing::AllowFileCallsBeforeInit();
  std::string record;
  for (char c : {'x', 'y', 'z'}) record += std::string(100, c);
  // Both modes must give the same files and the same log lines.
  for (bool async : {false, true}) {
    CAPTURE(async);
    std::string first(900, '.'), second;
    File* old_file = async ? static_cast<File*>(new FakeAsyncFile("old", &first, Mode::kInline))
                           : MutableStringFile("old", &first, DO_NOT_TAKE_OWNERSHIP);
    testing::LogRecords logs({"file_writer.cc"});
    // The budget of 1000 is well above the 300 bytes written, so the asynchronous round does go
    // through the pipe.
    FileWriter w(old_file, async ? 1000 : 0, RecordWriter::SINGLE_WRITER, nullptr);
    REQUIRE_EQ(w.has_pipe(), async);
    int opened = 0;
    w.SetFileSizeLimit(1000, [&]() -> File* {
      ++opened;
      return async ? static_cast<File*>(new FakeAsyncFile("new", &second, Mode::kInline))
                   : MutableStringFile("new", &second, DO_NOT_TAKE_OWNERSHIP);
    });
    // The write starts at 900, behind the existing bytes, so its frames begin at 900, 1000 and
    // 1100. A frame starting exactly at the limit counts as past it.
    EXPECT_EQ(AppendFrames(&w, record, {0, 100, 200}), RecordWriter::DONE);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(w.GetFileName(), "new");
    // The frame at 900 stays in the old file; those at 1000 and 1100 are written again.
    EXPECT_EQ(first, std::string(900, '.') + record);
    // The old file is not truncated, so the y and z frames now exist in both files.
    EXPECT_EQ(second, record.substr(100));
    EXPECT_EQ(logs.Take(), (std::vector<std::string>{
                               "I Exceeded length limit for old: 900 + 300 > 1000",
                               "I Opened new file: new",
                               "I Rewriting 2 out of 3; new length: 200"}));
    // A frame that begins below the limit of the new file stays there whole.
    EXPECT_EQ(AppendFrames(&w, "tail", {0}), RecordWriter::DONE);
    // The new file holds 200 + 4 = 204 bytes, below the limit of 1000, so no further switch
    // happens.
    EXPECT_EQ(second, record.substr(100) + "tail");
    REQUIRE(w.Close(file::Defaults()).ok());
  }
}

TEST_CASE("RecordWriter reports failures at close and its destructor only logs them") {
  file_testing::AllowFileCallsBeforeInit();
  char bytes[20];
  {
    RecordWriter writer(new MutableStrFile("fixed", bytes, sizeof bytes, DO_NOT_TAKE_OWNERSHIP,
                                           false));
    REQUIRE_EQ(writer.WriteProtocolMessageInternal(recordio_testing::RawMessage("abc"), true,
                                                   nullptr),
               RecordWriter::DONE);
    // The two frames need 15 + 312 = 327 bytes and the file holds 20, yet both calls return DONE.
    // Success here does not mean that the bytes reached the file; only the close tells.
    REQUIRE_EQ(writer.WriteProtocolMessageInternal(
                   recordio_testing::RawMessage(std::string(300, 'x')), true, nullptr),
               RecordWriter::DONE);
    core::Status status = writer.CloseWithStatus(file::Defaults());
    EXPECT_EQ(status.code(), core::StatusCode::kUnknown);
    EXPECT_EQ(status.message(), "failed to write out records buffered by encoder");
  }
  testing::LogRecords logs({"record_writer.cc"});
  std::string s;
  {
    RecordWriter writer(new FailingCloseFile(&s));
    REQUIRE_EQ(writer.WriteProtocolMessageInternal(recordio_testing::RawMessage("abc"), true,
                                                   nullptr),
               RecordWriter::DONE);
  }  // a failed close is logged, not fatal
  EXPECT_EQ(FirstLines(logs.Take()),
            std::vector<std::string>{"E CloseWithStatus() failed: INTERNAL: disk gone"});
  // The record was written before the close failed, so it can still be read back.
  EXPECT_EQ(recordio_testing::ReadRecordFile(s).records.size(), 1u);
}

}  // namespace
