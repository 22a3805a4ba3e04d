/*
 * Checks the gzip streams against zlib itself: their output is read with inflate and gzread, and
 * files written by gzwrite are read back through GzipInputStream. SampleData makes repeatable
 * input, while WriteAll and InflateAll drive the streams through Next and BackUp the way a caller
 * would. The later cases cover wrong headers, damaged data, a sub-stream that refuses chunks and
 * use after Close. Misuse that aborts the process runs in a child process.
 */
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "msg/io/array_input_stream.h"
#include "msg/io/gzip_input_stream.h"
#include "msg/io/gzip_output_stream.h"
#include "msg/io/internal/test_streams.h"
#include "msg/io/string_output_stream.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace io {
namespace {

using internal::ChunkedOutputStream;
using internal::ScriptedInputStream;

// Text that compresses well, then bytes that do not.
std::string SampleData(size_t size, uint64_t seed) {
  // The same seed gives the same bytes, so a failing size can be run again with identical data.
  std::mt19937_64 rng(seed);
  std::string out;
  while (out.size() < size / 2) out += "field " + std::to_string(rng() % 1000) + " value; ";
  while (out.size() < size) out.push_back(static_cast<char>(rng()));
  // The text loop can overshoot: for size 10 it stops after one piece of 15 to 17 characters,
  // which is cut back here.
  out.resize(size);
  return out;
}

// Writes `data` through the stream's chunks, backing up the rest of the last one.
bool WriteAll(ZeroCopyOutputStream* out, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    void* chunk;
    int size;
    // Empty data never gets here, so the stream is then closed without a single Next.
    if (!out->Next(&chunk, &size)) return false;
    const size_t n = std::min(data.size() - done, static_cast<size_t>(size));
    std::memcpy(chunk, data.data() + done, n);
    done += n;
    // For 250 bytes in chunks of 100, the third chunk takes 50 and gives 50 back. Without this,
    // the unused tail would be compressed as data.
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
  return true;
}

std::string Compress(const std::string& data, GzipOutputStream::Format format,
                     int buffer_size = 65536) {
  std::string compressed;
  StringOutputStream string_stream(&compressed);
  GzipOutputStream::Options options;
  options.format = format;
  options.buffer_size = buffer_size;
  GzipOutputStream gzip(&string_stream, options);
  REQUIRE(WriteAll(&gzip, data));
  // The last chunk is still waiting in the input buffer here, so this also checks that ByteCount
  // includes pending bytes.
  EXPECT_EQ(gzip.ByteCount(), static_cast<int64_t>(data.size()));
  // Needed before the string is returned: until now the last chunk is not compressed and the
  // trailer is not written.
  REQUIRE(gzip.Close());
  return compressed;
}

// zlib's own inflate over the whole buffer.
bool ZlibInflate(const std::string& compressed, int window_bits, std::string* out) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, window_bits) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  out->clear();
  char buffer[4096];
  int result;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof(buffer) - z.avail_out);
  } while (result == Z_OK);
  inflateEnd(&z);
  // Bytes left after the end of the stream count as a failure, so the buffer must hold exactly one
  // stream.
  return result == Z_STREAM_END && z.avail_in == 0;
}

