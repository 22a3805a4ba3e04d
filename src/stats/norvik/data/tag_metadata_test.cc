/*
 * Compares the embedded table with its source by bringing both to the same text form, one line per
 * record. A separate Python decoder produces that form a third time, so an error shared by the C++
 * writer and reader would still show. The remaining cases check a few required keys and feed good
 * and damaged streams to the decompressor.
 */
#include "stats/norvik/data/tag_metadata.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msg/io/gzip_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using stats_norvik::TagMetadata;
using stats_norvik::TagMetadataCollection;
using stats_norvik::data::EmbeddedFileToc;
using stats_norvik::data::GetTagMetadata;
using stats_norvik::data::GunzipSerializedProto;

// One record as a line: key, the four flags as 0/1 (unset reads 0), the propagation numbers.
std::string DescribeTagMetadata(const TagMetadata& record) {
  // A record with key "k", only the critical flag set, and propagation over STORAGE and RPC
  // becomes "k 0 1 0 0 1,3".
  std::string line = record.key();
  // The order must match columns two to five of the table, since the lines are compared as text.
  for (bool flag : {record.contains_pii(), record.critical(), record.is_layer_local(),
                    record.exclude_from_stats()}) {
    line += flag ? " 1" : " 0";
  }
  line += " ";
  for (int i = 0; i < record.allow_propagation_via_size(); ++i) {
    line += (i > 0 ? "," : "") + std::to_string(record.allow_propagation_via(i));
  }
  // Matches the "-" that the table uses for an empty list.
  if (record.allow_propagation_via_size() == 0) line += "-";
  return line + "\n";
}

// The source table in the same form.
std::string DescribeSourceTable() {
  std::ifstream in(NORVIK_TAG_METADATA_TABLE);
  REQUIRE(in.good());
  std::string described;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string key;
    fields >> key;
    described += key;
    for (int i = 0; i < 4; ++i) {
      std::string flag;
      fields >> flag;
      // Anything but "yes" reads as 0 here; the embedding tool has already refused spellings other
      // than yes and no.
      described += flag == "yes" ? " 1" : " 0";
    }
    std::string via;
    fields >> via;
    for (const auto& [name, number] :
         {std::pair<std::string, std::string>{"STORAGE", "1"}, {"QUEUE", "2"}, {"RPC", "3"}}) {
      // Swaps names for numbers in place, so "STORAGE,RPC" becomes "1,3" and "-" stays as it is.
      // The loop ends because a digit never brings a name back.
      for (size_t at = via.find(name); at != std::string::npos; at = via.find(name)) {
        via.replace(at, name.size(), number);
      }
    }
    described += " " + via + "\n";
  }
  return described;
}

// Decodes the embedded file with python3's gzip module and a wire-format reader of its own.
constexpr char kEmbeddedMetadataReader[] = R"PY(
import gzip, sys
data = gzip.decompress(open(sys.argv[1], 'rb').read())
def varint(b, i):
    v = s = 0
    while True:
        c = b[i]; i += 1
        v |= (c & 0x7f) << s; s += 7
        if c < 0x80: return v, i
def fields(b):
    i = 0
    while i < len(b):
        tag, i = varint(b, i)
        number, kind = tag >> 3, tag & 7
        if kind == 0:
            v, i = varint(b, i)
        elif kind == 2:
            n, i = varint(b, i); v = b[i:i + n]; i += n
        else:
            raise SystemExit('unexpected wire type %d' % kind)
        yield number, kind, v
out = []
for number, kind, record in fields(data):
    assert number == 1 and kind == 2
    key, flags, via = '', {3: 0, 6: 0, 7: 0, 9: 0}, []
    for n, k, v in fields(record):
        if n == 1: key = v.decode()
        elif n in flags: flags[n] = v
        elif n == 8 and k == 0: via.append(v)
        elif n == 8:
            j = 0
            while j < len(v):
                x, j = varint(v, j); via.append(x)
        else: raise SystemExit('unexpected field %d' % n)
    out.append('%s %d %d %d %d %s' % (key, flags[3], flags[6], flags[7], flags[9],
                                      ','.join(map(str, via)) or '-'))
print('\n'.join(out))
)PY";

