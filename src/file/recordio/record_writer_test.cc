/*
 * Checks the record writer by reading back what it wrote. Most cases write into a string or a
 * local file and compare the bytes, or the frame list from ReadRecordFile, with values worked out
 * by hand. Others drive a fake asynchronous file through BUSY results, damage finished files at
 * chosen bytes, or kill a writing child process and compare what it reported with what survived.
 * Frame lists are written as kind:length, where kind 0 is a single record, 1 an equal-length group
 * and 2 a mixed-length group, and the length includes the group's trailer.
 */
#include "file/recordio/record_writer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vornel_initializer.h"
#include "file/base/fake_async_file.h"
#include "file/base/file_factory.h"
#include "file/base/test_tree_factory.h"
#include "file/memfile/mutable_str_file.h"
#include "file/recordio/record_testing.h"
#include "stats/io/internal/global_state.h"
#include "testing/test.h"
#include "util/iobuffer/iobuffer.h"

// Lets the budget test run this module's initializer by hand, as the exported counter is
// registered there.
extern VornelInitializer vornel_initializer_module_recordio;

namespace {

using recordio::RecordIO;
using recordio::RecordWriter;
using recordio_testing::Frame;
using recordio_testing::RawMessage;
using recordio_testing::ReadRecordFile;

// Gives two digits per byte with spaces between, such as "0C 00". Iterating as unsigned char keeps
// bytes from 0x80 up from becoming negative indexes.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Copies the views into strings so that they can be compared with a vector of strings.
std::vector<std::string> Strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// kind:length of each frame.
std::string Shapes(const std::vector<Frame>& frames) {
  // Five records of 255 bytes, for example, come out as "1:766 1:511".
  std::string out;
  for (const Frame& f : frames) {
    if (!out.empty()) out += ' ';
    out += std::to_string(f.kind) + ":" + std::to_string(f.length);
  }
  return out;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Record i of a numbered sequence: its number, then filler up to `size` bytes.
std::string Numbered(uint32_t i, size_t size) {
  // Record 27 of size 6 is the four bytes of the number 27 followed by "bb". Sizes below four keep
  // just the first bytes of the number, and size 0 gives an empty record.
  std::string r(size, static_cast<char>('a' + i % 26));
  std::memcpy(r.data(), &i, std::min(size, sizeof i));
  return r;
}

// Each file starts with a little-endian word holding the payload length times 4 plus the kind,
// then the two check words. "abc" gives 3 * 4 + 0 = 0x0C. "ab", "cd", "ef" have six bytes and one
// trailer byte, so 7 * 4 + 1 = 0x1D. "a", "bc" need a trailer byte each, so 5 * 4 + 2 = 0x16.
TEST_CASE("RecordWriter writes the worked examples byte for byte into a string") {
  file_testing::AllowFileCallsBeforeInit();
  const struct {
    std::vector<std::string> records;
    const char* file;
  } cases[] = {
      {{"abc"}, "0C 00 00 00 8D 6C B9 9F 20 90 35 DB 61 62 63"},
      {{""}, "00 00 00 00 54 09 AC 55 C0 8C C1 5B"},
      {{"ab", "cd", "ef"}, "1D 00 00 00 44 23 F9 77 87 19 23 F0 61 62 63 64 65 66 02"},
      {{"a", "bc"}, "16 00 00 00 A2 00 E7 AA E2 09 F6 E1 61 62 63 01 02"},
      {{"", ""}, "0A 00 00 00 B9 93 87 89 E3 29 A7 36 00 00"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.file);
    // Declared outside the inner scope because the writer still writes into it from its
    // destructor.
    std::string s;
    {
      RecordWriter writer(MutableStringFile("one_code", &s, DO_NOT_TAKE_OWNERSHIP));
      for (const std::string& r : c.records) {
        REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(r), true, nullptr),
                   RecordWriter::DONE);
      }
    }  // the destructor writes everything and closes the file
    EXPECT_EQ(Hex(s), c.file);
  }
  // A header over bytes of 0x80, which the payload check reads as signed.
  std::string s;
  // This writer formats headers but is given no records, so its file must still be empty at the
  // end.
  RecordWriter writer(MutableStringFile("h", &s, DO_NOT_TAKE_OWNERSHIP));
  const std::string payload(12, '\x80');
  char header[RecordIO::kHeaderSize];
  REQUIRE(writer.FormatHeader(RecordIO::kMixedLengthGroup, header, payload.data(), 12));
  EXPECT_EQ(Hex(std::string_view(header, sizeof header)), "32 00 00 00 94 27 6B FC 7C 06 54 CA");
  // One byte above the maximum is refused by its length alone, so the 12-byte payload is not read
  // beyond its end.
  EXPECT_FALSE(writer.FormatHeader(RecordIO::kSingle, header, payload.data(),
                                   RecordIO::kMaxRecordSize + 1));
  EXPECT(writer.CloseWithStatus(file::Defaults()).ok());
  EXPECT(writer.CloseWithStatus(file::Defaults()).ok());  // a closed writer answers OK
  // FormatHeader writes into the caller's array and leaves the file alone.
  EXPECT_EQ(s, "");
}

