/*
 * Checks the byte array texts against tables of chosen inputs and against Python. The tables cover
 * the padding, the limits of well-formed UTF-8 and the choice of members. The comparison generates
 * repeatable random inputs, writes them as hex lines for a script run in a child process, and
 * matches its output line by line with the results computed here. It therefore needs a Python 3
 * interpreter when the tests run.
 */
#include "zuraradi/zuvo/debuglets/java/byte_array_text.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// Gives two lower-case digits per byte with no separator, so {0x0A, 0xFF} becomes "0aff", a form
// that Python's bytes.fromhex reads. It also labels failing cases.
std::string ByteTextHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

TEST_CASE("Base64Encode pads the last group and uses the standard alphabet") {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The lengths leave remainders of 0, 1 and 2 bytes. FB EF BE splits into four six-bit values of
  // 62, hence "++++", and FF FE reaches the last character of the alphabet.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x68, 0xC3, 0xA9}, "aMOp"},
      {{0xFF, 0xFE}, "//4="},
      {{0xFB, 0xEF, 0xBE}, "++++"},
      {{0x00}, "AA=="},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "/////w=="},
  };
  for (const Case& c : cases) {
    CAPTURE(ByteTextHex(c.bytes));
    EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.text);
  }
}

TEST_CASE("ValidateUtf8 stops before the first malformed, overlong, surrogate or cut character") {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t valid;
  };
  // `valid` counts bytes, not characters: in the last case "ok" and one three-byte character make
  // 5, and the cut C3 is left out. Most limits are met from both sides, such as U+D7FF and U+D800.
  const Case cases[] = {
      {{}, 0},
      {{'a', 'b'}, 2},
      {{0x68, 0xC3, 0xA9}, 3},
      {{0xFF, 0xFE}, 0},
      {{'a', 0x80}, 1},                    // continuation byte where a character starts
      {{'a', 0xF8, 0x88, 0x80, 0x80}, 1},  // no five-byte characters
      {{0xC0, 0x80}, 0},                   // overlong two-byte NUL
      {{0xC1, 0xBF}, 0},                   // overlong two-byte U+007F
      {{0xC2, 0x80}, 2},                   // smallest two-byte character
      {{0xE0, 0x9F, 0xBF}, 0},             // overlong three-byte
      {{0xE0, 0xA0, 0x80}, 3},             // U+0800
      {{0xED, 0x9F, 0xBF}, 3},             // U+D7FF
      {{'x', 0xED, 0xA0, 0x80}, 1},        // surrogate U+D800
      {{0xED, 0xBF, 0xBF}, 0},             // surrogate U+DFFF
      {{0xEE, 0x80, 0x80}, 3},             // U+E000
      {{0xF0, 0x8F, 0xBF, 0xBF}, 0},       // overlong four-byte
      {{0xF0, 0x90, 0x80, 0x80}, 4},       // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, 4},       // U+10FFFF
      {{0xF4, 0x90, 0x80, 0x80}, 0},       // above U+10FFFF
      {{'h', 'i', 0xE2, 0x82}, 2},         // cut three-byte character
      {{'h', 0xF0, 0x9F, 0x98}, 1},        // cut four-byte character
      {{0xC3, 'a'}, 0},                    // missing continuation byte
      {{'o', 'k', 0xE2, 0x82, 0xAC, 0xC3}, 5},
  };
  for (const Case& c : cases) {
    CAPTURE(ByteTextHex(c.bytes));
    EXPECT_EQ(ValidateUtf8(c.bytes.data(), c.bytes.size()), c.valid);
  }
}

TEST_CASE("A byte array shows $utf8 when at most two trailing bytes are invalid, then $base64") {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* utf8;    // null: no "$utf8"
    const char* base64;  // null: nothing at all
  };
  const Case cases[] = {
      {{0x68, 0xC3, 0xA9}, "\"h\xC3\xA9\"", "aMOp"},
      {{0xFF, 0xFE}, nullptr, "//4="},
      {{}, nullptr, nullptr},
      // One- and two-byte arrays are shown as text too.
      {{'A'}, "\"A\"", "QQ=="},
      {{'o', 'k'}, "\"ok\"", "b2s="},
      {{'o', 0xFF}, "\"o\"", "b/8="},
      // Cut by the capture after two bytes of a three-byte character: still
      // text.
      {{'a', 'b', 0xE2, 0x82}, "\"ab\"", "YWLigg=="},
      // Three bytes of a four-byte character left over: no longer text.
      {{'a', 0xF0, 0x9F, 0x98}, nullptr, "YfCfmA=="},
      {{0xC3}, nullptr, "ww=="},
  };
  for (const Case& c : cases) {
    CAPTURE(ByteTextHex(c.bytes));
    std::vector<std::unique_ptr<VariableModel>> out;
    AppendByteArrayTexts(c.bytes, &out);
    // Only the empty array has no Base64 text; its output must stay empty, so there are no members
    // to look at.
    if (c.base64 == nullptr) {
      EXPECT(out.empty());
      continue;
    }
    // Stops the test on a wrong count, before the members are indexed.
    REQUIRE_EQ(out.size(), c.utf8 != nullptr ? 2u : 1u);
    if (c.utf8 != nullptr) {
      EXPECT_EQ(out[0]->name, "$utf8");
      EXPECT_EQ(out[0]->type, "String");
      EXPECT(out[0]->value.has_value);
      EXPECT_EQ(out[0]->value.value, c.utf8);
    }
    // "$base64" is expected last whether or not "$utf8" comes before it.
    const VariableModel& base64 = *out.back();
    EXPECT_EQ(base64.name, "$base64");
    EXPECT_EQ(base64.type, "String");
    EXPECT(base64.value.has_value);
    EXPECT_EQ(base64.value.value, c.base64);
  }
}

