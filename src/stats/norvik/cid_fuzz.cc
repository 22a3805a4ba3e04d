// Fuzz target: the text forms of the request-tag library that travel or come from command lines:
// DecodeCID and EncodeCID, the request priority tokens, the handle-cache flag's parser, and the
// CID record that Build fills from three parts.
//
// Input: one byte of options, six more bytes (three little-endian repeat counts, used when the
// low option bit is set), then the text. The text is decoded as a CID against a splitter written
// from the header, as a priority token and as the flag's value. Cut at its first two NUL bytes it
// also gives three parts, each repeated its count (so that the CID's length cap comes up), that
// EncodeCID must join and DecodeCID split back, and that CID::Build must keep as the header says:
// the user first, then the isolation class, then the service class, both '+' always present and
// the text at most kMaxLength bytes. The built CID is then copied and rebuilt from its own parts.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "stats/norvik/cid.h"
#include "stats/norvik/flags.h"
#include "stats/norvik/request_priority.h"
#include "testing/fuzz_input.h"
#include "thread/priority.h"

namespace {

using stats_norvik::CID;
using stats_norvik::RpcHandleCacheType;
using stats_norvik::schedcontext::RequestPriorityUtil;

constexpr uint8_t kRepeatBit = 1;
constexpr size_t kMaxPartBytes = 3 * CID::kMaxLength;
constexpr int kPriorityValues = 16;
constexpr int kRequestClasses = 10;  // two past the table

std::string Show(std::string_view s) {
  return "'" + core::CHexEscape(s.substr(0, 200)) + (s.size() > 200 ? "...'" : "'") + " (" +
         std::to_string(s.size()) + " bytes)";
}

bool Within(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() &&
                          part.data() + part.size() <= text.data() + text.size());
}

void CheckDecode(std::string_view text) {
  // The reference splits byte by byte.
  std::string_view ref[3];
  size_t begin = 0;
  int part = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && part < 2) {
      ref[part++] = text.substr(begin, i - begin);
      begin = i + 1;
    }
  }
  ref[part] = text.substr(begin);

  const stats_norvik::util::DecodedCID got = stats_norvik::util::DecodeCID(text);
  CHECK(got.part1 == ref[0] && got.part2 == ref[1] && got.part3 == ref[2])
      << "DecodeCID(" << Show(text) << ") gives " << Show(got.part1) << ", " << Show(got.part2)
      << ", " << Show(got.part3);
  CHECK(Within(got.part1, text) && Within(got.part2, text) && Within(got.part3, text))
      << "DecodeCID(" << Show(text) << ") gives a part outside the text";
  // Joined again, the parts give the text with the missing delimiters added.
  const std::string joined = stats_norvik::util::EncodeCID(got.part1, got.part2, got.part3);
  const std::string padded = std::string(text) + std::string(static_cast<size_t>(2 - part), '+');
  CHECK(joined == padded) << "DecodeCID(" << Show(text) << ") joins back as " << Show(joined);
}

void CheckPriority(std::string_view token) {
  const auto [known, priority] = RequestPriorityUtil::Decode(token);
  if (!known) {
    CHECK(priority.value() == base::RequestPriority().value())
        << "unknown token " << Show(token) << " gives priority " << priority.value();
  } else {
    CHECK(priority.value() >= 0 && priority.value() < kPriorityValues)
        << "token " << Show(token) << " gives priority " << priority.value();
    // Every priority a token names has a token of its own that reads back the same.
    const std::string_view canonical = RequestPriorityUtil::Encode(priority);
    const auto [again, back] = RequestPriorityUtil::Decode(canonical);
    CHECK(!canonical.empty() && again && back.value() == priority.value())
        << "token " << Show(token) << " gives priority " << priority.value() << ", encoded as "
        << Show(canonical);
  }
  for (int value = 0; value < kPriorityValues; ++value) {
    const base::RequestPriority p(value / 2, value % 2 != 0);
    if (token == RequestPriorityUtil::Encode(p) && !token.empty()) {
      CHECK(known && priority.value() == value)
          << "the token " << Show(token) << " of priority " << value << " reads " << known << " "
          << priority.value();
    }
  }
}

void CheckFlag(std::string_view text) {
  static constexpr std::pair<std::string_view, RpcHandleCacheType> kSpellings[] = {
      {"disabled", RpcHandleCacheType::kDisabled},
      {"thread_local", RpcHandleCacheType::kThreadLocal},
      {"shared", RpcHandleCacheType::kShared}};
  std::optional<RpcHandleCacheType> want;
  for (const auto& [spelling, type] : kSpellings) {
    if (text == spelling) want = type;
  }
  constexpr auto kUntouched = static_cast<RpcHandleCacheType>(-7);
  RpcHandleCacheType type = kUntouched;
  std::string error = "untouched";
  const bool ok = stats_norvik::CoreParseFlag(text, &type, &error);
  if (want) {
    CHECK(ok && type == *want && error == "untouched")
        << "flag value " << Show(text) << ": " << ok << " " << static_cast<int>(type) << " "
        << Show(error);
    CHECK(stats_norvik::CoreUnparseFlag(type) == text) << "flag value " << Show(text);
  } else {
    CHECK(!ok && type == kUntouched &&
          error == "Unknown RpcHandleCacheType value: '" + std::string(text) + "'")
        << "flag value " << Show(text) << ": " << ok << " " << static_cast<int>(type) << " "
        << Show(error);
  }
}

// What Build keeps of each part: as much of the user as leaves room for both '+', then of the
// isolation class as leaves room for one, then of the service class.
struct Kept {
  size_t user, isolation, service;
};