// Order counts in both comparisons: the records must come in the order of the table's rows, not
// merely be the same set.
TEST_CASE("The embedded metadata is the source table, as python3 decodes it too") {
  const EmbeddedFileToc* toc = stats_norvik::data::tag_metadata_binaryproto_gz_create();
  REQUIRE(toc != nullptr);
  EXPECT_EQ(std::string(toc->name), "stats/norvik/data/tag_metadata.binaryproto.gz");
  // The next two checks read bytes 0 and 1, so a shorter file has to stop the test here.
  REQUIRE_GT(toc->size, 2u);
  // Every gzip stream begins with these two bytes; a zlib stream would not.
  EXPECT_EQ(static_cast<unsigned char>(toc->data[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(toc->data[1]), 0x8b);

  const TagMetadataCollection collection = GetTagMetadata();
  std::string ours;
  for (int i = 0; i < collection.tag_metadata_size(); ++i) {
    const TagMetadata& record = collection.tag_metadata(i);
    EXPECT(record.has_key());
    // The embedding tool sets this field for "no" too, so its absence would mean a record made
    // some other way. Owner and description have no column in the table.
    EXPECT(record.has_contains_pii());
    EXPECT(!record.has_owner());
    EXPECT(!record.has_description());
    ours += DescribeTagMetadata(record);
  }
  EXPECT_EQ(ours, DescribeSourceTable());

  ::testing::TempDir dir;
  // The length is passed because compressed data may contain zero bytes, at which a plain C string
  // would end.
  dir.Write("metadata.gz", std::string(toc->data, toc->size));
  dir.Write("reader.py", kEmbeddedMetadataReader);
  const std::string decoded =
      ::testing::RunCommand(std::string(::testing::Python3()) + " '" + dir.path() +
                            "/reader.py' '" + dir.path() + "/metadata.gz'");
  // Python's print ends the last line with a newline, just as each line of `ours` ends with one.
  EXPECT_EQ(decoded, ours);
}

TEST_CASE("The built-in table holds the fixed keys and a few personal-data keys") {
  const TagMetadataCollection collection = GetTagMetadata();
  int pii = 0;
  bool cid_critical = false;
  std::vector<std::string> keys;
  for (int i = 0; i < collection.tag_metadata_size(); ++i) {
    const TagMetadata& record = collection.tag_metadata(i);
    keys.push_back(record.key());
    pii += record.contains_pii() ? 1 : 0;
    if (record.key() == "cid") cid_critical = record.critical();
  }
  for (const char* fixed : {"originator", "caller", "method", "cid", "schedc"}) {
    CAPTURE(fixed);
    // The vector holds std::string, so the comparison is by content and not by pointer.
    EXPECT(std::find(keys.begin(), keys.end(), fixed) != keys.end());
  }
  // Also fails when the key is missing, because the flag starts out false.
  EXPECT(cid_critical);
  // A lower bound, so rows can be added to the table without touching this test.
  EXPECT_GE(pii, 3);
}

// Handles small inputs only: the whole text has to fit in the first chunk that the stream offers,
// and the test stops if it does not.
std::string CompressForTest(const std::string& bytes, msg::io::GzipOutputStream::Format format) {
  std::string compressed;
  {
    msg::io::StringOutputStream sink(&compressed);
    msg::io::GzipOutputStream::Options options;
    options.format = format;
    msg::io::GzipOutputStream gzip(&sink, options);
    void* chunk;
    int size;
    REQUIRE(gzip.Next(&chunk, &size));
    REQUIRE_GE(static_cast<size_t>(size), bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(chunk));
    // Gives back the part of the chunk that was not filled, which would otherwise end up in the
    // compressed data.
    gzip.BackUp(size - static_cast<int>(bytes.size()));
    // Must come before `compressed` is returned, since the end of the stream is written only here.
    REQUIRE(gzip.Close());
  }
  return compressed;
}

TEST_CASE("GunzipSerializedProto reads gzip and zlib and refuses broken data") {
  TagMetadataCollection collection;
  TagMetadata* record = collection.add_tag_metadata();
  record->set_key("k");
  record->set_contains_pii(true);
  const std::string serialized = collection.SerializeAsString();
  const std::string gzip = CompressForTest(serialized, msg::io::GzipOutputStream::GZIP);
  const std::string zlib = CompressForTest(serialized, msg::io::GzipOutputStream::ZLIB);
  // A length-delimited field whose length runs past the end.
  const std::string bad_wire = CompressForTest("\x0a\x7f" "abc", msg::io::GzipOutputStream::GZIP);
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // The failures come from different stages. Uncompressed and damaged input fails while
  // decompressing, whereas the malformed message decompresses well and fails in the parser: its
  // field announces 127 bytes and three follow. The corrupted case keeps the first 12 bytes, which
  // covers the 10-byte gzip header, overwrites the next 8 and keeps the rest, so its length is
  // unchanged.
  const Case cases[] = {
      {"gzip", gzip, true},
      {"zlib", zlib, true},
      {"not compressed", serialized, false},
      {"gzip cut short", gzip.substr(0, gzip.size() / 2), false},
      {"gzip with a corrupted body", gzip.substr(0, 12) + std::string(8, '\xff') + gzip.substr(20),
       false},
      {"gzip of a malformed message", bad_wire, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // The record only points into `c.bytes`, which outlives the call.
    const EmbeddedFileToc toc = {"test", c.bytes.data(), c.bytes.size()};
    const auto result = GunzipSerializedProto(toc);
    // Has to stop the test on a mismatch, since the branch below reads the value or the error
    // according to `c.ok`.
    REQUIRE_EQ(result.ok(), c.ok);
    if (c.ok) {
      REQUIRE_EQ(result->tag_metadata_size(), 1);
      EXPECT_EQ(result->tag_metadata(0).key(), "k");
      EXPECT(result->tag_metadata(0).contains_pii());
    } else {
      EXPECT(result.status().code() == core::StatusCode::kInvalidArgument);
      EXPECT_EQ(result.status().message(), "Failed to decompress embedded data");
    }
  }
}

}  // namespace