// Which frames appear depends on two steps: the pending batch closes when the next record does not
// fit, and the encoder then splits that batch into groups and single records.
TEST_CASE("RecordWriter groups small records and frames the rest alone") {
  file_testing::AllowFileCallsBeforeInit();
  auto repeat = [](int n, const std::string& r) { return std::vector<std::string>(n, r); };
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string r10(10, 't'), r255(255, 'f'), r300(300, 'h');
  // Some sums behind the expected frames: three records of 255 bytes and one trailer byte make
  // 766. 1011 empty records have nothing but their 1011 trailer bytes, and the last one stands
  // alone. "ab", "c" and three records of 255 bytes are 768 bytes plus five trailer bytes, 773.
  const struct {
    const char* name;
    std::vector<std::string> records;
    const char* frames;
  } cases[] = {
      {"a large record stops a group", {r10, r300, r10}, "0:10 0:300 0:10"},
      {"groups stay within 1011 bytes", repeat(5, r255), "1:766 1:511"},
      {"an empty first record makes a mixed group", {"", "abc"}, "2:5"},
      {"1012 empty records", repeat(1012, ""), "2:1011 0:0"},
      {"1011 one-byte records and one more", repeat(1012, "x"), "1:1012 0:1"},
      {"1011 bytes wait in the batch, 1012 do not",
       {"x", std::string(1011, 'm'), "y", std::string(1012, 'n'), "z"},
       "0:1 0:1011 0:1 0:1012 0:1"},
      {"256 bytes are never grouped", {"a", std::string(256, 'q'), "b", "c"},
       "0:1 0:256 1:3"},
      {"mixed lengths up to 255", concat({"ab", "c"}, repeat(3, r255)), "2:773"},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.name));
    std::string s;
    RecordWriter writer(MutableStringFile("s", &s, DO_NOT_TAKE_OWNERSHIP));
    for (const std::string& r : c.records) {
      REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(r), true, nullptr),
                 RecordWriter::DONE);
    }
    REQUIRE(writer.CloseWithStatus(file::Defaults()).ok());
    const recordio_testing::ReadResult read = ReadRecordFile(s);
    // -1 means that the reader found no bad frame up to the end of the file.
    EXPECT_EQ(read.bad_offset, -1);
    EXPECT_EQ(Shapes(read.frames), c.frames);
    EXPECT_EQ(Strings(read.records), c.records);
  }
  std::string s;
  RecordWriter writer(MutableStringFile("s", &s, DO_NOT_TAKE_OWNERSHIP));
  REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(""), true, nullptr),
             RecordWriter::DONE);
  REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage("abc"), true, nullptr),
             RecordWriter::DONE);
  REQUIRE(writer.CloseWithStatus(file::Defaults()).ok());
  // Behind the header come the three data bytes and then the lengths 0 and 3, in the order the
  // records were written.
  EXPECT_EQ(Hex(s.substr(RecordIO::kHeaderSize)), "61 62 63 00 03");
}

