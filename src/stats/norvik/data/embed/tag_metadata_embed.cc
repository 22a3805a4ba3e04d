// Build tool: turns the text table of built-in tag metadata into the C++ source that embeds it.
//
//   norvik_tag_metadata_embed <table> <output.cc>
//
// Reads the table (see stats/norvik/data/tag_metadata.table for its columns), builds one
// stats_norvik.TagMetadataCollection, serialises it, gzip-compresses the bytes and writes them as
// the file behind stats_norvik::data::tag_metadata_binaryproto_gz_create. The output is replaced
// only when its text changes. Exits with status 1 and a message naming the line on a bad table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msg/io/gzip_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "stats/norvik/proto/tag_metadata.msg.h"

namespace {

// Being noreturn, it lets ParseYesNo end in a call to it without a return value. Table errors
// arrive here before main opens the output for writing, so they leave an existing output as it
// was.
[[noreturn]] void FailEmbedding(const std::string& message) {
  std::fprintf(stderr, "norvik_tag_metadata_embed: %s\n", message.c_str());
  std::exit(1);
}

bool ParseYesNo(const std::string& text, int line) {
  if (text == "yes") return true;
  if (text == "no") return false;
  FailEmbedding("line " + std::to_string(line) + ": expected yes or no, not '" + text + "'");
}

// "-" stands for an empty list. "STORAGE,RPC" adds two values in that order, and a name given
// twice is added twice. An empty name between two commas counts as unknown and fails.
void AddPropagation(const std::string& list, int line, stats_norvik::TagMetadata* record) {
  if (list == "-") return;
  std::stringstream parts(list);
  std::string name;
  while (std::getline(parts, name, ',')) {
    if (name == "STORAGE") {
      record->add_allow_propagation_via(stats_norvik::TagPropagation_STORAGE);
    } else if (name == "QUEUE") {
      record->add_allow_propagation_via(stats_norvik::TagPropagation_QUEUE);
    } else if (name == "RPC") {
      record->add_allow_propagation_via(stats_norvik::TagPropagation_RPC);
    } else {
      FailEmbedding("line " + std::to_string(line) + ": unknown propagation '" + name + "'");
    }
  }
}

stats_norvik::TagMetadataCollection ReadTable(const char* path) {
  std::ifstream in(path);
  if (!in) FailEmbedding(std::string("cannot read ") + path);
  stats_norvik::TagMetadataCollection collection;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    // Skipped lines have already been counted, so the number in an error message matches the line
    // in the table. Only a '#' in the very first position makes a comment.
    if (text.empty() || text[0] == '#') continue;
    std::stringstream fields(text);
    std::vector<std::string> columns;
    for (std::string field; fields >> field;) columns.push_back(field);
    // Columns are split at any run of whitespace, so the propagation list must be written without
    // spaces: "STORAGE, RPC" would make a seventh column.
    if (columns.size() != 6) {
      FailEmbedding("line " + std::to_string(line) + ": expected 6 columns");
    }
    stats_norvik::TagMetadata* record = collection.add_tag_metadata();
    record->set_key(columns[0]);
    // Set for "no" as well, so that every record carries this field; the three flags below stay
    // unset unless the table says yes.
    record->set_contains_pii(ParseYesNo(columns[1], line));
    if (ParseYesNo(columns[2], line)) record->set_critical(true);
    if (ParseYesNo(columns[3], line)) record->set_is_layer_local(true);
    if (ParseYesNo(columns[4], line)) record->set_exclude_from_stats(true);
    AddPropagation(columns[5], line, record);
  }
  return collection;
}

// Copies the input into the buffers that the stream hands out. With 100 bytes and chunks of 64,
// the first pass copies 64, the second copies 36 and gives back 28.
std::string Gzip(const std::string& bytes) {
  std::string compressed;
  {
    msg::io::StringOutputStream sink(&compressed);
    msg::io::GzipOutputStream gzip(&sink);
    void* chunk;
    int size;
    size_t done = 0;
    while (done < bytes.size()) {
      if (!gzip.Next(&chunk, &size)) FailEmbedding("compression failed");
      const size_t n = std::min(bytes.size() - done, static_cast<size_t>(size));
      std::copy(bytes.data() + done, bytes.data() + done + n, static_cast<char*>(chunk));
      done += n;
      // Without this the unused tail of the last chunk would be compressed as if it were data.
      if (n < static_cast<size_t>(size)) gzip.BackUp(size - static_cast<int>(n));
    }
    // Close writes out what is still buffered and the gzip trailer, so it must come before the
    // result is used.
    if (!gzip.Close()) FailEmbedding("compression failed");
  }
  return compressed;
}

// Lays the bytes out 16 to a line: 17 bytes give one full line and a second line with a single
// byte.
std::string SourceText(const std::string& compressed) {
  std::string bytes;
  char hex[8];
  for (size_t i = 0; i < compressed.size(); ++i) {
    if (i % 16 == 0) bytes += "    ";
    // The cast keeps a byte such as 0x8b from being sign-extended where char is signed. One byte
    // then takes five characters and the terminator, which fits the buffer.
    std::snprintf(hex, sizeof(hex), "0x%02x,", static_cast<unsigned char>(compressed[i]));
    bytes += hex;
    bytes += i % 16 == 15 || i + 1 == compressed.size() ? "\n" : " ";
  }
  return "// Made by the build from stats/norvik/data/tag_metadata.table: the gzip-compressed\n"
         "// serialised built-in tag metadata.\n"
         "#include \"stats/norvik/data/tag_metadata.h\"\n"
         "\n"
         "namespace stats_norvik {\n"
         "namespace data {\n"
         "namespace {\n"
         "\n"
         "const unsigned char kTagMetadataBinaryprotoGz[] = {\n" +
         bytes +
         "};\n"
         "\n"
         "}  // namespace\n"
         "\n"
         "const EmbeddedFileToc* tag_metadata_binaryproto_gz_create() {\n"
         "  static const EmbeddedFileToc toc = {\n"
         "      \"stats/norvik/data/tag_metadata.binaryproto.gz\",\n"
         "      reinterpret_cast<const char*>(kTagMetadataBinaryprotoGz),\n"
         "      sizeof(kTagMetadataBinaryprotoGz)};\n"
         "  return &toc;\n"
         "}\n"
         "\n"
         "}  // namespace data\n"
         "}  // namespace stats_norvik\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) FailEmbedding("usage: norvik_tag_metadata_embed <table> <output.cc>");
  const stats_norvik::TagMetadataCollection collection = ReadTable(argv[1]);
  const std::string text = SourceText(Gzip(collection.SerializeAsString()));
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream old_text;
  old_text << old.rdbuf();
  // An unchanged output keeps its modification time, so a build that goes by timestamps does not
  // compile it again. A missing output leaves `old` in a failed state and is written.
  if (old && old_text.str() == text) return 0;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also sees errors that appear only on the final
  // write.
  out.close();
  if (!out) FailEmbedding(std::string("cannot write ") + argv[2]);
  return 0;
}
