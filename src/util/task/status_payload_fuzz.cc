// Fuzz target: the error-space payload parser, and the payloads of core::Status around it.
//
// Input: one byte, then the rest.
// - High bit clear: the rest is a payload. It is parsed as a Cord made of chunks of 1 to 63 bytes
//   (the low six bits; 0 gives one chunk) and compared with a reader written from the header's
//   wire rules (fields in any order, the last one counts, varints of at most 5 bytes whose fifth
//   byte is at most 15, no unknown tag, no truncation, both fields present), and with what the
//   payload printer and util::StatusToString make of it on a status. Its first four bytes
//   (little-endian) and the bytes after them are also a code and a space name that must
//   serialize to the stated bytes and parse back to the same name and code; a status made in a
//   registered space with that code must retrieve the same space and code.
// - High bit set: the rest is a script of at most kMaxOps operations on three statuses (make,
//   set payloads, copy, move, swap, change a copy, set the error-space payload, make in a space,
//   copy the payloads of one onto another, retrieve the space), each followed by a comparison of
//   every status with a model: code, message, every payload, the payloads visited, ToString
//   without and with the payloads, StatusToString.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/check.h"
#include "core/status/internal/status_internal.h"
#include "core/status/status.h"
#include "core/strings/cord.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_input.h"
#include "util/task/error_space.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace {

using util::status_internal::kErrorSpaceUrl;
using util::status_internal::kMessageSetUrl;
constexpr std::string_view kStackUrl = core::status_internal::kStackTraceUrl;

constexpr uint8_t kScriptBit = 0x80;
constexpr uint8_t kChunkMask = 0x3F;
constexpr int kMaxOps = 64;
constexpr int kSlots = 3;
constexpr size_t kMaxStackBytes = 1024;
constexpr size_t kMaxVarintBytes = 5;
constexpr uint8_t kMaxFifthByte = 15;
constexpr int kLastCanonical = 16;
constexpr int kReservedCode = 20;

// A space of the target's own, registered at start-up: every fourth code maps onto OK, so that
// statuses that are not OK yet read OK come up.
class FuzzPayloadSpace : public util::ErrorSpaceImpl<FuzzPayloadSpace> {
 public:
  static std::string_view space_name() { return "fuzz.payload_space"; }
  static std::string code_to_string(int code) { return "c" + std::to_string(code); }
  static core::StatusCode canonical_code(int code) {
    switch (static_cast<unsigned>(code) % 4) {
      case 0: return core::StatusCode::kOk;
      case 1: return core::StatusCode::kNotFound;
      case 2: return core::StatusCode::kInternal;
      default: return core::StatusCode::kUnavailable;
    }
  }
};

}  // namespace

template struct util::ErrorSpace::Registerer<FuzzPayloadSpace>;