// An empty block of 4096 bytes has 4084 free after the header, so a record of 5000 bytes cannot be
// buffered and takes the direct path.
TEST_CASE("RecordWriter writes a record larger than its buffer directly, after the buffer") {
  file_testing::AllowFileCallsBeforeInit();
  std::string s;
  const int saved = FLAGS_record_writer_default_buffer_size;
  // The one-argument constructor reads the flag, so it is changed for that call and put back at
  // once, which leaves the other tests their default.
  FLAGS_record_writer_default_buffer_size = 4096;
  RecordWriter writer(MutableStringFile("s", &s, DO_NOT_TAKE_OWNERSHIP));
  FLAGS_record_writer_default_buffer_size = saved;
  EXPECT_EQ(writer.buf_size(), 4096);
  const std::string big(5000, 'B');
  REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage("a"), true, nullptr),
             RecordWriter::DONE);
  // The large record pushes "a" out of the batch into the buffer, then the buffer into the file,
  // before it is written itself.
  REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(big), true, nullptr),
             RecordWriter::DONE);
  // Both are in the file before the close: the buffered frame first, then the large one.
  const recordio_testing::ReadResult read = ReadRecordFile(s);
  EXPECT_EQ(Shapes(read.frames), "0:1 0:5000");
  EXPECT_EQ(read.bad_offset, -1);

  // Too large for the serialiser: fails, writes nothing, and the writer goes on.
  RawMessage huge;
  // 2^31 is one more than the largest length a record may have.
  huge.set_claimed_size(size_t{1} << 31);
  EXPECT_EQ(writer.WriteProtocolMessageInternal(huge, true, nullptr), RecordWriter::FAILURE);
  REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage("z"), true, nullptr),
             RecordWriter::DONE);
  REQUIRE(writer.CloseWithStatus(file::Defaults()).ok());
  // The failed message leaves no trace between its neighbours.
  EXPECT_EQ(Strings(ReadRecordFile(s).records), (std::vector<std::string>{"a", big, "z"}));
}

TEST_CASE("RecordWriter splits its budget and exports the sum of live budgets") {
  file_testing::AllowFileCallsBeforeInit();
  // Without the initializer the lookup below would find no exported variable.
  vornel_initializer_module_recordio.Require();
  const auto lists =
      expvar::internal::GlobalState::Get()->ListsNamed("record-writer-total-buffer-size");
  REQUIRE_EQ(lists.size(), 1u);
  // Prints the variable as a monitoring page would and drains the buffer piece by piece, since a
  // Peek need not return everything at once.
  auto exported = [&lists] {
    IOBuffer out(64, 16, 0);
    lists[0]->PrintMe(&out);
    std::string text;
    while (out.read_position()->Available() > 0) {
      std::string_view chunk = out.read_position()->Peek();
      text.append(chunk);
      out.read_position()->Skip(chunk.size());
    }
    return text;
  };
  // The sums are checked relative to this value, so writers that are alive elsewhere in the
  // process do not matter.
  const int64_t before = recordio::total_buffer_size.value();
  EXPECT_EQ(exported(), std::to_string(before));

  // A file without asynchronous writes turns the request of 400 into 0. With -1 the budget
  // decides: 100000 is below 262144 and stays whole, 5242880 is divided by 10, and 6000000 by the
  // fixed 11, giving 545454.
  const struct {
    int budget;
    int aio_request;
    bool async_file;
    int buf_size;
    int aio_budget;
  } cases[] = {
      {1000, 400, true, 600, 400},           {1000, 400, false, 1000, 0},
      {1000, 0, true, 1000, 0},              {100000, -1, true, 100000, 0},
      {1000000, -1, true, 500000, 500000},   {2000000, -1, true, 666666, 1333334},
      {5242880, -1, true, 524288, 4718592},  {6000000, -1, true, 545454, 5454546},
  };
  for (const auto& c : cases) {
    CAPTURE(c.budget);
    CAPTURE(c.aio_request);
    std::string s;
    // The writer owns the file and closes it, so the test does not delete it.
    File* f = c.async_file ? static_cast<File*>(new file_testing::FakeAsyncFile(
                                 "f", &s, file_testing::FakeAsyncFile::Mode::kInline))
                           : MutableStringFile("f", &s, DO_NOT_TAKE_OWNERSHIP);
    RecordWriter writer(f, c.budget, c.aio_request);
    EXPECT_EQ(writer.buf_size(), c.buf_size);
    EXPECT_EQ(writer.aio_budget(), c.aio_budget);
    // The writer of the previous case is gone by now, so just one budget is added to the starting
    // value.
    EXPECT_EQ(recordio::total_buffer_size.value(), before + c.budget);
    EXPECT_EQ(exported(), std::to_string(before + c.budget));
  }
  EXPECT_EQ(recordio::total_buffer_size.value(), before);
}