// A temporary file that is removed with the object.
class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp puts the chosen name in place of the X characters.
    char name[] = "/tmp/gzip_stream_test_XXXXXX";
    const int fd = mkstemp(name);
    REQUIRE(fd >= 0);
    // Only the name is needed; Write, Read and the zlib calls open the file again by path.
    close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

  void Write(const std::string& bytes) const {
    FILE* f = fopen(path_.c_str(), "wb");
    REQUIRE(f != nullptr);
    REQUIRE_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  std::string Read() const {
    FILE* f = fopen(path_.c_str(), "rb");
    REQUIRE(f != nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
  }

 private:
  std::string path_;
};

// zlib's gzread of a whole file.
std::string GzRead(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  REQUIRE(f != nullptr);
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(f, buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  // gzread returns 0 at a proper end and -1 on an error, so a damaged file is not taken for a
  // short one.
  EXPECT_EQ(n, 0);
  gzclose(f);
  return out;
}

// Everything a GzipInputStream hands out, checking ByteCount against the bytes handed out and
// backing up now and then.
std::string InflateAll(GzipInputStream* in) {
  // A fixed seed makes the pattern of BackUp calls the same on each run.
  std::mt19937 rng(3);
  std::string out;
  const void* data;
  int size;
  while (in->Next(&data, &size)) {
    int keep = size;
    if (size > 0 && rng() % 3 == 0) {
      // Keeps 0 to size - 1 bytes, so at least one goes back. An empty chunk is excluded above
      // because the remainder by zero is undefined.
      keep = static_cast<int>(rng() % static_cast<unsigned>(size));
      in->BackUp(size - keep);
    }
    out.append(static_cast<const char*>(data), static_cast<size_t>(keep));
    REQUIRE_EQ(in->ByteCount(), static_cast<int64_t>(out.size()));
  }
  // The Next that failed must not have changed the count.
  EXPECT_EQ(in->ByteCount(), static_cast<int64_t>(out.size()));
  return out;
}

// Against the default 65536-byte buffer, 70000 needs a second chunk and 300000 needs five, while 0
// and 1 are the edge cases.
const size_t kSizes[] = {0, 1, 100, 70000, 300000};

TEST_CASE("Our gzip and zlib output inflates with zlib's inflate and gzread") {
  for (size_t size : kSizes) {
    CAPTURE(size);
    const std::string data = SampleData(size, size);
    for (int buffer_size : {1, 100, 65536}) {
      // Leaves out just one pair, 300000 bytes through a 1-byte buffer, which would take 300000
      // Next calls.
      if (size > 70000 && buffer_size < 100) continue;
      CAPTURE(buffer_size);
      std::string inflated;
      const std::string gzip = Compress(data, GzipOutputStream::GZIP, buffer_size);
      // 15 + 16 makes inflate accept a gzip header only, and the plain 15 below a zlib header
      // only, so the wrapper is checked along with the data.
      EXPECT(ZlibInflate(gzip, 15 + 16, &inflated));
      EXPECT(inflated == data);
      const std::string zlib = Compress(data, GzipOutputStream::ZLIB, buffer_size);
      EXPECT(ZlibInflate(zlib, 15, &inflated));
      EXPECT(inflated == data);

      TempFile file;
      file.Write(gzip);
      EXPECT(GzRead(file.path()) == data);
    }
  }
}

TEST_CASE("Files written by gzwrite, two members among them, read back with exact byte counts") {
  const std::string first = SampleData(150000, 1);
  const std::string second = SampleData(5000, 2);
  TempFile one, two;
  for (const auto& [file, text] : {std::pair{&one, &first}, std::pair{&two, &second}}) {
    gzFile f = gzopen(file->path().c_str(), "wb");
    REQUIRE(f != nullptr);
    REQUIRE_EQ(gzwrite(f, text->data(), static_cast<unsigned>(text->size())),
               static_cast<int>(text->size()));
    // gzclose writes the buffered rest and the trailer, so its result matters as much as that of
    // gzwrite.
    REQUIRE_EQ(gzclose(f), Z_OK);
  }
  const std::string single = one.Read();
  // Two gzip members back to back are still a valid gzip file, whose content is both texts in
  // order.
  const std::string concatenated = single + two.Read();

  struct Case {
    const std::string* compressed;
    std::string expected;
  };
  const Case cases[] = {{&single, first}, {&concatenated, first + second}};
  for (const Case& c : cases) {
    // Blocks of 1 byte split the header and trailer across many inflate calls. Calls that yield no
    // output make Next hand out empty chunks, which InflateAll accepts.
    for (int block : {1, 37, 4096, 0}) {
      for (GzipInputStream::Format format : {GzipInputStream::GZIP, GzipInputStream::AUTO}) {
        // The 1000-byte buffer fills up again and again, so Inflate has to continue with output
        // before it asks for input.
        for (int buffer_size : {-1, 1000}) {
          CAPTURE(c.expected.size());
          CAPTURE(block);
          CAPTURE(buffer_size);
          ArrayInputStream array(c.compressed->data(), static_cast<int>(c.compressed->size()),
                                 block);
          GzipInputStream in(&array, format, buffer_size);
          EXPECT(InflateAll(&in) == c.expected);
        }
      }
    }
  }
}

TEST_CASE("Automatic format reads gzip and zlib headers; a fixed format rejects the other") {
  const std::string data = SampleData(20000, 5);
  const std::string gzip = Compress(data, GzipOutputStream::GZIP);
  const std::string zlib = Compress(data, GzipOutputStream::ZLIB);
  struct Case {
    const std::string* compressed;
    GzipInputStream::Format format;
    bool ok;
  };
  const Case cases[] = {{&gzip, GzipInputStream::AUTO, true},
                        {&zlib, GzipInputStream::AUTO, true},
                        {&gzip, GzipInputStream::GZIP, true},
                        {&zlib, GzipInputStream::ZLIB, true},
                        {&zlib, GzipInputStream::GZIP, false},
                        {&gzip, GzipInputStream::ZLIB, false}};
  for (const Case& c : cases) {
    CAPTURE(static_cast<int>(c.format));
    // Every other chunk is empty, which exercises the loop in Inflate that passes over empty
    // chunks.
    ScriptedInputStream chunks(*c.compressed, {0, 100});
    GzipInputStream in(&chunks, c.format);
    const std::string out = InflateAll(&in);
    EXPECT_EQ(out == data, c.ok);
    if (!c.ok) {
      // The header is refused before any output exists, and the error code stays readable after
      // Next has failed.
      EXPECT(out.empty());
      EXPECT_EQ(in.ZlibErrorCode(), Z_DATA_ERROR);
    }
  }
}

TEST_CASE("Corrupt data ends the input stream for good") {
  std::string gzip = Compress(SampleData(50000, 9), GzipOutputStream::GZIP);
  // Two damaged bytes in the middle leave the header intact. Even if the data still inflates, the
  // checksum in the trailer no longer matches.
  gzip[gzip.size() / 2] ^= 0x55;
  gzip[gzip.size() / 2 + 1] ^= 0x55;
  ArrayInputStream array(gzip.data(), static_cast<int>(gzip.size()), 512);
  GzipInputStream in(&array, GzipInputStream::GZIP, 256);
  const void* data;
  int size;
  int chunks = 0;
  while (in.Next(&data, &size)) ++chunks;
  // With a 256-byte output buffer, data from before the damage is handed out in chunks before the
  // error appears.
  EXPECT_GT(chunks, 0);
  // The data error stays in zerror_, so Next returns false without reading on; Skip fails because
  // it goes through Next.
  EXPECT_FALSE(in.Next(&data, &size));
  EXPECT_FALSE(in.Skip(1));
}

TEST_CASE("Compressing nothing gives one valid empty member; a second Close writes nothing") {
  std::string compressed;
  StringOutputStream string_stream(&compressed);
  GzipOutputStream gzip(&string_stream);
  // No Next came before, yet finishing still writes a header, an empty deflate block and a
  // trailer.
  REQUIRE(gzip.Close());
  const size_t size = compressed.size();
  // The first Close left zerror_ at Z_STREAM_END, which stops this call and the Next below before
  // they reach zlib.
  EXPECT_FALSE(gzip.Close());
  EXPECT_EQ(compressed.size(), size);
  void* chunk;
  int chunk_size;
  EXPECT_FALSE(gzip.Next(&chunk, &chunk_size));
  // Starts non-empty so that the final check proves the text was replaced.
  std::string inflated = "x";
  EXPECT(ZlibInflate(compressed, 15 + 16, &inflated));
  EXPECT(inflated.empty());
}

TEST_CASE("A default GzipInputStream hands out at most 65536 bytes a chunk; Skip moves on") {
  const std::string data = SampleData(300000, 4);
  const std::string gzip = Compress(data, GzipOutputStream::GZIP);
  ArrayInputStream array(gzip.data(), static_cast<int>(gzip.size()));
  GzipInputStream in(&array);
  const void* chunk;
  int size;
  REQUIRE(in.Next(&chunk, &size));
  EXPECT_LE(size, 65536);
  EXPECT(in.Skip(100000));
  // With full chunks, the skip uses 65536 bytes of one and 34464 of the next, and backs up the
  // other 31072.
  EXPECT_EQ(in.ByteCount(), size + 100000);
  REQUIRE(in.Next(&chunk, &size));
  // ByteCount already includes this chunk, so subtracting its size gives the offset at which it
  // starts.
  EXPECT_EQ(static_cast<const char*>(chunk)[0], data[static_cast<size_t>(in.ByteCount() - size)]);
  int64_t total = in.ByteCount();
  while (in.Next(&chunk, &size)) {
    EXPECT_LE(size, 65536);
    total += size;
  }
  EXPECT_EQ(total, 300000);
  EXPECT_FALSE(in.Skip(1));
}

TEST_CASE("A refused sub-stream chunk fails Next and Close") {
  const std::string data = SampleData(200000, 6);
  // The budget allows four chunks of 1024 bytes. The random half of the data alone, 100000 bytes,
  // cannot be squeezed into that.
  ChunkedOutputStream small(1024, 4096);
  GzipOutputStream::Options options;
  options.buffer_size = 4096;
  GzipOutputStream gzip(&small, options);
  EXPECT_FALSE(WriteAll(&gzip, data));
  // The refusal is reported as Z_BUF_ERROR, the one error after which Next and Close may still try
  // again.
  EXPECT_EQ(gzip.ZlibErrorCode(), Z_BUF_ERROR);
  // Close asks for a chunk once more and is refused again, so the compressed data stays
  // unfinished.
  EXPECT_FALSE(gzip.Close());
  EXPECT_LE(small.Contents().size(), 4096u);
}

TEST_CASE("Misused gzip streams end the process with their check text") {
  // Hands out chunks of size 0.
  class EmptyChunks : public ZeroCopyOutputStream {
   public:
    // Reports success but offers no room, which Deflate must reject before it hands the chunk to
    // zlib.
    bool Next(void** data, int* size) override {
      *data = buffer_;
      *size = 0;
      return true;
    }
    void BackUp(int) override {}
    int64_t ByteCount() const override { return 0; }

   private:
    char buffer_[1];
  };
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"empty sub-stream chunk",
       [] {
         EmptyChunks empty;
         GzipOutputStream gzip(&empty);
         // Close alone reaches the check, because finishing needs output space even when nothing
         // was written.
         gzip.Close();
       },
       "Check failed: sub_data_size_ > 0 (0 vs. 0)"},
      {"BackUp beyond the chunk",
       [] {
         std::string s;
         StringOutputStream string_stream(&s);
         GzipOutputStream::Options options;
         options.buffer_size = 10;
         GzipOutputStream gzip(&string_stream, options);
         void* data;
         int size;
         gzip.Next(&data, &size);
         // One more than the 10 bytes handed out, the smallest count that breaks the rule.
         gzip.BackUp(11);
       },
       "Check failed: zcontext_.avail_in >= static_cast<uInt>(count) (10 vs. 11)"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // The failed check aborts, which would otherwise end the whole test run.
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    // Searches for the text anywhere in the output, so whatever is printed around it does not
    // matter.
    EXPECT_NE(r.output.find(c.expected), std::string::npos);
  }
}

}  // namespace
}  // namespace io
}  // namespace msg
