#include "testing/files.h"
#include "zuraradi/java/launcher/zip_entry_reader.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/java/launcher/zip_fixture.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using testing_zip::ElfPrefix;
using testing_zip::MakeArchive;
using testing_zip::WriteTempFile;

using testing::ReadFile;

// Text that deflates well, so that the archive tool stores it compressed; long enough that its
// inflation needs more than one step of room.
std::string Text() {
  std::string text;
  for (int i = 0; i < 8000; ++i) text += "line " + std::to_string(i) + " of the manifest\n";
  return text;
}

// The bytes of an archive the zip tool makes of "META-INF/MANIFEST.MF" holding Text() and an
// empty "empty.txt", with `options` given to the tool.
std::string ToolArchive(const std::string& options) {
  const std::string dir = WriteTempFile("tool" + options + ".dir", "");
  const std::string root = dir + "d";
  const std::string archive = dir + ".zip";
  REQUIRE_EQ(system(("mkdir -p '" + root + "/META-INF' && touch '" + root + "/empty.txt'").c_str()),
             0);
  std::ofstream(root + "/META-INF/MANIFEST.MF", std::ios::binary) << Text();
  REQUIRE_EQ(system(("cd '" + root + "' && zip -q -X " + options + " '" + archive +
                     "' META-INF/MANIFEST.MF empty.txt")
                        .c_str()),
             0);
  return ReadFile(archive);
}

std::string LittleEndian32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
  return bytes;
}

// `archive` (whose end record closes the file) with an archive comment of `size` bytes.
std::string WithComment(std::string archive, size_t size) {
  archive[archive.size() - 2] = static_cast<char>(size & 0xFF);
  archive[archive.size() - 1] = static_cast<char>(size >> 8);
  return archive + std::string(size, 'c');
}

TEST_CASE("entries are read from stored, deflated, zip64 and executable archives") {
  const std::string deflated = ToolArchive("-9");
  REQUIRE_NE(deflated.find(std::string("\x08\x00", 2)), std::string::npos);
  REQUIRE_EQ(deflated.compare(deflated.size() - 2, 2, std::string("\0\0", 2)), 0);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"deflated", deflated},
      {"zip64 records", ToolArchive("-fz")},
      // The end record is searched for near the end first, then as far back as a comment reaches.
      {"short comment", WithComment(deflated, 100)},
      {"long comment", WithComment(deflated, 3000)},
      {"longest comment", WithComment(deflated, 0xFFFF)},
      // Offsets counted from the start of the whole file.
      {"behind an image",
       MakeArchive(ElfPrefix(), {{"empty.txt", ""}, {"META-INF/MANIFEST.MF", Text()}})},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto reader = ZipEntryReader::Open(WriteTempFile("ok.zip", c.bytes));
    REQUIRE(reader != nullptr);
    std::string contents = "old";
    EXPECT(reader->Read("META-INF/MANIFEST.MF", &contents));
    EXPECT_EQ(contents, Text());
    EXPECT(reader->Read("empty.txt", &contents));
    EXPECT_EQ(contents, "");
    EXPECT_FALSE(reader->Read("META-INF/MANIFEST", &contents));
    EXPECT_FALSE(reader->Read("missing", &contents));
  }
}

TEST_CASE("a damaged archive does not open") {
  const std::string good = ToolArchive("-9");
  const size_t directory = good.find("PK\x01\x02");
  REQUIRE_NE(directory, std::string::npos);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"not a zip", std::string(4096, 'x')},
      // Offsets counted from the archive's own start, as when a zip is merely appended.
      {"appended without moving its offsets", ElfPrefix() + good},
      {"end record cut short", good.substr(0, good.size() - 5)},
      {"cut inside the central directory",
       good.substr(0, directory + 20) + good.substr(good.size() - 22)},
      {"directory record without its signature",
       good.substr(0, directory) + "XX" + good.substr(directory + 2)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(ZipEntryReader::Open(WriteTempFile("bad.zip", c.bytes)), nullptr);
  }
  EXPECT_EQ(ZipEntryReader::Open("/nonexistent/x.zip"), nullptr);
}

TEST_CASE("a damaged entry is not read") {
  const std::string good = ToolArchive("-9");
  const size_t local = good.find("PK\x03\x04");
  const size_t directory = good.find("PK\x01\x02");
  REQUIRE_NE(local, std::string::npos);
  REQUIRE_NE(directory, std::string::npos);
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // The manifest is the first entry: its data begins after the local header and its name.
  const size_t data = local + 30 + std::string("META-INF/MANIFEST.MF").size();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"compressed data changed", patched(data + 40, "\xAA\x55\xAA\x55")},
      {"checksum changed", patched(directory + 16, "\x01\x02\x03\x04")},
      {"unknown method", patched(directory + 10, std::string("\x0C\x00", 2))},
      {"encrypted", patched(directory + 8, std::string("\x01\x00", 2))},
      {"size larger than the data", patched(directory + 24, "\xFF\xFF\x03\x00")},
      {"size one byte short of the data",
       patched(directory + 24, LittleEndian32(static_cast<uint32_t>(Text().size() - 1)))},
      {"size far short of the data", patched(directory + 24, LittleEndian32(100))},
      {"local header missing", patched(local, "XXXX")},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto reader = ZipEntryReader::Open(WriteTempFile("damaged.zip", c.bytes));
    REQUIRE(reader != nullptr);
    std::string contents;
    EXPECT_FALSE(reader->Read("META-INF/MANIFEST.MF", &contents));
    EXPECT(reader->Read("empty.txt", &contents));
  }
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