// Grouping is decided by the pending batch and not by the buffer size or by BUSY results, so each
// mode must produce exactly the bytes of the synchronous writer.
TEST_CASE("RecordWriter through an asynchronous file: same bytes, busy results retried") {
  file_testing::AllowFileCallsBeforeInit();
  using Mode = file_testing::FakeAsyncFile::Mode;
  std::vector<std::string> records;
  // A fixed seed gives the same records in each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Every fiftieth record has 3000 to 5999 bytes and the rest have 0 to 399. The asynchronous
    // writer's buffer is 8192 - 6144 = 2048 bytes, so the large ones go past it and the small ones
    // through it.
    const size_t size = i % 50 == 0 ? 3000 + rng() % 3000 : rng() % 400;
    records.push_back(Numbered(static_cast<uint32_t>(i), size));
  }
  std::string expected;
  {
    RecordWriter writer(MutableStringFile("sync", &expected, DO_NOT_TAKE_OWNERSHIP), 8192, 0);
    for (const std::string& r : records) {
      REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(r), true, nullptr),
                 RecordWriter::DONE);
    }
  }
  // Counts the calls that tell a busy writer to try again.
  struct Retry : AsyncIO {
    void Finish(int, int64_t) override { ++calls; }
    // Atomic because the completion may come from another thread than the one that polls it.
    std::atomic<int> calls{0};
  };
  for (Mode mode : {Mode::kInline, Mode::kThread, Mode::kDeferred}) {
    CAPTURE(static_cast<int>(mode));
    std::string s;
    auto* file = new file_testing::FakeAsyncFile("async", &s, mode);
    Retry retry;
    int busy = 0;
    {
      RecordWriter writer(file, 8192, 6144);
      REQUIRE_EQ(writer.aio_budget(), 6144);
      for (const std::string& r : records) {
        const RawMessage message(r);
        while (true) {
          // Read before the write, since the completion may arrive before the BUSY result is seen.
          // Read afterwards, that call would be missed and the loop below could wait forever.
          const int calls = retry.calls;
          const RecordWriter::TryWriteResult result =
              writer.WriteProtocolMessageInternal(message, /*wait=*/false, &retry);
          if (result == RecordWriter::DONE) break;
          REQUIRE_EQ(result, RecordWriter::BUSY);
          ++busy;
          // Deferred operations finish when the test says so, hence one is completed here to free
          // room; the other modes just wait for the call.
          if (mode == Mode::kDeferred) {
            REQUIRE(file->CompleteNext());
            REQUIRE_GT(retry.calls, calls);  // told once room was freed
          } else {
            while (retry.calls == calls) std::this_thread::yield();
          }
        }
      }
      // Closing blocks until its writes are admitted, and no one would complete deferred
      // operations meanwhile. The outstanding ones are therefore finished first and later ones
      // complete inline.
      if (mode == Mode::kDeferred) {
        file->set_mode(Mode::kInline);
        while (file->CompleteNext()) {
        }
      }
      REQUIRE(writer.CloseWithStatus(file::Defaults()).ok());
    }
    // Inline operations may finish before the next write, so that mode need not ever be busy.
    if (mode != Mode::kInline) EXPECT_GT(busy, 0);
    EXPECT(s == expected);
  }
}

