// Random and mutated schema texts through the compiler: no crash, hang or sanitizer report; a
// rejection names a line and column inside the input, an acceptance gives canonical bytes.
// MSGC_FUZZ_ITERATIONS sets how many inputs each source of them makes (default below).
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/strings/numbers.h"
#include "core/strings/str_cat.h"
#include "msg/compiler/compiler.h"
#include "msg/compiler/testing/canonical_checker.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

// The mutation test makes this many inputs for each of the five corpus schemas, 3000 in all; the
// random-byte test makes 600.
constexpr int kDefaultIterations = 600;
// A fixed seed makes each run produce the same inputs, so a failure can be repeated.
constexpr uint64_t kSeed = 0x5eed0d1;

// An unset, unparsable, zero or negative setting falls back to the default, so a bad value can't
// turn the tests into empty loops.
int Iterations() {
  const char* env = std::getenv("MSGC_FUZZ_ITERATIONS");
  int n = 0;
  return env != nullptr && core::numbers_internal::safe_strto32_base(env, &n, 10) && n > 0
             ? n
             : kDefaultIterations;
}

// Declares its own options and uses them in the same text, so mutations also reach option
// interpretation and aggregate values. Its import has to resolve without an import directory,
// since the tests add only this one source.
const char kRichSchema[] = R"(syntax = "proto2";
package fz.inner;
import "net/msg/proto/descriptor.proto";
message Agg { optional int32 a = 1; repeated string b = 2; optional Agg sub = 3; }
extend msg.FieldOptions { optional Agg agg = 50000; repeated sint64 nums = 50001; }
extend msg.MessageOptions { optional double ratio = 50002; }
// A message with most of what a schema can hold.
message Holder {
  option (ratio) = -2.5;
  enum Kind { A = 0; B = 1; C = -3; }
  optional Kind kind = 1 [default = C, (agg) = { a: 5 b: ["x", "y"] sub { a: 1 } }];
  repeated int64 ids = 2 [packed = true, (nums) = -1, (nums) = 2];
  oneof choice { string text = 3 [default = "t\x01"]; Holder self = 4; }
  optional group Part = 5 { required bytes data = 6 [default = "\377"]; }
  extensions 100 to 200, 300 to max;
  reserved 7, 9 to 11;
  reserved "gone";
  message Deeper { message Deepest { optional float f = 1 [default = 1e-3]; } }
}
extend Holder { repeated Holder.Deeper more = 100; }
service Api {
  rpc Get (Holder) returns (stream Holder.Deeper) { option deadline = 1.5; }
}
)";

// Adds what kRichSchema lacks: maps, json_name and an explicit packed = false.
const char kProto3Schema[] = R"(syntax = "proto3";
package fz3;
enum Color { RED = 0; GREEN = 1; }
message Item {
  optional int32 maybe = 1;
  map<string, Item> children = 2;
  map<int64, Color> colors = 3;
  repeated double weights = 4 [packed = false, json_name = "w"];
  oneof o { Color c = 5; bytes raw = 6; }
}
)";

