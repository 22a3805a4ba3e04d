// Fuzz target: TagParser against a reference parser written from the header's rules: the
// originator, caller and method taken out (the last value of each, cut to 256 bytes, the
// originator defaulting to the caller), empty keys and keys over 128 bytes dropped, illegal key
// bytes repaired to '_', values over 50 bytes cut (to 255 for keys with the large limit when 256
// or longer), pairs kept while the key and value bytes of the parser stay within 4096, and every
// loss counted with its reason, the empty keys of a call once at its end. SanitizeValue is checked
// on every value: legal values come back as they are, others repaired with one loss.
//
// Input: one byte whose low bit installs large value limits for the keys "w" and "a_b", then
// records until the input ends:
//   0xFF            ends a call: the pairs so far go to one SanitizeKeysEmptyValueOkAndExtractOCM
//                   call of the same parser (at most kTagFuzzMaxCalls calls);
//   0xFE n          repeats the previous pair n times;
//   0xFD k <value>  a pair whose key is "originator", "caller" or "method" (k % 3);
//   L <value> <key> a pair with an L-byte key (L below 0xFD).
// A <value> is a length byte V (0xFF: the next two bytes, little-endian, modulo 1024) followed by
// the bytes; key and value bytes are taken from what input is left.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash/city.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "stats/norvik/common/tag_loss.h"
#include "stats/norvik/tagging/tag_parser.h"

namespace stats_norvik {
namespace internal {
namespace {

struct LossCall {
  int count;
  TagLossReason reason;
  bool operator==(const LossCall&) const = default;
};

std::vector<LossCall>& RecordedLosses() {
  static std::vector<LossCall>* const calls = new std::vector<LossCall>();
  return *calls;
}

}  // namespace

// Replaces the library's counting-nothing default: the target sees every loss.
void IncrementTagLossCountBy(int count, TagLossReason reason) {
  RecordedLosses().push_back({count, reason});
}

}  // namespace internal
}  // namespace stats_norvik

namespace {

using stats_norvik::internal::LossCall;
using stats_norvik::internal::RecordedLosses;
using stats_norvik::tagging::TagParser;
namespace loss = stats_norvik::internal;

constexpr uint8_t kEndCall = 0xFF;
constexpr uint8_t kRepeat = 0xFE;
constexpr uint8_t kOcmKey = 0xFD;
constexpr uint8_t kLongLength = 0xFF;
constexpr size_t kLongLengthModulus = 1024;
constexpr size_t kTagFuzzMaxCalls = 3;
constexpr size_t kTagFuzzMaxPairs = 600;

constexpr size_t kOcmLimitBytes = 256;
constexpr size_t kKeyLimitBytes = 128;
constexpr size_t kValueLimitBytes = 50;
constexpr size_t kLargeValueKeptBytes = 255;
constexpr size_t kEntryLimitBytes = 4096;

constexpr std::array<std::string_view, 3> kOcmKeys = {"originator", "caller", "method"};
constexpr std::array<std::string_view, 2> kLargeLimitKeys = {"w", "a_b"};

uint64_t Hash(std::string_view s) { return util_hash::CityHash64(s.data(), s.size()); }

bool IsKeyByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '+' || c == '_';
}

bool IsValueByte(char c) { return c >= 0x20 && c <= 0x7E; }

struct Input {
  std::string_view rest;

  uint8_t Byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
  std::string Bytes(size_t n) {
    const std::string_view taken = rest.substr(0, n);
    rest.remove_prefix(taken.size());
    return std::string(taken);
  }
  std::string Value() {
    size_t n = Byte();
    if (n == kLongLength) {
      n = Byte();
      n = (n | size_t{Byte()} << 8) % kLongLengthModulus;
    }
    return Bytes(n);
  }
};

struct ExpectedPair {
  std::string key;
  std::string value;
  bool operator==(const ExpectedPair&) const = default;
};

struct Reference {
  bool large_limits = false;
  size_t key_bytes = 0;
  size_t value_bytes = 0;
  std::vector<ExpectedPair> pairs;

  struct Result {
    std::string originator, caller, method;
    std::vector<LossCall> losses;
  };

  Result Parse(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
    Result result;
    int empty_keys = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string key = keys[i];
      std::string value = values[i];
      if (key == kOcmKeys[0] || key == kOcmKeys[1] || key == kOcmKeys[2]) {
        value = value.substr(0, kOcmLimitBytes);
        (key == kOcmKeys[0] ? result.originator
                            : key == kOcmKeys[1] ? result.caller : result.method) = value;
        continue;
      }
      if (key.empty()) {
        ++empty_keys;
        continue;
      }
      if (key.size() > kKeyLimitBytes) {
        result.losses.push_back({1, loss::large_tag_key_size});
        continue;
      }
      bool repaired = false;
      for (char& c : key) {
        if (!IsKeyByte(c)) {
          c = '_';
          repaired = true;
        }
      }
      if (repaired) result.losses.push_back({1, loss::invalid_tag_key});
      const bool large = large_limits && (key == kLargeLimitKeys[0] || key == kLargeLimitKeys[1]);
      if (value.size() > kValueLimitBytes) {
        if (!large) {
          value.resize(kValueLimitBytes);
        } else if (value.size() > kLargeValueKeptBytes) {
          value.resize(kLargeValueKeptBytes);
        }
      }
      if (key_bytes + value_bytes + key.size() + value.size() > kEntryLimitBytes) {
        result.losses.push_back({1, loss::large_tag_entry_size});
        continue;
      }
      key_bytes += key.size();
      value_bytes += value.size();
      pairs.push_back({key, value});
    }
    if (empty_keys > 0) result.losses.push_back({empty_keys, loss::empty_tag_key});
    if (result.originator.empty()) result.originator = result.caller;
    return result;
  }
};