// Writes mixed records into a local file and returns its bytes and the records.
std::string WriteLocalRecordFile(std::vector<std::string>* records) {
  file_testing::InitLocalFiles();
  // mkdtemp replaces the X characters in place, which is why this is a writable array.
  char templ[] = "/tmp/record_writer_test.XXXXXX";
  REQUIRE(mkdtemp(templ) != nullptr);
  const std::string path = std::string(templ) + "/records";
  // Chosen to meet the limits: 255 and 256 around the grouping size, 1011 and 1012 around the
  // batch size, 5000 above the 4096-byte buffer, and empty records at a group's start.
  const size_t sizes[] = {0, 1, 7, 7, 7, 255, 256, 0, 0, 3, 1011, 1012, 40, 20, 5000, 2, 2};
  File* f = nullptr;
  REQUIRE(file::Open(path, "w", &f, file::Defaults()).ok());
  {
    RecordWriter writer(f, 4096, 0);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      records->push_back(Numbered(static_cast<uint32_t>(i), sizes[i]));
      REQUIRE_EQ(writer.WriteProtocolMessageInternal(RawMessage(records->back()), true, nullptr),
                 RecordWriter::DONE);
    }
    REQUIRE(writer.CloseWithStatus(file::Defaults()).ok());
  }
  // Read after the writer has closed the file and before the directory is removed.
  const std::string bytes = Slurp(path);
  (void)system((std::string("rm -rf ") + templ).c_str());
  return bytes;
}

TEST_CASE("A record file cut anywhere reads as its whole frames and one torn tail") {
  std::vector<std::string> records;
  const std::string bytes = WriteLocalRecordFile(&records);
  const recordio_testing::ReadResult whole = ReadRecordFile(bytes);
  REQUIRE_EQ(whole.bad_offset, -1);
  REQUIRE_EQ(Strings(whole.records), records);
  REQUIRE_GT(whole.frames.size(), 5u);
  // The first group holds the sizes 0, 1, 7, 7, 7 and 255: 277 bytes plus six trailer bytes are
  // 283. The last holds 2 and 2 with one shared trailer byte, 5.
  EXPECT_EQ(Shapes(whole.frames), "2:283 0:256 2:6 0:1011 0:1012 2:62 0:5000 1:5");
  // Tries each length from the empty file to the complete one.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    const recordio_testing::ReadResult read =
        ReadRecordFile(std::string_view(bytes).substr(0, cut));
    size_t whole_frames = 0;
    int64_t end = 0;
    for (const Frame& f : whole.frames) {
      // The first frame that reaches past the cut, header included, is the torn one; end then
      // marks where it starts.
      if (f.offset + RecordIO::kHeaderSize + f.length > static_cast<int64_t>(cut)) break;
      ++whole_frames;
      end = f.offset + RecordIO::kHeaderSize + f.length;
    }
    CAPTURE(cut);
    REQUIRE_EQ(read.frames.size(), whole_frames);
    REQUIRE(std::equal(read.records.begin(), read.records.end(), records.begin()));
    // A cut on a frame border, 0 included, looks like a complete shorter file. Anywhere else the
    // reader must name the start of the incomplete frame.
    if (end == static_cast<int64_t>(cut)) {
      REQUIRE_EQ(read.bad_offset, -1);
    } else {
      REQUIRE_EQ(read.bad_offset, end);
      REQUIRE(read.torn);
    }
  }
}