// Random inputs mixing plain bytes with encodings of random code points
// (surrogates, the largest planes and overlong forms included), so that valid
// prefixes reach far into the input.
std::vector<std::vector<uint8_t>> RandomByteTextInputs() {
  // The fixed seed gives the same inputs on every run. Taking rng() % n also keeps them equal
  // across standard libraries, which the standard distributions would not promise.
  std::mt19937 rng(20261216);
  std::vector<std::vector<uint8_t>> inputs;
  for (int n = 0; n < 600; ++n) {
    // Lengths run from 0 to 300, so an empty array can occur too.
    const size_t target = rng() % 301;
    std::vector<uint8_t> bytes;
    while (bytes.size() < target) {
      const uint32_t pick = rng() % 100;
      // About 2 in 100 picks add one arbitrary byte, which may end the valid prefix there.
      if (pick < 2) {
        bytes.push_back(static_cast<uint8_t>(rng()));
        continue;
      }
      // The ranges favour short encodings so that prefixes grow long. The last one reaches
      // 0x13FFFF, beyond the largest scalar but still within the 21 bits of the four-byte form.
      uint32_t cp = 0;
      if (pick < 40)
        cp = rng() % 0x80;
      else if (pick < 60)
        cp = rng() % 0x800;
      else if (pick < 80)
        cp = rng() % 0x10000;
      else
        cp = rng() % 0x140000;
      // One time in fifty the four-byte form is forced, which makes smaller code points overlong:
      // 0x41 becomes F0 80 81 81.
      const uint32_t form = rng() % 50 == 0 ? 4
                                            : (cp < 0x80      ? 1
                                               : cp < 0x800   ? 2
                                               : cp < 0x10000 ? 3
                                                              : 4);
      if (form == 1) {
        bytes.push_back(static_cast<uint8_t>(cp));
      } else if (form == 2) {
        bytes.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
      } else if (form == 3) {
        bytes.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
      } else {
        bytes.push_back(static_cast<uint8_t>(0xF0 | ((cp >> 18) & 0x07)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        bytes.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
      }
    }
    // The last character may overrun the target by up to three bytes. The loop ends at or above
    // the target, so this only cuts, sometimes in the middle of a character.
    bytes.resize(target);
    inputs.push_back(std::move(bytes));
  }
  return inputs;
}

TEST_CASE("Base64Encode and ValidateUtf8 agree with python3's base64 and strict UTF-8 decoder") {
  const std::vector<std::vector<uint8_t>> inputs = RandomByteTextInputs();
  ::testing::TempDir dir;
  // Both texts get one line per input in the same order, so a line's index also finds its input.
  std::string hex_lines;
  std::string ours;
  size_t long_prefixes = 0;
  for (const std::vector<uint8_t>& bytes : inputs) {
    hex_lines += ByteTextHex(bytes) + "\n";
    const uint32_t valid = ValidateUtf8(bytes.data(), bytes.size());
    if (valid >= 20) ++long_prefixes;
    ours += Base64Encode(bytes.data(), bytes.size()) + " " + std::to_string(valid) + "\n";
  }
  // The inputs must exercise long valid prefixes, not only early stops.
  EXPECT_GT(long_prefixes, inputs.size() / 4);
  // Hex keeps newline bytes in the data from splitting a line. Every line ends in a newline, so an
  // empty array still has its own line and the script drops just the final empty piece.
  dir.Write("inputs.txt", hex_lines);
  // The decoder's e.start is the index where the first bad sequence begins, which is the prefix
  // length ValidateUtf8 has to return.
  dir.Write("reference.py", R"PY(
import base64, sys
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    data = bytes.fromhex(line)
    try:
        data.decode('utf-8', 'strict')
        valid = len(data)
    except UnicodeDecodeError as e:
        valid = e.start
    print(base64.b64encode(data).decode('ascii') + ' ' + str(valid))
)PY");
  const std::string reference =
      ::testing::RunCommand(std::string(::testing::Python3()) + " '" + dir.path() +
                            "/reference.py' '" + dir.path() + "/inputs.txt'");
  std::istringstream ours_lines(ours);
  std::istringstream reference_lines(reference);
  std::string ours_line;
  std::string reference_line;
  size_t index = 0;
  size_t compared = 0;
  while (std::getline(reference_lines, reference_line)) {
    // Fails if the script printed more lines than there are inputs, which also keeps inputs[index]
    // in range.
    REQUIRE(std::getline(ours_lines, ours_line));
    CAPTURE(ByteTextHex(inputs[index]));
    EXPECT_EQ(ours_line, reference_line);
    ++index;
    ++compared;
  }
  // The loop follows the script's output, so a script that failed or stopped early would pass
  // unnoticed without this count.
  EXPECT_EQ(compared, inputs.size());
}

}  // namespace
}  // namespace zuraradi::zuvo