std::string Show(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    text += "\"" + core::CHexEscape(keys[i]) + "\"=\"" + core::CHexEscape(values[i]) + "\" ";
  }
  return text;
}

std::string Show(const std::vector<LossCall>& losses) {
  std::string text;
  for (const LossCall& l : losses) {
    text += std::to_string(l.count) + "x" + std::to_string(static_cast<int>(l.reason)) + " ";
  }
  return text;
}

void CheckSanitizeValue(TagParser& parser, const std::string& value) {
  std::string expected = value;
  bool legal = true;
  for (char& c : expected) {
    if (!IsValueByte(c)) {
      c = '_';
      legal = false;
    }
  }
  RecordedLosses().clear();
  const std::string_view result = parser.SanitizeValue(value);
  CHECK(result == expected) << "\"" << core::CHexEscape(value) << "\" sanitized to \""
                            << core::CHexEscape(result) << "\"";
  // A legal value is returned as it is, not copied.
  CHECK_EQ(result.data() == value.data(), legal) << "\"" << core::CHexEscape(value) << "\"";
  const std::vector<LossCall> expected_losses =
      legal ? std::vector<LossCall>{} : std::vector<LossCall>{{1, loss::invalid_tag_value}};
  CHECK(RecordedLosses() == expected_losses)
      << "\"" << core::CHexEscape(value) << "\": losses " << Show(RecordedLosses());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input input{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  Reference reference;
  reference.large_limits = (data[0] & 1) != 0;
  std::vector<uint64_t> large_hashes;
  if (reference.large_limits) {
    for (std::string_view k : kLargeLimitKeys) large_hashes.push_back(Hash(k));
  }
  TagParser::SetKeysWithLargeLimitOnValueLen(large_hashes);

  TagParser parser;
  // Every call's keys and values stay alive: the parser's pairs may point into them.
  std::vector<std::vector<std::string>> all_keys, all_values;
  size_t pair_count = 0;
  for (size_t call = 0; call < kTagFuzzMaxCalls && !input.rest.empty(); ++call) {
    std::vector<std::string>& keys = all_keys.emplace_back();
    std::vector<std::string>& values = all_values.emplace_back();
    while (!input.rest.empty() && pair_count < kTagFuzzMaxPairs) {
      const uint8_t code = input.Byte();
      if (code == kEndCall) break;
      if (code == kRepeat) {
        const size_t times = input.Byte();
        if (keys.empty()) continue;
        for (size_t i = 0; i < times && pair_count < kTagFuzzMaxPairs; ++i, ++pair_count) {
          keys.push_back(keys.back());
          values.push_back(values.back());
        }
        continue;
      }
      if (code == kOcmKey) {
        keys.emplace_back(kOcmKeys[input.Byte() % kOcmKeys.size()]);
        values.push_back(input.Value());
      } else {
        values.push_back(input.Value());
        keys.push_back(input.Bytes(code));
      }
      ++pair_count;
    }

    const std::vector<std::string_view> key_views(keys.begin(), keys.end());
    const std::vector<std::string_view> value_views(values.begin(), values.end());
    RecordedLosses().clear();
    const TagParser::OCM ocm = parser.SanitizeKeysEmptyValueOkAndExtractOCM(key_views, value_views);
    const std::vector<LossCall> losses = RecordedLosses();
    const Reference::Result expected = reference.Parse(keys, values);
    const std::string shown = Show(keys, values);
    CHECK(ocm.originator == expected.originator && ocm.caller == expected.caller &&
          ocm.method == expected.method)
        << shown << ": OCM \"" << core::CHexEscape(ocm.originator) << "\" \""
        << core::CHexEscape(ocm.caller) << "\" \"" << core::CHexEscape(ocm.method)
        << "\", the reference \"" << core::CHexEscape(expected.originator) << "\" \""
        << core::CHexEscape(expected.caller) << "\" \"" << core::CHexEscape(expected.method)
        << "\"";
    CHECK(losses == expected.losses) << shown << ": losses " << Show(losses)
                                     << ", the reference " << Show(expected.losses);
  }

  // The pairs of every call, read after all calls: earlier views must still hold.
  std::vector<ExpectedPair> pairs;
  for (const TagParser::Pair& pair : parser.pairs()) {
    CHECK_EQ(pair.key_hash, Hash(pair.key)) << "\"" << core::CHexEscape(pair.key) << "\"";
    pairs.push_back({std::string(pair.key), std::string(pair.value)});
  }
  size_t same = 0;
  while (same < pairs.size() && same < reference.pairs.size() &&
         pairs[same] == reference.pairs[same]) {
    ++same;
  }
  CHECK(pairs == reference.pairs)
      << pairs.size() << " pairs, the reference " << reference.pairs.size() << "; pair " << same
      << " is "
      << (same < pairs.size() ? "\"" + core::CHexEscape(pairs[same].key) + "\"=\"" +
                                    core::CHexEscape(pairs[same].value) + "\""
                              : "missing")
      << ", the reference "
      << (same < reference.pairs.size()
              ? "\"" + core::CHexEscape(reference.pairs[same].key) + "\"=\"" +
                    core::CHexEscape(reference.pairs[same].value) + "\""
              : "missing");
  CHECK_EQ(static_cast<size_t>(parser.key_bytes()), reference.key_bytes);
  CHECK_EQ(static_cast<size_t>(parser.value_bytes()), reference.value_bytes);

  for (const std::vector<std::string>& values : all_values) {
    for (const std::string& value : values) CheckSanitizeValue(parser, value);
  }
  return 0;
}