TEST_CASE("Corrupt record frames are detected and never read as data") {
  std::vector<std::string> records;
  const std::string bytes = WriteLocalRecordFile(&records);
  const recordio_testing::ReadResult whole = ReadRecordFile(bytes);
  REQUIRE_EQ(whole.bad_offset, -1);
  // The frames corrupted: an equal-length group, a mixed-length group and a single record.
  const Frame equal_group = whole.frames[7];
  const Frame mixed_group = whole.frames[5];
  const Frame single = whole.frames[6];
  REQUIRE_EQ(equal_group.kind, 1);
  REQUIRE_EQ(mixed_group.kind, 2);
  REQUIRE_EQ(single.kind, 0);
  // Words are stored lowest byte first, whatever the machine's own order.
  auto put_word = [](std::string* b, int64_t at, uint32_t w) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(w >> (8 * i));
  };
  auto word = [](const std::string& b, int64_t at) {
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(b[at + i]);
    return w;
  };
  // Makes the frame's check words agree with its (corrupted) contents again.
  auto recheck = [&](std::string* b, const Frame& f) {
    // With both check words renewed, the reader has just the group trailer left to notice the
    // damage by.
    const uint32_t w = word(*b, f.offset);
    put_word(b, f.offset + 4, recordio::HeaderCheck(w));
    put_word(b, f.offset + 8,
             recordio::PayloadCheck(b->data() + f.offset + 12, f.length));
  };
  const struct {
    const char* name;
    Frame frame;
    // Bytes 0 to 3 are the length word, 4 to 7 the header check, 8 to 11 the payload check, and
    // the payload starts at 12. The mixed group has 60 data bytes, so its trailer sits at 12 + 60
    // and 12 + 61; raising the first length from 40 to 41 makes the sum 61 and no longer 60.
    int64_t byte;  // within the frame
    int delta;     // added to that byte
    bool recheck_payload;
    bool raise_length;
    const char* why;
    bool torn;
  } cases[] = {
      {"length word", single, 1, 1, false, false, "header check", false},
      {"kind bits", equal_group, 0, 1, false, false, "header check", false},
      {"header check", mixed_group, 5, 1, false, false, "header check", false},
      {"payload check", single, 10, 1, false, false, "payload check", false},
      {"payload byte", single, 12 + 4999, 1, false, false, "payload check", false},
      {"group payload byte", equal_group, 12, 1, false, false, "payload check", false},
      {"mixed trailer", mixed_group, 12 + 61, 1, false, false, "payload check", false},
      {"mixed trailer, checks made to agree", mixed_group, 12 + 60, 1, true, false,
       "bad mixed-length group trailer", false},
      {"equal trailer, checks made to agree", equal_group, 12 + 4, 2, true, false,
       "bad equal-length group trailer", false},
      {"length raised to 0x3FFFFFFF", single, 0, 0, false, true, "header check", false},
      {"length raised to 0x3FFFFFFF, header check made to agree", single, 0, 0, true, true,
       "torn payload", true},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.name));
    std::string b = bytes;
    // The two raised-length cases differ in the header check. Left stale, it exposes the change;
    // renewed, the length is believed and the payload runs past the end of the file, which looks
    // like a torn write.
    if (c.raise_length) {
      put_word(&b, c.frame.offset, (0x3FFFFFFFu << 2) | static_cast<uint32_t>(c.frame.kind));
      if (c.recheck_payload) {
        put_word(&b, c.frame.offset + 4, recordio::HeaderCheck(word(b, c.frame.offset)));
      }
    } else {
      b[c.frame.offset + c.byte] = static_cast<char>(b[c.frame.offset + c.byte] + c.delta);
      if (c.recheck_payload) recheck(&b, c.frame);
    }
    const recordio_testing::ReadResult read = ReadRecordFile(b);
    // The reader must stop at the damaged frame itself and not at a later one.
    EXPECT_EQ(read.bad_offset, c.frame.offset);
    EXPECT_EQ(read.why, c.why);
    EXPECT_EQ(read.torn, c.torn);
    // Only the records of the frames before the bad one are read, and they are right.
    REQUIRE_LE(read.records.size(), records.size());
    EXPECT(std::equal(read.records.begin(), read.records.end(), records.begin()));
    for (const Frame& f : read.frames) EXPECT_LT(f.offset, c.frame.offset);
  }
}

// A child writes numbered records through a RecordWriter over a local file and reports each
// returned write through a pipe; it is killed with SIGKILL at a random moment.
struct CrashRound {
  // Counts completed writes. A record can be reported while the writer still holds it in memory.
  size_t reported = 0;      // writes the child reported
  std::vector<std::string_view> records;
  recordio_testing::ReadResult read;
  std::string bytes;
};

