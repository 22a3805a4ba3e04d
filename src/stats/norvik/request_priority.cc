/*
 * Converts request priorities to and from short tokens by table lookup, and joins or splits the
 * three parts of a CID. Encoding indexes an array by the priority's value, while decoding scans a
 * list that also accepts older words and one-byte forms. Several tokens can therefore decode to
 * one priority, which encodes to a single text.
 */
#include "stats/norvik/request_priority.h"

#include "core/strings/str_cat.h"

namespace stats_norvik {
namespace schedcontext {
namespace {

// Indexed by request class * 2 + critical bit.
constexpr std::string_view kRequestPriorityToString[16] = {
    "be_nc",       "be",        //
    "",            "",          //
    "transfer_nc", "transfer",  //
    "",            "",          //
    "user_nc",     "user",      //
    "",            "",          //
    "control_nc",  "control",   //
    "",            "",          //
};

// One accepted spelling of a priority. "latency" and "user" both give class 4, critical, which
// encodes back as "user".
struct TokenPriority {
  std::string_view token;
  int request_class;
  bool critical;
};

// Searched in order; the one-byte tokens are the compact form 0x90 + class * 2 + critical bit.
constexpr TokenPriority kPriorityTokenToRequestPriority[] = {
    {"user", 4, true},        {"be", 0, true},          {"transfer", 2, true},
    {"control", 6, true},     {"user_nc", 4, false},    {"be_nc", 0, false},
    {"transfer_nc", 2, false}, {"control_nc", 6, false}, {"latency", 4, true},
    {"besteffort", 0, true},  {"batch", 2, true},       {"\x99", 4, true},
    {"\x91", 0, true},        {"\x95", 2, true},        {"\x9d", 6, true},
    {"\x98", 4, false},       {"\x90", 0, false},       {"\x94", 2, false},
    {"\x9c", 6, false},
};

}  // namespace

// Class 4 with the critical bit has index 4 * 2 + 1 = 9, which is "user".
std::string_view RequestPriorityUtil::Encode(base::RequestPriority priority) {
  const int index = priority.value();
  if (index < 0 || index >= 16) return {};
  return kRequestPriorityToString[index];
}

std::pair<bool, base::RequestPriority> RequestPriorityUtil::Decode(std::string_view token) {
  for (const TokenPriority& entry : kPriorityTokenToRequestPriority) {
    // The whole token must match, so "user" does not catch "user_nc" and the order of the rows
    // does not change the answer.
    if (entry.token == token) {
      return {true, base::RequestPriority(entry.request_class, entry.critical)};
    }
  }
  return kDecodeNoMatch;
}

}  // namespace schedcontext

namespace util {

// Nothing is escaped, so a '+' survives a round trip only in the third part: "a+b", "c", "d" would
// come back as "a", "b", "c+d".
std::string EncodeCID(std::string_view part1, std::string_view part2, std::string_view part3) {
  return core::StrCat(part1, kCIDDelimiterStr, part2, kCIDDelimiterStr, part3);
}

// The parts are views into the given text, which must outlive them.
DecodedCID DecodeCID(std::string_view text) {
  DecodedCID parts;
  const size_t first = text.find(kCIDDelimiterStr);
  if (first == std::string_view::npos) {
    parts.part1 = text;
    return parts;
  }
  parts.part1 = text.substr(0, first);
  // For "a+" the start position equals the length, which substr accepts and answers with an empty
  // view.
  const std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find(kCIDDelimiterStr);
  if (second == std::string_view::npos) {
    parts.part2 = rest;
    return parts;
  }
  parts.part2 = rest.substr(0, second);
  parts.part3 = rest.substr(second + 1);
  return parts;
}

}  // namespace util
}  // namespace stats_norvik