namespace {

const util::ErrorSpace* FuzzSpace() { return util::ErrorSpace::GetBase<FuzzPayloadSpace>(); }

struct RefPayload {
  std::string name;
  int code;
};

// Reads a varint of at most five bytes, the fifth at most 15.
bool RefVarint(std::string_view bytes, size_t* pos, uint32_t* value) {
  uint64_t v = 0;
  for (size_t n = 0; n < kMaxVarintBytes; ++n) {
    if (*pos >= bytes.size()) return false;
    const uint8_t b = static_cast<uint8_t>(bytes[(*pos)++]);
    if (n == kMaxVarintBytes - 1 && b > kMaxFifthByte) return false;
    v += uint64_t{b & 0x7Fu} << (7 * n);
    if (b < 0x80) {
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

std::optional<RefPayload> RefParse(std::string_view bytes) {
  std::optional<uint32_t> code;
  std::optional<std::string> name;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t tag = static_cast<uint8_t>(bytes[pos++]);
    uint32_t v = 0;
    if (!RefVarint(bytes, &pos, &v)) return std::nullopt;
    if (tag == 0x08) {
      code = v;
    } else if (tag == 0x12) {
      if (v > bytes.size() - pos) return std::nullopt;
      name = std::string(bytes.substr(pos, v));
      pos += v;
    } else {
      return std::nullopt;
    }
  }
  if (!code || !name) return std::nullopt;
  int32_t signed_code;
  std::memcpy(&signed_code, &*code, sizeof(signed_code));
  return RefPayload{*name, signed_code};
}

void RefAppendVarint(uint32_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

std::string RefSerialize(std::string_view name, int code) {
  std::string out(1, '\x08');
  RefAppendVarint(static_cast<uint32_t>(code), &out);
  out.push_back('\x12');
  RefAppendVarint(static_cast<uint32_t>(name.size()), &out);
  out.append(name);
  return out;
}

std::string GenericText(int code) {
  if (code == 0) return "OK";
  if (code > 0 && code <= kLastCanonical) {
    std::string name(core::StatusCodeToString(static_cast<core::StatusCode>(code)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  if (code == kReservedCode) return "unknown";
  return std::to_string(code);
}

// "<space>::<text of code>" for a payload that parses and names a registered space.
std::optional<std::string> RefSpaceText(std::string_view bytes) {
  const std::optional<RefPayload> parsed = RefParse(bytes);
  if (!parsed) return std::nullopt;
  if (parsed->name == "generic") return "generic::" + GenericText(parsed->code);
  if (parsed->name == FuzzPayloadSpace::space_name()) {
    CHECK(util::ErrorSpace::Find(parsed->name) == FuzzSpace()) << "the target's space is lost";
    return parsed->name + "::" + FuzzPayloadSpace::code_to_string(parsed->code);
  }
  const util::ErrorSpace* space = util::ErrorSpace::Find(parsed->name);
  if (space == nullptr) return std::nullopt;
  return parsed->name + "::" + space->String(parsed->code);
}

core::Cord ChunkedCord(std::string_view bytes, size_t chunk) {
  core::Cord cord;
  if (chunk == 0) chunk = bytes.size();
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    cord.Append(core::Cord(bytes.substr(pos, chunk)));
  }
  return cord;
}

std::string Show(std::string_view bytes) { return "'" + core::CHexEscape(bytes) + "'"; }

void CheckPayload(std::string_view bytes, size_t chunk) {
  const core::Cord cord = ChunkedCord(bytes, chunk);
  CHECK(std::string(cord) == bytes) << "the chunked payload lost bytes";
  const std::optional<util::status_internal::ErrorSpaceAndCode> ours =
      util::status_internal::ParseErrorSpacePayload(cord);
  const std::optional<RefPayload> ref = RefParse(bytes);
  CHECK(ours.has_value() == ref.has_value())
      << "payload " << Show(bytes) << " in chunks of " << chunk << ": parsed " << ours.has_value()
      << ", the reference " << ref.has_value();
  if (ref) {
    CHECK(ours->SpaceName() == ref->name && ours->code == ref->code)
        << "payload " << Show(bytes) << ": space " << Show(ours->SpaceName()) << " code "
        << ours->code << ", the reference " << Show(ref->name) << " code " << ref->code;
  }
  const std::optional<std::string> printed =
      util::status_internal::PrintStatusPayload(kErrorSpaceUrl, cord);
  const std::optional<std::string> expected = RefSpaceText(bytes);
  CHECK(printed == expected) << "payload " << Show(bytes) << " prints "
                             << (printed ? Show(*printed) : "nothing") << ", expected "
                             << (expected ? Show(*expected) : "nothing");
  CHECK(!util::status_internal::PrintStatusPayload("fuzz.other_url", cord).has_value())
      << "a payload of another URL printed";

  // On a status, a payload naming no registered space reads as absent.
  core::Status status(core::StatusCode::kAborted, "m");
  status.SetPayload(kErrorSpaceUrl, cord);
  const std::string text = util::StatusToString(status);
  const std::string head = (expected ? *expected : "generic::aborted") + ": m";
  CHECK(text.compare(0, head.size(), head) == 0)
      << "payload " << Show(bytes) << ": StatusToString " << Show(text) << ", expected "
      << Show(head);
}

void CheckRoundTrip(std::string_view bytes) {
  uint32_t raw = 0;
  const size_t code_bytes = std::min(bytes.size(), sizeof(raw));
  for (size_t i = 0; i < code_bytes; ++i) {
    raw |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  }
  int code;
  std::memcpy(&code, &raw, sizeof(code));
  const std::string_view name = bytes.substr(code_bytes);

  const std::string serialized = util::status_internal::SerializeErrorSpacePayload(name, code);
  CHECK(serialized == RefSerialize(name, code))
      << "name " << Show(name) << " code " << code << " serialized " << Show(serialized);
  const std::optional<util::status_internal::ErrorSpaceAndCode> back =
      util::status_internal::ParseErrorSpacePayload(core::Cord(serialized));
  CHECK(back && back->SpaceName() == name && back->code == code)
      << "name " << Show(name) << " code " << code << " does not parse back";

  const core::Status status = util::MakeStatus(FuzzSpace(), code, name);
  CHECK(status.ok() == (code == 0)) << "code " << code << ": ok " << status.ok();
  if (code == 0) return;
  const util::status_internal::ErrorSpaceAndCode got =
      util::status_internal::ErrorSpacePayload::Retrieve(status);
  CHECK(got.GetErrorSpace() == FuzzSpace() && got.code == code)
      << "made in the target's space with code " << code << ", retrieved "
      << Show(got.SpaceName()) << " code " << got.code;
  CHECK(status.code() == FuzzPayloadSpace::canonical_code(code) && status.message() == name)
      << "code " << code << ": canonical " << static_cast<int>(status.code());
}

// ---- The script over three statuses.

constexpr std::string_view kUrls[] = {"fuzz.a", "type.fuzz/b", "", kErrorSpaceUrl, kMessageSetUrl,
                                      kStackUrl};
constexpr int kCodes[] = {0, 1, 2, 5, 13, 16, 17, -1, 20, 1000, -2147483647 - 1};

struct Model {
  bool ok = true;
  int raw = 0;
  std::string message;
  std::map<std::string, std::string> payloads;
};

Model MovedFrom() {
  Model m;
  m.ok = false;
  m.raw = static_cast<int>(core::StatusCode::kInternal);
  m.message = core::Status::kMovedFromString;
  return m;
}

bool IsMovedFrom(const Model& m) {
  return !m.ok && m.payloads.empty() && m.message == core::Status::kMovedFromString &&
         m.raw == static_cast<int>(core::StatusCode::kInternal);
}

size_t StackBytes(const Model& m) {
  const auto stack = m.payloads.find(std::string(kStackUrl));
  return stack == m.payloads.end() ? 0 : stack->second.size();
}

std::string Bytes(testing::FuzzInput& in) {
  const size_t wanted = in.Byte();
  const size_t n = std::min(wanted, in.left());
  std::string s(reinterpret_cast<const char*>(in.rest()), n);
  for (size_t i = 0; i < n; ++i) in.Byte();
  return s;
}

std::string_view Url(testing::FuzzInput& in) { return kUrls[in.Byte() % std::size(kUrls)]; }
int Code(testing::FuzzInput& in) { return kCodes[in.Byte() % std::size(kCodes)]; }

// Whole stack records before the first with a depth past the maximum, and their frames.
std::pair<int, int64_t> StackRecords(std::string_view bytes) {
  int records = 0;
  int64_t frames = 0;
  for (size_t pos = 0; bytes.size() - pos >= core::status_internal::kStackTraceRecordSize;
       pos += core::status_internal::kStackTraceRecordSize) {
    int64_t depth;
    std::memcpy(&depth, bytes.data() + pos, sizeof(depth));
    if (depth < 0 || depth > core::status_internal::kStackTraceMaxDepth) break;
    ++records;
    frames += depth;
  }
  return {records, frames};
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos;
       pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

// The stack section that follows `head` in `text`.
void CheckStackSection(const std::string& text, const std::string& head, const Model& m,
                       const char* what) {
  CHECK(text.compare(0, head.size(), head) == 0)
      << what << " " << Show(text) << ", expected it to start " << Show(head);
  const std::string_view rest = std::string_view(text).substr(head.size());
  const auto stack = m.payloads.find(std::string(kStackUrl));
  if (stack == m.payloads.end()) {
    CHECK(rest.empty()) << what << " " << Show(text) << " has more than " << Show(head);
    return;
  }
  const auto [records, frames] = StackRecords(stack->second);
  CHECK(rest.substr(0, 1) == "\n" && Count(rest, "== STACK ==\n") == static_cast<size_t>(records) &&
        Count(rest, "\n    @ 0x") == static_cast<size_t>(frames))
      << what << " " << Show(text) << ": expected " << records << " stack records of " << frames
      << " frames after " << Show(head);
}

// The texts, which symbolize every stack frame, only with `texts`.
void CheckStatus(const core::Status& s, const Model& m, int slot, bool texts = true) {
  CHECK(s.ok() == m.ok && s.raw_code() == m.raw && s.message() == m.message)
      << "status " << slot << ": ok " << s.ok() << " code " << s.raw_code() << " message "
      << Show(s.message()) << ", the model " << m.ok << " " << m.raw << " " << Show(m.message);
  CHECK(static_cast<int>(s.code()) == (m.raw >= 0 && m.raw <= kLastCanonical ? m.raw : 2))
      << "status " << slot << " raw code " << m.raw << " reads " << static_cast<int>(s.code());
  for (std::string_view url : kUrls) {
    const std::optional<core::Cord> got = s.GetPayload(url);
    const auto want = m.payloads.find(std::string(url));
    CHECK(got.has_value() == (want != m.payloads.end()) &&
          (!got || std::string(*got) == want->second))
        << "status " << slot << " payload " << Show(url) << ": "
        << (got ? Show(std::string(*got)) : "none") << ", the model "
        << (want != m.payloads.end() ? Show(want->second) : "none");
  }

  std::map<std::string, std::string> visited;
  std::string printed;  // the payload section of ToString, in the order visited
  std::string plain;    // the one of StatusToString
  s.ForEachPayload([&](std::string_view url, const core::Cord& payload) {
    const std::string bytes(payload);
    CHECK(visited.emplace(std::string(url), bytes).second) << "payload " << Show(url) << " twice";
    std::optional<std::string> text;
    if (url == kErrorSpaceUrl) text = RefSpaceText(bytes);
    printed += " [" + std::string(url) + "='" + (text ? *text : core::CHexEscape(bytes)) + "']";
    if (url != kErrorSpaceUrl) {
      plain += " [" + std::string(url) + "='" + core::CHexEscape(bytes) + "']";
    }
  });
  std::map<std::string, std::string> expected = m.payloads;
  expected.erase(std::string(kStackUrl));
  CHECK(visited == expected) << "status " << slot << ": " << visited.size()
                             << " payloads visited, the model has " << expected.size();

  if (!texts) return;
  if (m.ok) {
    CHECK(s.ToString() == "OK" && util::StatusToString(s) == "OK") << "status " << slot;
    return;
  }
  const std::string head =
      std::string(core::StatusCodeToString(static_cast<core::StatusCode>(m.raw))) + ": " +
      m.message;
  CheckStackSection(s.ToString(core::StatusToStringMode::kWithNoExtraData), head, m,
                    "ToString without extra data");
  CheckStackSection(s.ToString(core::StatusToStringMode::kWithPayload), head + printed, m,
                    "ToString with payloads");

  std::string space_text = "generic::" + GenericText(m.raw);
  if (const auto e = m.payloads.find(std::string(kErrorSpaceUrl)); e != m.payloads.end()) {
    if (std::optional<std::string> t = RefSpaceText(e->second)) space_text = *t;
  }
  CheckStackSection(util::StatusToString(s), space_text + ": " + m.message + plain, m,
                    "StatusToString");
}

void RunScript(testing::FuzzInput& in) {
  core::Status slots[kSlots];
  Model models[kSlots];
  for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
    const uint8_t b = in.Byte();
    const int a = (b >> 4) % kSlots;
    const int c = (b >> 6) % kSlots;
    switch (b % 11) {
      case 0: {  // make from a canonical or raw code
        const int code = Code(in);
        const std::string message = Bytes(in);
        slots[a] = core::Status(static_cast<core::StatusCode>(code), message);
        models[a] = Model();
        models[a].ok = code == 0;
        if (code != 0) {
          models[a].raw = code;
          models[a].message = message;
        }
        break;
      }
      case 1: {  // set a payload
        const std::string_view url = Url(in);
        const std::string bytes = Bytes(in);
        if (IsMovedFrom(models[a])) break;
        slots[a].SetPayload(url, core::Cord(bytes));
        if (!models[a].ok) models[a].payloads[std::string(url)] = bytes;
        break;
      }
      case 2:  // copy
        slots[a] = slots[c];
        models[a] = models[c];
        break;
      case 3:  // move
        if (a == c) {
          core::Status& same = slots[c];
          slots[a] = std::move(same);
        } else {
          slots[a] = std::move(slots[c]);
          models[a] = models[c];
          models[c] = MovedFrom();
        }
        break;
      case 4:  // swap
        swap(slots[a], slots[c]);
        std::swap(models[a], models[c]);
        break;
      case 5: {  // a copy changed: the original keeps its payloads
        const std::string_view url = Url(in);
        const std::string bytes = Bytes(in);
        if (IsMovedFrom(models[a])) break;
        core::Status copy(slots[a]);
        copy.SetPayload(url, core::Cord(bytes));
        CheckStatus(slots[a], models[a], a);
        Model changed = models[a];
        if (!changed.ok) changed.payloads[std::string(url)] = bytes;
        CheckStatus(copy, changed, kSlots);
        slots[c] = std::move(copy);
        models[c] = changed;
        break;
      }
      case 6: {  // the error-space payload of a space and code
        const bool generic = (in.Byte() & 1) != 0;
        const int code = Code(in);
        if (IsMovedFrom(models[a])) break;
        util::status_internal::ErrorSpacePayload::Set(
            generic ? util::CanonicalErrorSpace() : FuzzSpace(), code, &slots[a]);
        if (!generic && !models[a].ok) {
          models[a].payloads[std::string(kErrorSpaceUrl)] =
              RefSerialize(FuzzPayloadSpace::space_name(), code);
        }
        break;
      }
      case 7: {  // made in a space
        const bool generic = (in.Byte() & 1) != 0;
        const int code = Code(in);
        const std::string message = Bytes(in);
        slots[a] = util::MakeStatus(generic ? util::CanonicalErrorSpace() : FuzzSpace(), code,
                                    message);
        Model m;
        m.ok = code == 0;
        if (code != 0) {
          m.message = message;
          m.raw = generic ? code : static_cast<int>(FuzzPayloadSpace::canonical_code(code));
          if (!generic) {
            m.payloads[std::string(kErrorSpaceUrl)] =
                RefSerialize(FuzzPayloadSpace::space_name(), code);
          }
        }
        models[a] = m;
        break;
      }
      case 8: {  // a copy constructed, moved into place
        core::Status copy(slots[c]);
        core::Status moved(std::move(copy));
        CheckStatus(copy, MovedFrom(), kSlots);
        slots[a] = std::move(moved);
        models[a] = models[c];
        break;
      }
      case 9: {  // the payloads of one status copied onto another (or itself)
        // A status copied onto itself doubles its stack records: they are kept short.
        if (IsMovedFrom(models[a]) ||
            StackBytes(models[a]) + StackBytes(models[c]) > kMaxStackBytes) {
          break;
        }
        const Model source = models[c];
        util::CopyPayloads(&slots[a], slots[c]);
        if (models[a].ok) break;
        std::map<std::string, std::string>& target = models[a].payloads;
        for (const auto& [url, bytes] : source.payloads) {
          if (url != kErrorSpaceUrl && url != kStackUrl) target[url] = bytes;
        }
        if (const auto stack = source.payloads.find(std::string(kStackUrl));
            stack != source.payloads.end()) {
          const auto own = target.find(std::string(kStackUrl));
          target[std::string(kStackUrl)] =
              stack->second + (own != target.end() ? own->second : std::string());
        }
        break;
      }
      default: {  // retrieve the space and code
        if (models[a].ok || IsMovedFrom(models[a])) break;
        const util::status_internal::ErrorSpaceAndCode got =
            util::status_internal::ErrorSpacePayload::Retrieve(slots[a]);
        const auto e = models[a].payloads.find(std::string(kErrorSpaceUrl));
        const std::optional<RefPayload> ref =
            e == models[a].payloads.end() ? std::nullopt : RefParse(e->second);
        const std::string name = ref ? ref->name : "generic";
        const int code = ref ? ref->code : models[a].raw;
        CHECK(got.SpaceName() == name && got.code == code)
            << "status " << a << " retrieves " << Show(got.SpaceName()) << " code " << got.code
            << ", the model " << Show(name) << " code " << code;
        break;
      }
    }
    // Every status is compared after each step, the texts of those the step named.
    for (int i = 0; i < kSlots; ++i) CheckStatus(slots[i], models[i], i, i == a || i == c);
  }
  for (int i = 0; i < kSlots; ++i) CheckStatus(slots[i], models[i], i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  if ((mode & kScriptBit) != 0) {
    RunScript(in);
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(in.rest()), in.left());
  CheckPayload(bytes, mode & kChunkMask);
  CheckRoundTrip(bytes);
  return 0;
}
