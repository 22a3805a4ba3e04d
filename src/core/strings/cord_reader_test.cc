/*
 * Checks the cord reader and the cord byte sink against plain strings that model the expected
 * bytes. Fixed-seed helpers build cords of known piece sizes, and chunk addresses reveal whether
 * bytes were shared or copied, which comparing contents cannot show. StringSink stands for a sink
 * that is not a cord, so CopyTo takes its lending path. The last test mixes skips, reads and
 * copies over differently shaped cords.
 */
#include "core/strings/cord_reader.h"

#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "core/strings/cord_byte_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace strings {
namespace {

std::string RandomString(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A cord of several flats: appended piecewise so that it is a B-tree.
core::Cord MakeTreeCord(std::mt19937_64& rng, size_t pieces, size_t piece_size,
                        std::string* model) {
  // Each piece is appended as a cord of its own. The bytes are added to the model without clearing
  // it, so callers pass an empty string.
  core::Cord cord;
  for (size_t i = 0; i < pieces; ++i) {
    std::string s = RandomString(rng, piece_size);
    cord.Append(core::Cord(s));
    *model += s;
  }
  return cord;
}

// The addresses of every chunk's bytes.
std::set<const char*> ChunkStarts(const core::Cord& cord) {
  // A chunk's address appears in two cords' sets only when they share the memory from the same
  // starting byte; a chunk shared from its middle has a different start.
  std::set<const char*> starts;
  for (std::string_view chunk : cord.Chunks()) starts.insert(chunk.data());
  return starts;
}

// A sink that copies, with a configurable minimum length for external memory.
class StringSink : public ByteSink {
 public:
  explicit StringSink(size_t min_external) : min_external_(min_external) {}
  void Append(const char* bytes, size_t n) override {
    data.append(bytes, n);
    ++appends;
  }
  void AppendExternalMemory(std::string_view d, void* arg, void (*deleter)(void*)) override {
    data.append(d);
    ++externals;
    // The bytes were copied above, so the lent memory can go at once; this gives back the reader's
    // node reference.
    deleter(arg);
  }
  size_t MinAppendExternalMemoryLength() const override { return min_external_; }
  const void* GetTypeId() const override { return TypeId::For<StringSink>(); }

  std::string data;
  int appends = 0;
  int externals = 0;

 private:
  size_t min_external_;
};

TEST_CASE("AppendExternalMemory adopts the memory and releases it once; empty releases at once") {
  // Static storage lets the lambda count without a capture, which it needs in order to convert to
  // a plain function pointer. The reset covers a repeated run of the test body.
  static int released = 0;
  released = 0;
  auto release = [](void* arg) {
    ++released;
    delete static_cast<std::string*>(arg);
  };
  core::Cord cord("head");
  CordByteSink sink(&cord);
  sink.AppendExternalMemory(std::string_view(), new std::string("x"), release);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(std::string(cord), "head");

  auto* owned = new std::string(2000, 'e');
  sink.AppendExternalMemory(*owned, owned, release);
  EXPECT_EQ(cord.size(), 2004u);
  EXPECT_EQ(ChunkStarts(cord).count(owned->data()), 1u);  // adopted, not copied
  {
    // The copy shares the external node, so clearing the original leaves the count at 1. The node
    // goes when the copy leaves this scope, and the count reaches 2.
    core::Cord copy = cord;
    cord.Clear();
    EXPECT_EQ(released, 1);
  }
  EXPECT_EQ(released, 2);
}

TEST_CASE("CopyTo copies below the sharing threshold and shares nodes from it on") {
  std::mt19937_64 rng(1);
  std::string model;
  const core::Cord source = MakeTreeCord(rng, 4, 1000, &model);
  const std::set<const char*> source_chunks = ChunkStarts(source);
  for (size_t n : {511, 512}) {
    CAPTURE(n);
    core::Cord dest;
    CordByteSink sink(&dest);
    CordReader reader(source);
    // Starting at 100 leaves 900 bytes in the first piece, so both lengths fit inside it and only
    // the threshold separates the two cases.
    reader.Skip(100);
    reader.CopyTo(&sink, n);
    EXPECT_EQ(std::string(dest), model.substr(100, n));
    bool shares = false;
    for (const char* start : ChunkStarts(dest)) {
      // The shared chunk begins 100 bytes into a source piece, so its start matches no source
      // start exactly. The check is whether it falls within a piece's 1000 bytes.
      for (const char* s : source_chunks) shares |= start >= s && start < s + 1000;
    }
    EXPECT_EQ(shares, n == 512);
    EXPECT_EQ(reader.Available(), model.size() - 100 - n);
    EXPECT_EQ(reader.Peek().substr(0, 1), model.substr(100 + n, 1));
  }
}

TEST_CASE("CopyTo into other sinks lends long pieces and copies short ones") {
  std::mt19937_64 rng(2);
  std::string model;
  const core::Cord source = MakeTreeCord(rng, 5, 1000, &model);
  struct Case {
    size_t min_external;
    bool expect_externals;
  };
  // A minimum of 600 lends the four full pieces and copies the last 500 bytes. A minimum of 1 <<
  // 20 is longer than any piece, so nothing is lent.
  for (const Case& c : {Case{600, true}, Case{1u << 20, false}}) {
    CAPTURE(c.min_external);
    StringSink sink(c.min_external);
    CordReader reader(source);
    reader.CopyTo(&sink, 4500);
    EXPECT_EQ(sink.data, model.substr(0, 4500));
    EXPECT_EQ(sink.externals > 0, c.expect_externals);
    // 4500 bytes over 1000-byte pieces make four full appends and one of 500.
    if (!c.expect_externals) EXPECT_EQ(sink.appends, 5);
  }
}

TEST_CASE("ReadCord past the end logs the overrun and returns what there is (child)") {
  // Running in a child lets the test search the log output. Exit code 3 reports wrong bytes and 4
  // a reader that is not at its end.
  auto r = testing::RunInChild([] {
    std::mt19937_64 rng(3);
    std::string model;
    const core::Cord source = MakeTreeCord(rng, 3, 700, &model);
    CordReader reader(source);
    reader.Skip(50);
    // Of 2100 bytes, 2050 are left after the skip, so the request for 5000 is cut to 2050.
    core::Cord read = reader.ReadCord(5000);
    if (std::string(read) != model.substr(50)) _exit(3);
    if (reader.Available() != 0 || !reader.Peek().empty()) _exit(4);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("CordReader::ReadCord() overran input."), std::string::npos);
}

TEST_CASE("Skip of everything available leaves the reader at its end") {
  std::mt19937_64 rng(4);
  std::string model;
  const core::Cord source = MakeTreeCord(rng, 3, 900, &model);
  CordReader reader(source);
  reader.Skip(10);
  // This asks for exactly the 2690 bytes left, more than the current chunk holds, so Skip jumps to
  // the end without walking the tree.
  reader.Skip(reader.Available());
  EXPECT_EQ(reader.Available(), 0u);
  EXPECT(reader.Peek().empty());
}

TEST_CASE("a reader over an inline cord has one chunk") {
  const core::Cord cord("short value");
  CordReader reader(cord);
  EXPECT_EQ(reader.Peek(), "short value");
  reader.Skip(11);
  EXPECT(reader.Peek().empty());
  CordReader again(cord);
  // Five of eleven bytes is less than the whole cord, so this read copies bytes instead of
  // assigning the source cord.
  EXPECT_EQ(std::string(again.ReadCord(5)), "short");
  EXPECT_EQ(again.Peek(), " value");
}

TEST_CASE("random reads through a reader agree with std::string") {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::string model;
    core::Cord source;
    switch (round % 3) {
      case 0:
        source = MakeTreeCord(rng, 1 + rng() % 30, 1 + rng() % 3000, &model);
        break;
      case 1:
        model = RandomString(rng, 16 + rng() % 4000);
        source = core::Cord(model);  // a single flat
        break;
      default:
        source = MakeTreeCord(rng, 8, 600, &model);
        // From 4800 bytes this keeps 4700, dropping 37 at the front and 63 at the back, so both
        // cuts fall inside a piece.
        source = source.Subcord(37, model.size() - 100);  // substrings at the ends
        model = model.substr(37, model.size() - 100);
        break;
    }
    CordReader reader(source);
    size_t pos = 0;
    while (pos < model.size()) {
      CAPTURE(round);
      CAPTURE(pos);
      REQUIRE_EQ(reader.Available(), model.size() - pos);
      const std::string_view peek = reader.Peek();
      REQUIRE_FALSE(peek.empty());
      REQUIRE_EQ(peek, std::string_view(model).substr(pos, peek.size()));
      // The range includes 0, which must leave the position unchanged, and the exact remainder
      // when fewer than 6000 bytes are left. Lengths stop at 5999.
      const size_t n = rng() % std::min<size_t>(model.size() - pos + 1, 6000);
      switch (rng() % 3) {
        case 0:
          reader.Skip(n);
          break;
        case 1:
          REQUIRE_EQ(std::string(reader.ReadCord(n)), model.substr(pos, n));
          break;
        default: {
          // Starting from a non-empty cord checks that CopyTo appends rather than replaces.
          core::Cord dest("x");
          CordByteSink sink(&dest);
          reader.CopyTo(&sink, n);
          REQUIRE_EQ(std::string(dest), "x" + model.substr(pos, n));
          break;
        }
      }
      pos += n;
    }
    EXPECT(reader.Peek().empty());
  }
}

}  // namespace
}  // namespace strings
