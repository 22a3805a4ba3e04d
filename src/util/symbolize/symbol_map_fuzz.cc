// Fuzz target: SymbolMap, filled from the input and asked about the addresses around every symbol.
//
// Input: a byte whose bit 0 asks for copied names, bits 1-3 pick the compression level (also
// levels outside 0..3, which the map clamps) and bit 4 asks for a long regular run of symbols
// first (its length, step and first start follow), a byte for the number of symbols, then per
// symbol a control byte choosing how its start (fresh, dense, near an earlier start or end, equal
// to an earlier start, at the top of the range), its size (0, small, any, up to or past the top,
// past 32 bits, the distance to another start) and its name (bytes of the input, an earlier name
// again, a mangled name, or one AddSymbol must refuse) are read from the bytes that follow.
// Whatever is left gives extra addresses to ask about. Every name lives in a heap block of exactly
// its size, so that the sanitizers see a read past the end given; with copied names the blocks are
// wiped and freed before the first lookup.
//
// The reference is the header's rule, on a plain list of what was accepted: AddSymbol accepts
// exactly the symbols with a name that is NUL-terminated before its end and a range that does
// not wrap, with one ERROR record per refusal; a lookup finds the greatest start at or below the
// address, the size of the last symbol added at that start decides (cut to 32 bits when packed,
// 0 reaching everything above), the name is the greatest text among the symbols sharing that
// start (the text up to its first '.' when copied, stored once per distinct text), and the
// demangled lookup is the C++ runtime's demangling of that name, "" when nothing is found.
#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log_severity.h"
#include "core/log/check.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/globals.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_input.h"
#include "testing/log_records.h"
#include "util/symbolize/symbol_map.h"

namespace {

using Input = testing::FuzzInput;

constexpr size_t kMaxSymbols = 48;
constexpr size_t kMaxNameBytes = 24;
constexpr size_t kMaxExtraAddresses = 32;
constexpr uint8_t kLongNameMark = 0xff;
constexpr size_t kMaxShownNameBytes = 48;
constexpr size_t kLongNameBytes = 20000;
constexpr int kMaxTailBytes = 3;
constexpr uint64_t kDenseBase = 0x1000;
constexpr uint64_t kDenseStep = 16;
constexpr uint64_t kLow32Mask = 0xffffffff;
constexpr int kMaxLevel = 3;
constexpr int kLevels[] = {INT_MIN, -1, 0, 1, 2, 3, 4, INT_MAX};
constexpr uint8_t kRunFlag = 0x10;
constexpr size_t kMinRunLength = 64;
constexpr size_t kRunNames = 7;
constexpr char kRefusal[] = "E Rejecting invalid symbol: ";

// One AddSymbol call as the target made it.
struct Call {
  std::unique_ptr<char[]> block;  // the name's bytes; may be null (a null name)
  size_t block_size = 0;
  const char* name = nullptr;
  const char* name_end = nullptr;
  uint64_t start = 0;
  uint64_t size = 0;
  bool name_ok = false;  // by the header's rule for names
  bool valid = false;    // and for ranges
  std::string text;      // the name as the map must give it back
};

// A symbol the map accepted, in the order of adding.
struct Accepted {
  const char* name;  // as passed
  std::string text;  // as stored
  uint64_t start;
  uint64_t size;
  bool in_run;  // one of the regular run: asked about at fewer addresses
};

// A name for a message: escaped, quoted, and cut when long.
std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxShownNameBytes) return "\"" + core::CHexEscape(text) + "\"";
  return "\"" + core::CHexEscape(text.substr(0, kMaxShownNameBytes)) + "\"... (" +
         std::to_string(text.size()) + " bytes)";
}

std::string Shown(const std::vector<Accepted>& symbols, bool copy_names, int level) {
  std::string out = std::string("copy_names ") + (copy_names ? "on" : "off") + ", level " +
                    std::to_string(level) + ", symbols:";
  char buffer[64];
  for (const Accepted& s : symbols) {
    snprintf(buffer, sizeof(buffer), " [0x%llx +0x%llx) ", static_cast<unsigned long long>(s.start),
             static_cast<unsigned long long>(s.size));
    out += buffer;
    out += Quoted(s.text);
  }
  return out;
}

