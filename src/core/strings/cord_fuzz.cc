// Fuzz target: cords against std::string.
//
// The input is a program over two cords, each shadowed by a std::string: every step applies one
// operation to a cord and its string, and the cord must hold exactly its string's bytes after each
// step, read whole, chunk by chunk and through Subcord.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/check.h"
#include "core/strings/cord.h"

namespace {

// The rest of the program: operation codes, lengths and the bytes they append.
class CordFuzzProgram {
 public:
  explicit CordFuzzProgram(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return bytes_.empty(); }
  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return b;
  }
  // Lengths reach past a flat's size now and then: a byte, times 37 when its top bit is set.
  size_t Length() {
    const uint8_t b = Byte();
    return (b & 0x80) ? static_cast<size_t>(b & 0x7F) * 37 : b;
  }
  std::string Text(size_t n) {
    std::string text(bytes_.substr(0, n));
    bytes_.remove_prefix(text.size());
    // Short inputs still make long cords: the text repeats to the asked length.
    if (text.empty()) text = "x";
    while (text.size() < n) text += text.substr(0, n - text.size());
    return text;
  }

 private:
  std::string_view bytes_;
};

void CheckCordHolds(const core::Cord& cord, const std::string& expected) {
  CHECK(cord.size() == expected.size()) << cord.size() << " against " << expected.size();
  CHECK(static_cast<std::string>(cord) == expected);
  std::string chunks;
  for (std::string_view chunk : cord.Chunks()) chunks.append(chunk);
  CHECK(chunks == expected);
}

constexpr int kCordFuzzMaxSteps = 200;
constexpr size_t kCordFuzzMaxBytes = size_t{1} << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CordFuzzProgram program(std::string_view(reinterpret_cast<const char*>(data), size));
  core::Cord cords[2];
  std::string strings[2];
  for (int step = 0; step < kCordFuzzMaxSteps && !program.done(); ++step) {
    const uint8_t op = program.Byte();
    const int i = op & 1;
    core::Cord& cord = cords[i];
    std::string& s = strings[i];
    const core::Cord& other = cords[1 - i];
    const std::string& other_s = strings[1 - i];
    switch ((op >> 1) % 11) {
      case 0: {
        const std::string text = program.Text(program.Length());
        cord.Append(std::string_view(text));
        s += text;
        break;
      }
      case 1: {
        std::string text = program.Text(program.Length());
        s += text;
        cord.Append(std::move(text));
        break;
      }
      case 2: {
        const std::string text = program.Text(program.Length());
        cord.Prepend(text);
        s.insert(0, text);
        break;
      }
      case 3: {
        const size_t n = program.Length() % (s.size() + 1);
        cord.RemovePrefix(n);
        s.erase(0, n);
        break;
      }
      case 4: {
        const size_t n = program.Length() % (s.size() + 1);
        cord.RemoveSuffix(n);
        s.resize(s.size() - n);
        break;
      }
      case 5: {
        const size_t pos = program.Length();
        const size_t n = program.Length();
        cord = cord.Subcord(pos, n);
        s = pos >= s.size() ? std::string() : s.substr(pos, n);
        break;
      }
      case 6: {
        const std::string appended = other_s;
        cord.Append(other);
        s += appended;
        break;
      }
      case 7: {
        const std::string prepended = other_s;
        cord.Prepend(other);
        s.insert(0, prepended);
        break;
      }
      case 8: {
        const std::string text = program.Text(program.Length());
        core::CordBuffer buffer = cord.GetAppendBuffer(text.size(), 1);
        const size_t n = std::min(text.size(), buffer.available().size());
        std::copy_n(text.data(), n, buffer.available().data());
        buffer.IncreaseLengthBy(n);
        cord.Append(std::move(buffer));
        s.append(text, 0, n);
        break;
      }
      case 9:
        CHECK(cord.Flatten() == s);
        break;
      default:
        cord = other;
        s = other_s;
        break;
    }
    // Appending the other cord doubles a size at each step, sharing the nodes: the strings
    // would not keep up for long.
    if (s.size() > kCordFuzzMaxBytes) {
      cord.RemoveSuffix(s.size() - kCordFuzzMaxBytes);
      s.resize(kCordFuzzMaxBytes);
    }
    CheckCordHolds(cord, s);
  }
  for (int i = 0; i < 2; ++i) {
    const size_t pos = program.Length(), n = program.Length();
    const std::string expected = pos >= strings[i].size() ? "" : strings[i].substr(pos, n);
    CheckCordHolds(cords[i].Subcord(pos, n), expected);
  }
  return 0;
}
