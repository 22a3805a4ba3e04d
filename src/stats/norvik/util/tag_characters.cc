#include "stats/norvik/util/tag_characters.h"

#include <cstring>
#include <mutex>

namespace stats_norvik {
namespace util {
namespace {

constexpr uint64_t kValueLowBound = 0x2020202020202020u;  // 0x20 in every byte
constexpr uint64_t kValueHighStep = 0x0101010101010101u;  // 0x7F + 1 reaches the top bit
constexpr uint64_t kByteTopBits = 0x8080808080808080u;
constexpr size_t kValueWordBytes = 8;

unsigned char legal_key_characters[256];
unsigned char legal_value_characters[256];
std::once_flag legal_tag_characters_once;

bool IsLegalValueByte(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

uint64_t LoadValueWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// A word passes when no byte is below 0x20 (the subtraction sets its top bit) or above 0x7E (the
// addition sets it). The lowest illegal byte always shows: bytes below it are legal, so no borrow
// or carry reaches it.
bool ValueWordIsLegal(uint64_t word) {
  return (((word - kValueLowBound) | (word + kValueHighStep)) & kByteTopBits) == 0;
}

void FillLegalTagCharactersOnce() {
  for (int c = 0; c < 256; ++c) {
    legal_key_characters[c] = tag_key_is_legal_table[c] != 0 ? static_cast<unsigned char>(c) : '_';
    legal_value_characters[c] =
        IsLegalValueByte(static_cast<unsigned char>(c)) ? static_cast<unsigned char>(c) : '_';
  }
}

}  // namespace

bool TagKeyIsLegal(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size();
  // Four lookups a step.
  for (; n >= 4; p += 4, n -= 4) {
    if ((tag_key_is_legal_table[p[0]] & tag_key_is_legal_table[p[1]] &
         tag_key_is_legal_table[p[2]] & tag_key_is_legal_table[p[3]]) == 0) {
      return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if (tag_key_is_legal_table[*p] == 0) return false;
  }
  return true;
}

bool TagValueIsLegal(std::string_view value) {
  const char* p = value.data();
  const size_t n = value.size();
  if (n < kValueWordBytes) {
    for (size_t i = 0; i < n; ++i) {
      if (!IsLegalValueByte(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
  }
  size_t i = 0;
  for (; i + kValueWordBytes <= n; i += kValueWordBytes) {
    if (!ValueWordIsLegal(LoadValueWord(p + i))) return false;
  }
  // The tail as one word that overlaps the last whole one.
  return i == n || ValueWordIsLegal(LoadValueWord(p + n - kValueWordBytes));
}

void FillLegalTagCharacters() { std::call_once(legal_tag_characters_once, FillLegalTagCharactersOnce); }

void MakeTagKeyLegal(char* buffer, size_t length) {
  FillLegalTagCharacters();
  for (size_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<char>(legal_key_characters[static_cast<unsigned char>(buffer[i])]);
  }
}

char* MakeTagValueLegal(const char* source, char* destination, size_t length) {
  FillLegalTagCharacters();
  for (size_t i = 0; i < length; ++i) {
    destination[i] =
        static_cast<char>(legal_value_characters[static_cast<unsigned char>(source[i])]);
  }
  return destination + length;
}

}  // namespace util
}  // namespace stats_norvik