std::string Hex(uint64_t v) {
  char buffer[24];
  snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

// Byte-wise comparison as unsigned chars, the order the header's strcmp gives.
bool TextLess(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The C++ runtime's demangling, or the name itself when it does not demangle.
std::string RuntimeDemangled(const std::string& name) {
  int status = -1;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? std::string(demangled) : name;
  free(demangled);
  return out;
}

// Copies `bytes` into a block of its own.
void SetBlock(Call* call, const std::string& bytes) {
  call->block_size = bytes.size();
  call->block.reset(new char[bytes.size() > 0 ? bytes.size() : 1]);
  memcpy(call->block.get(), bytes.data(), bytes.size());
}

std::string ReadBytes(Input* in, size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(in->Byte()));
  return bytes;
}

// A name ending in a NUL with `tail` after it, all inside the block.
void OwnName(const std::string& text, const std::string& tail, Call* call) {
  SetBlock(call, text + '\0' + tail);
  call->name = call->block.get();
  call->name_end = call->block.get() + call->block_size;
  call->name_ok = true;
}

// A name ending in a NUL with up to kMaxTailBytes bytes of the input after it.
void TerminatedName(Input* in, const std::string& text, Call* call) {
  const int tail = in->Byte() % (kMaxTailBytes + 1);
  OwnName(text, ReadBytes(in, static_cast<size_t>(tail)), call);
}

// The name of one call, read after the control byte.
void ReadName(Input* in, unsigned kind, const std::vector<Call>& calls, Call* call) {
  switch (kind) {
    case 0: {  // any bytes; an inner NUL ends the name early
      const uint8_t length = in->Byte();
      if (length != kLongNameMark) {
        TerminatedName(in, ReadBytes(in, length % (kMaxNameBytes + 1)), call);
        return;
      }
      // Longer than a quarter of the map's arena block: copied into a block of its own. A lead
      // no mangling starts with keeps the demangler's work short.
      std::string text = "~";
      const std::string unit = ReadBytes(in, 2);
      while (text.size() < kLongNameBytes) text += unit;
      for (char& c : text) c = c == '\0' ? 'y' : c;
      TerminatedName(in, text, call);
      return;
    }
    case 1: {  // an earlier name's text, or its very bytes
      const uint8_t pick = in->Byte();
      if (calls.empty() || calls[pick % calls.size()].block == nullptr) {
        TerminatedName(in, "", call);
        return;
      }
      const Call& earlier = calls[pick % calls.size()];
      if ((pick & 0x80) != 0 && earlier.name_ok) {
        call->name = earlier.name;
        call->name_end = earlier.name_end;
        call->name_ok = true;
        return;
      }
      SetBlock(call, std::string(earlier.block.get(), earlier.block_size));
      call->name = earlier.name == nullptr
                       ? nullptr
                       : call->block.get() + (earlier.name - earlier.block.get());
      call->name_end = call->block.get() + (earlier.name_end - earlier.block.get());
      call->name_ok = earlier.name_ok;
      return;
    }
    case 2: {  // a mangled prefix and then any bytes
      static constexpr const char* kPrefixes[] = {"_Z",  "_ZN",  "_ZL",  "_ZNK",
                                                  "_ZZ", "_ZTV", "_ZGR", "_Z3foo"};
      const uint8_t pick = in->Byte();
      TerminatedName(in, kPrefixes[pick % 8] + ReadBytes(in, in->Byte() % (kMaxNameBytes + 1)),
                     call);
      return;
    }
    default: {  // one the map must refuse
      const uint8_t how = in->Byte();
      std::string bytes = ReadBytes(in, 1 + in->Byte() % kMaxNameBytes);
      for (char& c : bytes) c = c == '\0' ? 'x' : c;
      switch (how % 4) {
        case 0:  // no name at all; its end is some block's
          SetBlock(call, bytes + '\0');
          call->name = nullptr;
          call->name_end = call->block.get() + call->block_size;
          break;
        case 1:  // the name at its end
          SetBlock(call, bytes + '\0');
          call->name = call->block.get() + call->block_size;
          call->name_end = call->name;
          break;
        case 2:  // the end before the name
          SetBlock(call, bytes + '\0');
          call->name = call->block.get() + 1;
          call->name_end = call->block.get();
          break;
        default:  // no NUL before the end (the NUL is the first byte past it)
          SetBlock(call, bytes + '\0');
          call->name = call->block.get();
          call->name_end = call->block.get() + bytes.size();
          break;
      }
      call->name_ok = false;
      return;
    }
  }
}

uint64_t SignedDelta(Input* in) { return static_cast<uint64_t>(static_cast<int8_t>(in->Byte())); }

uint64_t ReadStart(Input* in, unsigned kind, const std::vector<Accepted>& accepted) {
  switch (kind) {
    case 0:
      return in->Uint64();
    case 1:
      return in->Uint16();
    case 2: {  // near an earlier start
      if (accepted.empty()) return in->Byte();
      const Accepted& s = accepted[in->Byte() % accepted.size()];
      return s.start + SignedDelta(in);
    }
    case 3: {  // near an earlier end
      if (accepted.empty()) return in->Byte();
      const Accepted& s = accepted[in->Byte() % accepted.size()];
      return s.start + s.size + SignedDelta(in);
    }
    case 4:  // an earlier start again
      if (accepted.empty()) return 0;
      return accepted[in->Byte() % accepted.size()].start;
    case 5:
      return UINT64_MAX - in->Byte();
    case 6:
      return kDenseBase + kDenseStep * in->Byte();
    default: {  // sparse: a top byte and a low half-word
      const uint64_t top = in->Byte();
      return top << 56 | in->Uint16();
    }
  }
}

uint64_t ReadSize(Input* in, unsigned kind, uint64_t start, const std::vector<Accepted>& accepted) {
  switch (kind) {
    case 0:
      return 0;
    case 1:
      return in->Byte();
    case 2:
      return in->Uint16();
    case 3:
      return in->Uint64();
    case 4:  // up to the last address, or one past it (which wraps)
      return ~start + (in->Byte() & 1);
    case 5:  // past 32 bits
      return (uint64_t{1} << 32) + in->Byte();
    case 6:
      return uint64_t{in->Uint16()} << 32;
    default:  // to another start
      if (accepted.empty()) return in->Byte();
      return accepted[in->Byte() % accepted.size()].start - start;
  }
}

// The bytes from the name to its end, when there are any.
std::string ShownName(const Call& call) {
  if (call.name == nullptr || !(call.name < call.name_end)) return "(no text)";
  const size_t n = static_cast<size_t>(call.name_end - call.name);
  return Quoted(std::string_view(call.name, n));
}

// The text AddSymbol must keep for a valid call.
std::string StoredText(const Call& call, bool copy_names) {
  std::string text(call.name);
  if (copy_names) text = text.substr(0, text.find('.'));
  return text;
}

testing::LogRecords& SymbolMapLog() {
  static testing::LogRecords* const log = [] {
    if (!core::log_internal::IsInitialized()) core::InitializeLog();
    core::SetStderrThreshold(core::LogSeverity::kFatal);
    return new testing::LogRecords({"symbol_map.cc"});
  }();
  return *log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  testing::LogRecords& log = SymbolMapLog();
  log.Take();
  const uint8_t options = in.Byte();
  const bool copy_names = (options & 1) != 0;
  const int level = kLevels[(options >> 1) & 7];
  const bool packed = (level < 0 ? 0 : level > kMaxLevel ? kMaxLevel : level) > 0;
  const size_t count = in.Byte() % (kMaxSymbols + 1);

  util::SymbolMap map(copy_names, level);
  std::vector<Call> calls;
  std::vector<Accepted> accepted;
  bool in_run = false;
  auto add = [&](Call call) {
    const bool wraps = call.size > UINT64_MAX - call.start;
    call.valid = call.name_ok && !wraps;
    if (call.valid) call.text = StoredText(call, copy_names);
    const bool added = map.AddSymbol(call.name, call.name_end, call.start, call.size);
    const std::vector<std::string> records = log.Take();
    CHECK_EQ(added, call.valid) << "AddSymbol of [" << Hex(call.start) << " +" << Hex(call.size)
                                << ") named " << ShownName(call) << " returned " << added;
    CHECK_EQ(records.size(), call.valid ? 0u : 1u)
        << "AddSymbol logged " << records.size() << " records for "
        << (call.valid ? "an accepted" : "a refused") << " symbol at " << Hex(call.start);
    if (!call.valid) {
      CHECK(records[0].rfind(kRefusal, 0) == 0) << records[0];
    } else {
      accepted.push_back({call.name, call.text, call.start, call.size, in_run});
    }
    calls.push_back(std::move(call));
  };

  if ((options & kRunFlag) != 0) {
    // A long regular run, so that the packed arrays span several blocks: every third symbol
    // unsized, every third reaching over the next one, names repeating with and without a part
    // suffix.
    const size_t length = kMinRunLength + in.Byte();
    const uint64_t step = 1 + uint64_t{in.Byte()};
    const uint64_t base = in.Uint64();
    in_run = true;
    for (size_t i = 0; i < length; ++i) {
      Call call;
      call.start = base + i * step;
      call.size = step * (i % 3);
      OwnName("r" + std::to_string(i % kRunNames) + (i % 2 != 0 ? ".cold" : ""), "", &call);
      add(std::move(call));
    }
    in_run = false;
  }
  for (size_t i = 0; i < count && !in.empty(); ++i) {
    const uint8_t control = in.Byte();
    Call call;
    call.start = ReadStart(&in, control & 7, accepted);
    call.size = ReadSize(&in, (control >> 3) & 7, call.start, accepted);
    ReadName(&in, control >> 6, calls, &call);
    add(std::move(call));
  }

  // With copied names nothing that was passed may be needed any more.
  if (copy_names) {
    for (Call& call : calls) {
      if (call.block != nullptr) memset(call.block.get(), 'x', call.block_size);
      call.block.reset();
    }
  }

  std::vector<uint64_t> addresses = {0, UINT64_MAX};
  for (const Accepted& s : accepted) {
    if (s.in_run) {
      for (uint64_t at : {s.start, s.start + s.size - 1, s.start + s.size}) addresses.push_back(at);
      continue;
    }
    for (uint64_t at : {s.start - 1, s.start, s.start + 1, s.start + s.size / 2,
                        s.start + s.size - 1, s.start + s.size, s.start + s.size + 1}) {
      addresses.push_back(at);
    }
  }
  for (size_t i = 0; i < kMaxExtraAddresses && !in.empty(); ++i) addresses.push_back(in.Uint64());

  auto shown = [&] { return Shown(accepted, copy_names, level); };
  // Per start: the last symbol added there and the greatest name among those there.
  struct Group {
    const Accepted* last = nullptr;
    std::string best;
    std::vector<const Accepted*> members;
  };
  std::map<uint64_t, Group> groups;
  for (const Accepted& s : accepted) {
    Group& g = groups[s.start];
    if (g.last == nullptr || TextLess(g.best, s.text)) g.best = s.text;
    g.last = &s;
    g.members.push_back(&s);
  }
  std::map<std::string, const char*> stored;  // copied names: text -> the one stored copy
  std::map<std::string, std::string> demangled_of;
  for (uint64_t address : addresses) {
    // The greatest start at or below the address.
    auto above = groups.upper_bound(address);
    const Accepted* last = above == groups.begin() ? nullptr : std::prev(above)->second.last;
    bool found = last != nullptr;
    uint64_t want_size = 0;
    std::string want_text;
    if (found) {
      want_size = packed ? last->size & kLow32Mask : last->size;
      found = want_size == 0 || address - last->start < want_size;
      want_text = std::prev(above)->second.best;
    }

    const char* name = nullptr;
    uint64_t start = 0;
    uint64_t got_size = 0;
    const bool got = map.GetSymbolInfoAtPosition(address, &name, &start, &got_size);
    CHECK_EQ(got, found) << "at " << Hex(address) << " found " << got << ", expected " << found
                         << "; " << shown();
    CHECK_EQ(map.GetSymbolInfoAtPosition(address, nullptr, nullptr, nullptr), found)
        << "at " << Hex(address) << " without outputs; " << shown();
    const std::string demangled = map.GetDemangledSymbolAtPosition(address);
    if (!found) {
      CHECK(demangled.empty()) << "at " << Hex(address) << " demangled " << Quoted(demangled)
                               << " where nothing is; " << shown();
      continue;
    }
    CHECK(name != nullptr) << "at " << Hex(address) << " no name; " << shown();
    CHECK_EQ(start, last->start) << "at " << Hex(address) << "; " << shown();
    CHECK_EQ(got_size, want_size) << "at " << Hex(address) << "; " << shown();
    CHECK(name == want_text) << "at " << Hex(address) << " named " << Quoted(name) << ", expected "
                             << Quoted(want_text) << "; " << shown();
    if (copy_names) {
      auto [it, first] = stored.emplace(want_text, name);
      CHECK(it->second == name) << "the name " << Quoted(want_text) << " is stored twice; "
                                << shown();
      if (first) {
        for (const auto& [text, pointer] : stored) {
          CHECK(text == want_text || pointer != name)
              << Quoted(text) << " and " << Quoted(want_text) << " share their storage; "
              << shown();
        }
      }
    } else {
      // The very text given, of one of the symbols at that start.
      bool given = false;
      for (const Accepted* s : groups[last->start].members) given |= s->name == name;
      CHECK(given) << "at " << Hex(address) << " a name pointer that was not given; " << shown();
    }
    auto [known, fresh] = demangled_of.emplace(want_text, std::string());
    if (fresh) known->second = RuntimeDemangled(want_text);
    const std::string& want_demangled = known->second;
    CHECK(demangled == want_demangled)
        << "at " << Hex(address) << " demangled " << Quoted(demangled) << ", expected "
        << Quoted(want_demangled) << "; " << shown();
  }
  return 0;
}