Kept RefKept(size_t user, size_t isolation, size_t service) {
  const size_t room = CID::kMaxLength - 2;
  Kept k;
  k.user = std::min(user, room);
  k.isolation = std::min(isolation, room - k.user);
  k.service = std::min(service, room - k.user - k.isolation);
  return k;
}

void CheckCid(const CID& cid, std::string_view user, std::string_view isolation,
              std::string_view service, const char* what) {
  const Kept k = RefKept(user.size(), isolation.size(), service.size());
  const std::string_view u = user.substr(0, k.user);
  const std::string_view i = isolation.substr(0, k.isolation);
  const std::string_view s = service.substr(0, k.service);
  const std::string text = std::string(u) + "+" + std::string(i) + "+" + std::string(s);
  CHECK(cid.text() == text && cid.user() == u && cid.isolation_class() == i &&
        cid.service_class() == s)
      << what << " of " << Show(user) << ", " << Show(isolation) << ", " << Show(service)
      << ": text " << Show(cid.text()) << " parts " << Show(cid.user()) << ", "
      << Show(cid.isolation_class()) << ", " << Show(cid.service_class());
  CHECK(cid.length() == static_cast<int>(text.size()) &&
        cid.isolation_start() == static_cast<int>(k.user + 1) &&
        cid.service_start() == static_cast<int>(k.user + k.isolation + 2) &&
        cid.buffer_size() >= cid.length() && (cid.buffer_size() & CID::kNotOwned) == 0)
      << what << ": length " << cid.length() << " starts " << cid.isolation_start() << " "
      << cid.service_start() << " buffer " << cid.buffer_size() << " for " << Show(text);
  CHECK(cid.HasSchedContext() == (text != "++")) << what << " of " << Show(text);
}

std::string Repeat(std::string_view piece, size_t count) {
  if (piece.empty()) return {};
  count = std::min(count, kMaxPartBytes / piece.size() + 1);
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t n = 0; n < count; ++n) out.append(piece);
  return out;
}

void CheckParts(std::string_view text, const uint16_t repeats[3]) {
  std::string parts[3];
  std::string_view rest = text;
  for (int p = 0; p < 3; ++p) {
    const size_t nul = p < 2 ? rest.find('\0') : std::string_view::npos;
    const std::string_view piece = rest.substr(0, nul);
    parts[p] = repeats == nullptr ? std::string(piece) : Repeat(piece, repeats[p]);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  const std::string encoded = stats_norvik::util::EncodeCID(parts[0], parts[1], parts[2]);
  CHECK(encoded == parts[0] + "+" + parts[1] + "+" + parts[2])
      << "EncodeCID of " << Show(parts[0]) << ", " << Show(parts[1]) << ", " << Show(parts[2])
      << " gives " << Show(encoded);
  if (parts[0].find('+') == std::string::npos && parts[1].find('+') == std::string::npos) {
    const stats_norvik::util::DecodedCID back = stats_norvik::util::DecodeCID(encoded);
    CHECK(back.part1 == parts[0] && back.part2 == parts[1] && back.part3 == parts[2])
        << "EncodeCID of " << Show(parts[0]) << ", " << Show(parts[1]) << ", " << Show(parts[2])
        << " decodes as " << Show(back.part1) << ", " << Show(back.part2) << ", "
        << Show(back.part3);
  }

  CID cid;
  CHECK(cid.length() == 0 && !cid.HasSchedContext() && cid.text().empty() &&
        cid.user().empty() && cid.service_class().empty())
      << "a new CID is not empty";
  CID::Build(&cid, parts[0], parts[1], parts[2]);
  CheckCid(cid, parts[0], parts[1], parts[2], "Build");

  // A copy into a CID that held a shorter and then a longer text.
  CID copy;
  CID::Build(&copy, "u", "", "s");
  copy.CopyFrom(cid);
  CheckCid(copy, parts[0], parts[1], parts[2], "CopyFrom");
  CID::Build(&copy, parts[2], parts[0], parts[1]);
  CheckCid(copy, parts[2], parts[0], parts[1], "Build over a built CID");
  copy.CopyFrom(cid);
  CheckCid(copy, parts[0], parts[1], parts[2], "CopyFrom over a built CID");

  // Rebuilt from its own parts, in another order.
  const std::string u(cid.user()), i(cid.isolation_class()), s(cid.service_class());
  CID::Build(&cid, cid.service_class(), cid.user(), cid.isolation_class());
  CheckCid(cid, s, u, i, "Build from its own parts");

  const CID empty;
  copy.CopyFrom(empty);
  CHECK(copy.length() == 0 && copy.text().empty() && !copy.HasSchedContext() &&
        copy.buffer_size() == CID::kEmptyBufferSize)
      << "a copy of an empty CID holds " << Show(copy.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FuzzInput in(data, size);
  const uint8_t options = in.Byte();
  uint16_t repeats[3];
  for (uint16_t& r : repeats) r = in.Uint16();
  const std::string_view text(reinterpret_cast<const char*>(in.rest()), in.left());

  CheckDecode(text);
  CheckPriority(text);
  CheckFlag(text);
  CheckParts(text, (options & kRepeatBit) != 0 ? repeats : nullptr);
  // Every priority of an even request class has a token that reads back the same; those of the
  // odd classes and past the table have none.
  const int request_class = options % kRequestClasses;
  const base::RequestPriority p(request_class, (options & 0x80) != 0);
  const std::string_view token = RequestPriorityUtil::Encode(p);
  CHECK(token.empty() == (request_class % 2 == 1 || p.value() >= kPriorityValues))
      << "priority " << p.value() << " encodes as " << Show(token);
  if (!token.empty()) {
    const auto [known, back] = RequestPriorityUtil::Decode(token);
    CHECK(known && back.value() == p.value()) << "priority " << p.value() << " encodes as "
                                              << Show(token) << ", which reads " << back.value();
  }
  return 0;
}