CrashRound RunCrashRound(const std::string& path, size_t record_size, int kill_after_micros) {
  (void)unlink(path.c_str());
  int fds[2];
  // The pipe carries the number of each finished write; what the child put into it stays readable
  // after the child's death.
  REQUIRE_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  REQUIRE_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Changes the flag in the child's own copy of memory, so the parent's value stays.
    FLAGS_record_writer_default_buffer_size = 4096;
    File* f = nullptr;
    // The child leaves through _exit, which runs no destructors or exit handlers, and the distinct
    // codes tell the failures apart.
    if (!file::Open(path, "w", &f, file::Defaults()).ok()) _exit(2);
    RecordWriter writer(f);
    // 4000 numbers of four bytes are 16000 bytes, which fit the default pipe of Linux, so the
    // child does not block although the parent reads after the kill.
    constexpr uint32_t kMaxRecords = 4000;
    for (uint32_t i = 0; i < kMaxRecords; ++i) {
      if (writer.WriteProtocolMessageInternal(RawMessage(Numbered(i, record_size)), true,
                                              nullptr) != RecordWriter::DONE) {
        _exit(3);
      }
      // Sent after the write has returned, so a reported record was accepted by the writer.
      if (write(fds[1], &i, sizeof i) != sizeof i) _exit(4);
    }
    pause();  // waits for the kill with the last records still held
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of the pipe.
  close(fds[1]);
  usleep(static_cast<useconds_t>(kill_after_micros));
  kill(pid, SIGKILL);
  int status = 0;
  REQUIRE_EQ(waitpid(pid, &status, 0), pid);
  // A child that left early with one of its error codes fails here instead of passing as a killed
  // one.
  REQUIRE(WIFSIGNALED(status));
  CrashRound round;
  uint32_t n;
  // Reads until the end of the pipe and checks that the numbers run from 0 without gaps.
  while (read(fds[0], &n, sizeof n) == sizeof n) {
    REQUIRE_EQ(n, round.reported);
    ++round.reported;
  }
  close(fds[0]);
  // A child killed before it opened the file leaves none, as the previous one was unlinked; the
  // round then has no bytes and no records.
  round.bytes = Slurp(path);
  round.read = ReadRecordFile(round.bytes);
  return round;
}

TEST_CASE("Records survive a writer killed with SIGKILL (child process)") {
  file_testing::InitLocalFiles();
  char templ[] = "/tmp/record_crash_test.XXXXXX";
  REQUIRE(mkdtemp(templ) != nullptr);
  const std::string path = std::string(templ) + "/records";
  // Fixes the sequence of delays, though the point at which a kill strikes still varies with
  // scheduling.
  std::mt19937 rng(2026);
  constexpr int kRounds = 20;
  // For 300-byte records a frame takes 312 bytes, so the buffer holds up to 13 of them and the
  // batch 3 more: 16 may be lost. Records of 8192 bytes pass both by.
  const struct {
    size_t record_size;
    size_t most_lost;  // besides the record in flight
  } configs[] = {
      // Larger than the buffer: written through, nothing held.
      {8192, 0},
      // Held: the buffer's whole frames and the pending batch.
      {300, 4096 / (300 + RecordIO::kHeaderSize) + RecordIO::kMaxGroupBytes / 300},
  };
  for (const auto& config : configs) {
    for (int round = 0; round < kRounds; ++round) {
      CAPTURE(config.record_size);
      CAPTURE(round);
      // The kill comes after less than 30 milliseconds, so it can strike at the start, amid the
      // writes or after the last one.
      const CrashRound r =
          RunCrashRound(path, config.record_size, static_cast<int>(rng() % 30000));
      // Records 0..k-1 in order, then at most one torn frame.
      if (r.read.bad_offset >= 0) {
        EXPECT(r.read.torn);
        CAPTURE(r.read.why);
      }
      const size_t k = r.read.records.size();
      for (size_t i = 0; i < k; ++i) {
        REQUIRE(r.read.records[i] == Numbered(static_cast<uint32_t>(i), config.record_size));
      }
      // One record more than reported is possible: written to the file, but killed before its
      // number was sent.
      EXPECT_LE(k, r.reported + 1);
      // The records missing from the file may not exceed what the batch and buffer can hold.
      EXPECT_GE(k + config.most_lost, r.reported);
    }
  }
  (void)system((std::string("rm -rf ") + templ).c_str());
}

}  // namespace