// Returns an empty string when the file can't be opened; Corpus turns that into a test failure.
std::string ReadTreeFile(const std::string& name) {
  std::string path = core::StrCat(VORNEL_SOURCE_DIR "/src/", name);
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

struct Schema {
  std::string name;
  std::string text;
};

// The descriptor schema keeps its own name: under another it would clash with the copy that
// the compiler loads for the standard options.
std::vector<Schema> Corpus() {
  // Schemas can share the name f.proto because every input gets a Compiler of its own.
  std::vector<Schema> corpus = {{"f.proto", kRichSchema}, {"f.proto", kProto3Schema}};
  for (const char* name : {"net/msg/proto/descriptor.proto", "net/msg/proto/empty.proto",
                           "msg/testing/test_messages.schema"}) {
    std::string text = ReadTreeFile(name);
    REQUIRE(!text.empty());
    corpus.push_back({name == std::string(kDescriptorSchemaName) ? name : "f.proto", text});
  }
  return corpus;
}

// Cuts a text into pieces: runs of letters and digits, single other bytes, whitespace runs.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t i = 0;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Each round takes at least one byte and drops none, so the loop ends and Join restores the text
  // exactly. "id = 1;" gives "id", " ", "=", " ", "1", ";".
  while (i < text.size()) {
    size_t j = i + 1;
    if (word(text[i])) {
      while (j < text.size() && word(text[j])) ++j;
    } else if (text[i] == ' ' || text[i] == '\n') {
      while (j < text.size() && (text[j] == ' ' || text[j] == '\n')) ++j;
    }
    pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  return pieces;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// Whether every error about the input names a line and column inside it.
std::string CheckRejection(const std::string& name, const std::string& input,
                           const std::vector<std::string>& errors) {
  // The result is a description of the first problem found; an empty string means the rejection is
  // well formed.
  if (errors.empty()) return "refused without an error";
  std::vector<size_t> line_lengths = {0};
  for (char c : input) {
    if (c == '\n') {
      line_lengths.push_back(0);
    } else {
      ++line_lengths.back();
    }
  }
  const std::string prefix = name + ":";
  bool any = false;
  for (const std::string& e : errors) {
    if (e.compare(0, prefix.size(), prefix) != 0) return "error about another file: " + e;
    any = true;
    size_t colon1 = e.find(':', prefix.size());
    // Expects name:line:column: at the start, as in "f.proto:3:7:". The search starts after the
    // prefix, so colons within the name don't matter.
    size_t colon2 = e.find(':', colon1 + 1);
    // If colon1 is npos, colon1 + 1 wraps to 0 and the second search may still find a colon; that
    // is why both are tested.
    if (colon1 == std::string::npos || colon2 == std::string::npos) return "no position: " + e;
    int line = 0, column = 0;
    if (!core::numbers_internal::safe_strto32_base(e.substr(prefix.size(), colon1 - prefix.size()),
                                                   &line, 10) ||
        !core::numbers_internal::safe_strto32_base(e.substr(colon1 + 1, colon2 - colon1 - 1),
                                                   &column, 10)) {
      return "bad position: " + e;
    }
    if (line < 1 || static_cast<size_t>(line) > line_lengths.size() || column < 1 ||
        static_cast<size_t>(column) > line_lengths[line - 1] + 1) {
      return "position outside the input: " + e;
    }
  }
  return any ? "" : "no error about the input";
}

// Each input is compiled with one of the switch combinations, chosen by `variant`.
std::string CheckOne(const std::string& name, const std::string& input, int variant = 0) {
  CompileOptions options;
  // Variant 0 only interprets options, 1 also adds source info, 2 does neither and 3 only adds
  // source info. Higher numbers repeat the cycle.
  options.source_code_info = (variant & 1) != 0;
  options.interpret_options = (variant & 2) == 0;
  Compiler compiler(options);
  compiler.AddSource(name, input);
  std::string bytes;
  // Both outcomes pass as long as they are well formed; the result is empty then and names the
  // problem otherwise.
  if (compiler.Compile(name, &bytes)) return testing::CheckCanonicalFile(bytes);
  return CheckRejection(name, input, compiler.errors());
}

// Makes one to four edits on whole pieces rather than bytes, so that many results still look
// enough like a schema to get past the tokenizer. Every choice comes from rng, so adding or
// removing a draw changes all later inputs.
std::string Mutate(const std::string& text, std::mt19937_64& rng) {
  std::vector<std::string> pieces = Pieces(text);
  // Treats n = 0 as 1 and gives 0, which avoids a modulo by zero.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n == 0 ? 1 : n)); };
  int edits = 1 + static_cast<int>(rng() % 4);
  std::string garbage_bytes = "{}[]<>();:=,.-\"'\\/*\n\t\x01\xff 0x9e9ab_Z";
  // Emptiness is tested before each edit because erasing or cutting can remove the last piece,
  // after which no index would be valid.
  for (int e = 0; e < edits && !pieces.empty(); ++e) {
    size_t i = pick(pieces.size());
    size_t j = pick(pieces.size());
    switch (rng() % 7) {
      case 0:
        pieces.erase(pieces.begin() + static_cast<long>(i));
        break;
      case 1:
        // The inserted value is an element of the same vector, which vector::insert permits.
        pieces.insert(pieces.begin() + static_cast<long>(i), pieces[j]);
        break;
      case 2:
        std::swap(pieces[i], pieces[j]);
        break;
      case 3:
        // Cuts off the tail, as in a file that ends early; i = 0 leaves an empty input.
        pieces.resize(i);
        break;
      case 4: {
        // Garbage inside an aggregate value, or anywhere when there is none.
        size_t at = i;
        // There is no break, so the last "{" with a piece on both sides wins and the garbage lands
        // right after it.
        for (size_t k = 0; k < pieces.size(); ++k) {
          if (pieces[k] == "{" && k > 0 && k + 1 < pieces.size()) at = k + 1;
        }
        std::string garbage;
        // The bound is drawn again before each pass. The first pass always runs, and the length is
        // between 1 and 6, with 6 the rarest.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) {
          garbage += garbage_bytes[pick(garbage_bytes.size())];
        }
        pieces.insert(pieces.begin() + static_cast<long>(std::min(at, pieces.size())), garbage);
        break;
      }
      case 5:
        // Shifting by 0 to 63 bits gives numbers of all sizes and both signs; a shift by 63 leaves
        // 0 or -1.
        pieces[i] = std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
        break;
      default:
        // The new byte can take any value, including NUL and bytes that are not valid UTF-8.
        if (!pieces[i].empty()) pieces[i][pick(pieces[i].size())] = static_cast<char>(rng());
        break;
    }
  }
  return Join(pieces);
}

// A baseline for the mutation test: if the unedited texts were refused, their mutations would
// mostly exercise rejection.
TEST_CASE("The corpus itself compiles") {
  for (const Schema& schema : Corpus()) {
    Compiler compiler;
    compiler.AddSource(schema.name, schema.text);
    std::string bytes;
    EXPECT(compiler.Compile(schema.name, &bytes));
    EXPECT_EQ(testing::CheckCanonicalFile(bytes), "");
  }
}

TEST_CASE("Mutated schemas never break the compiler") {
  std::mt19937_64 rng(kSeed);
  std::vector<Schema> corpus = Corpus();
  int iterations = Iterations();
  for (int i = 0; i < iterations; ++i) {
    for (const Schema& schema : corpus) {
      std::string input = Mutate(schema.text, rng);
      // Passing i as the variant takes every schema through all four switch combinations.
      std::string problem = CheckOne(schema.name, input, i);
      if (!problem.empty()) {
        CAPTURE(input);
        FAIL_TEST(problem);
      }
    }
  }
}

TEST_CASE("Random bytes never break the compiler") {
  std::mt19937_64 rng(kSeed + 1);
  int iterations = Iterations();
  for (int i = 0; i < iterations; ++i) {
    // Lengths run from 0 to 199, so the empty input can occur too.
    std::string input(static_cast<size_t>(rng() % 200), '\0');
    for (char& c : input) c = static_cast<char>(rng());
    std::string problem = CheckOne("f.proto", input, i);
    if (!problem.empty()) {
      CAPTURE(input);
      FAIL_TEST(problem);
    }
  }
}

// Covers four kinds of depth: nested messages, nested aggregate values, bare open braces and an
// option name with 100000 parts. Recursing once per level could exhaust the stack, so each must
// end in an ordinary error.
TEST_CASE("Nesting 100000 deep is refused without deep recursion") {
  constexpr int kDepth = 100000;
  std::string messages;
  for (int i = 0; i < kDepth; ++i) messages += "message A {";
  messages += std::string(kDepth, '}');
  std::string aggregate =
      "import \"net/msg/proto/descriptor.proto\";\n"
      "message O { optional O o = 1; }\n"
      "extend msg.FileOptions { optional O agg = 50000; }\n"
      "option (agg) = ";
  for (int i = 0; i < kDepth; ++i) aggregate += "{ o ";
  aggregate += std::string(kDepth, '}') + ";\n";
  std::string open_only(kDepth, '{');
  std::string option_name = "import \"net/msg/proto/descriptor.proto\";\n"
                            "message O { optional O o = 1; optional int32 i = 2; }\n"
                            "extend msg.FileOptions { optional O agg = 50000; }\n"
                            "option (agg)";
  // Every part names a real field, as O.o is itself an O, so the path resolves at any length and
  // ends at the integer i.
  for (int i = 0; i < kDepth; ++i) option_name += ".o";
  option_name += ".i = 1;\n";
  for (const std::string* input : {&messages, &aggregate, &open_only, &option_name}) {
    Compiler compiler;
    compiler.AddSource("f.proto", *input);
    std::string bytes;
    EXPECT_FALSE(compiler.Compile("f.proto", &bytes));
    // A refusal alone isn't enough: its errors must also point to a position inside the input.
    EXPECT_EQ(CheckRejection("f.proto", *input, compiler.errors()), "");
  }
}

}  // namespace
}  // namespace msg::compiler
