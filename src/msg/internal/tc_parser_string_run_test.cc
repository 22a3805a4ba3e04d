// Runs of repeated strings through the fast parsers: short strings built in place in the arena's
// string blocks, the general path beside them, and the reads near the end of readable input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/string_layout.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/message_lite.h"
#include "msg/repeated_ptr_field.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/tablegen/parse_table_builder.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

namespace fl = field_layout;
using Aux = TcParseTableBase::FieldAux;

// 1: repeated UTF-8 string (UR1); 2: a sub-message of the same type (MtS1); 19: repeated bytes
// (BR2, a two-byte tag).
class StringRun final : public MessageLite {
 public:
  StringRun() = default;
  explicit StringRun(Arena* a) : MessageLite(a), text(a), blobs(a) {}
  ~StringRun() override {
    if (GetArena() == nullptr) delete child;
    _internal_metadata_.Delete();
  }

  static const TcParseTableBase* Table(bool fast);
  static const StringRun& Default() {
    static const StringRun* instance = new StringRun();
    return *instance;
  }
  static inline bool use_fast = true;

  std::string GetTypeName() const override { return "vtest.StringRun"; }
  MessageLite* New(Arena* arena) const override { return Arena::Create<StringRun>(arena, arena); }
  void Clear() override {
    text.Clear();
    blobs.Clear();
    if (child != nullptr) child->Clear();
  }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override {
    return TcParser::ParseLoop(this, ptr, ctx, Table(use_fast));
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override {
    return ptr;
  }

  // Every element with its length, and whether each ends in its terminating zero.
  std::string Dump() const {
    std::string s;
    auto strings = [&s](const char* name, const RepeatedPtrField<std::string>& field) {
      s += name;
      for (int i = 0; i < field.size(); ++i) {
        const std::string& e = field.Get(i);
        s += "[" + std::to_string(e.size()) + ":" + e + (e.c_str()[e.size()] == '\0' ? "]" : "!]");
      }
    };
    strings("t", text);
    strings(" b", blobs);
    s += " c{" + (child == nullptr ? std::string("-") : child->Dump()) + "}";
    return s + " u" + std::to_string(_internal_metadata_.unknown_fields().size());
  }

  RepeatedPtrField<std::string> text;   // 1
  StringRun* child = nullptr;           // 2
  RepeatedPtrField<std::string> blobs;  // 19
};

template <typename M>
uint32_t OffsetOf(M StringRun::*member) {
  const StringRun& d = StringRun::Default();
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(d.*member)) -
                               reinterpret_cast<const char*>(&d));
}

internal::ParseTable* BuildRunTable(bool fast) {
  internal::TableLayout layout;
  layout.fast_entry_count = 4;
  layout.default_instance = &StringRun::Default();
  layout.fallback = &TcParser::GenericFallbackLite;
  layout.empty_slot = &TcParser::MiniParse;
  layout.message_name = "vtest.StringRun";
  layout.aux.resize(1);
  const uint16_t rep = fl::kFcRepeated;
  layout.fields = {
      {1, OffsetOf(&StringRun::text), -1, TcParseTableBase::kNoAux,
       uint16_t(fl::kFkString | rep | fl::kRepSString | fl::kTvUtf8), "text"},
      {2, OffsetOf(&StringRun::child), -1, 0,
       uint16_t(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), ""},
      {19, OffsetOf(&StringRun::blobs), -1, TcParseTableBase::kNoAux,
       uint16_t(fl::kFkString | rep | fl::kRepSString), ""},
  };
  const struct {
    uint16_t coded;
    TailCallParseFunc target;
    uint8_t aux;
    uint32_t offset;
  } fast_fields[] = {
      {0x0A, &TcParser::FastUR1, 0, OffsetOf(&StringRun::text)},
      {0x12, &TcParser::FastMtS1, 0, OffsetOf(&StringRun::child)},
      {0x019A, &TcParser::FastBR2, 0, OffsetOf(&StringRun::blobs)},
  };
  for (const auto& f : fast_fields) {
    layout.fast.push_back({(f.coded & 0x18u) >> 3, fast ? f.target : &TcParser::MiniParse,
                           TcFieldData::Fast(f.coded, TcParseTableBase::kNoHasbit, f.aux,
                                             static_cast<uint16_t>(f.offset))});
  }
  auto* t = new internal::ParseTable(internal::BuildParseTable(layout));
  const_cast<Aux*>(t->get()->field_aux(size_t{0}))->table = t->get();
  return t;
}

const TcParseTableBase* StringRun::Table(bool fast) {
  static const internal::ParseTable* fast_table = BuildRunTable(true);
  static const internal::ParseTable* twin = BuildRunTable(false);
  return fast ? fast_table->get() : twin->get();
}

using wire_testing::Varint;
std::string Text(const std::string& s) { return "\x0A" + Varint(s.size()) + s; }
std::string Blob(const std::string& s) { return "\x9A\x01" + Varint(s.size()) + s; }
std::string Child(const std::string& payload) { return "\x12" + Varint(payload.size()) + payload; }
// `n` characters that differ from one string to the next.
std::string Chars(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

// Input placed so that its last byte is the last readable byte before an inaccessible page:
// a read past the end of the input faults, in every build.
class GuardedInput {
 public:
  explicit GuardedInput(const std::string& bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (bytes.size() + page_ - 1) / page_ + 1;
    base_ = static_cast<char*>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    REQUIRE(base_ != MAP_FAILED);
    REQUIRE_EQ(mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE), 0);
    data_ = base_ + (pages_ - 1) * page_ - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedInput() { munmap(base_, pages_ * page_); }
  const char* data() const { return data_; }
  int size() const { return static_cast<int>(size_); }

 private:
  size_t page_ = 0, pages_ = 0, size_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

enum class Way { kFlat, kGuarded, kOneByteChunks };

struct RunResult {
  bool ok;
  std::string dump;
  bool operator==(const RunResult& o) const { return ok == o.ok && (!ok || dump == o.dump); }
};

RunResult Parse(const std::string& bytes, bool fast, Arena* arena, Way way) {
  StringRun::use_fast = fast;
  StringRun* m = Arena::Create<StringRun>(arena, arena);
  bool ok = false;
  switch (way) {
    case Way::kFlat:
      ok = m->ParseFromString(bytes);
      break;
    case Way::kGuarded: {
      GuardedInput input(bytes);
      ok = m->ParseFromArray(input.data(), input.size());
      break;
    }
    case Way::kOneByteChunks: {
      vtest::ChunkedInputStream input(bytes, {1});
      ok = m->ParseFromZeroCopyStream(&input);
      break;
    }
  }
  RunResult r{ok, ok ? m->Dump() : std::string()};
  StringRun::use_fast = true;
  if (arena == nullptr) delete m;
  return r;
}

TEST_CASE("Runs of repeated strings parse alike with and without the fast parsers") {
  std::string every_length;
  for (size_t n = 0; n <= 40; ++n) every_length += Text(Chars(n, 'a'));
  std::string blobs_and_text;
  for (size_t n = 0; n <= 20; ++n) blobs_and_text += Blob(Chars(n, 'A')) + Blob("x") + Text("y");
  // Short strings whose characters end exactly at the end of the input, of every short length,
  // and one claiming a byte more than is left.
  std::vector<std::string> inputs = {every_length, blobs_and_text};
  for (size_t n = 0; n <= 16; ++n) {
    inputs.push_back(Text("p") + Text(Chars(n, 'k')));
    inputs.push_back(Text(Chars(n, 'k')));
    inputs.push_back(Blob(Chars(n, 'K')));
    std::string claim_more = Text(Chars(n, 'k'));
    claim_more[1] = static_cast<char>(n + 1);
    inputs.push_back(claim_more);
    inputs.push_back(Text("q") + claim_more);
    // Inside a sub-message whose end lies before the end of the input: the string ends at the
    // sub-message's end, or claims more than the sub-message holds.
    inputs.push_back(Child(Text(Chars(n, 'm'))) + Text("after"));
    std::string escaping = Child(Text(Chars(n, 'm')));
    escaping[3] = static_cast<char>(n + 1);
    inputs.push_back(escaping + Text("after"));
  }
  // A long string after a short one, a multi-byte length and invalid UTF-8 in field 1.
  inputs.push_back(Text("abc") + Text(Chars(200, 'a')) + Text("d"));
  inputs.push_back(Text("abc") + Text("\xC0\x80") + Text("d"));
  inputs.push_back(Blob("abc") + Blob("\xC0\x80"));

  int failures = 0;
  for (const std::string& bytes : inputs) {
    CAPTURE(bytes);
    Arena twin_arena;
    const RunResult expected = Parse(bytes, false, &twin_arena, Way::kFlat);
    failures += expected.ok ? 0 : 1;
    for (Way way : {Way::kFlat, Way::kGuarded, Way::kOneByteChunks}) {
      CAPTURE(static_cast<int>(way));
      Arena arena;
      EXPECT(Parse(bytes, true, &arena, way) == expected);
      EXPECT(Parse(bytes, true, nullptr, way) == expected);
    }
  }
  // The table holds inputs that must fail (overlong lengths, invalid UTF-8) and ones that parse.
  EXPECT_GT(failures, 10);
  EXPECT_LT(failures, static_cast<int>(inputs.size()) / 2);
}

TEST_CASE("A short string is built in place by one copy of the whole inline buffer") {
  // Only the in-place build copies the input that follows the characters into the rest of the
  // string's inline buffer; this makes sure the cases above exercise it. (The first string of a
  // new arena takes the general path, which starts the arena's first string block.)
  Arena arena;
  StringRun* m = Arena::Create<StringRun>(&arena, &arena);
  REQUIRE(m->ParseFromString(Text("x") + Text("ab") + Text("cdefghijklmnopq")));
  REQUIRE_EQ(m->text.size(), 3);
  const std::string& second = m->text.Get(1);
  EXPECT_EQ(second, "ab");
  EXPECT(string_layout::IsInline(second));
  EXPECT_EQ(std::string(second.data() + 3, 3), "\x0F" "cd");
}

TEST_CASE("Strings parsed in place on an arena are ordinary strings") {
  // Past the first string block, on a thread whose arena cache holds another arena, and with
  // cleared elements waiting for reuse: each path appends the same strings.
  std::string bytes;
  std::string expected = "t";
  for (int i = 0; i < 300; ++i) {
    const std::string s = Chars(static_cast<size_t>(i % 18), static_cast<char>('a' + i % 7));
    bytes += Text(s);
    expected += "[" + std::to_string(s.size()) + ":" + s + "]";
  }
  expected += " b c{-} u0";

  Arena arena;
  StringRun* m = Arena::Create<StringRun>(&arena, &arena);
  REQUIRE(m->ParseFromString(bytes));
  EXPECT_EQ(m->Dump(), expected);
  // Growing and changing the strings works as for any string; the arena destroys them.
  for (int i = 0; i < m->text.size(); ++i) m->text.Mutable(i)->append(40, 'z');
  EXPECT_EQ(m->text.Get(299).size(), 299 % 18 + 40u);

  m->Clear();
  REQUIRE(m->ParseFromString(bytes));  // reuses the cleared strings
  EXPECT_EQ(m->Dump(), expected);

  StringRun* other = Arena::Create<StringRun>(&arena, &arena);
  std::thread([&] {
    Arena elsewhere;  // this thread's cache now holds another arena
    EXPECT(other->ParseFromString(bytes));
  }).join();
  EXPECT_EQ(other->Dump(), expected);
}

TEST_CASE("A run of strings on an arena starts an array of seven, grown once for the strings in "
          "sight") {
  // A field's first array has room for seven strings; a run longer than that grows it once,
  // at the eighth string, for every string in the buffer (a flat input's last 16 bytes are not,
  // so a longer field follows each run), instead of growing 15, 31, ... The second run, after
  // another field, appends to the array, which then grows by the same rule. The strings, of 1
  // to 20 characters, are those the twin table reads.
  const struct {
    int n;             // strings of each run; "first" comes before the first
    int first;         // the capacity after "first" and one run
    int second;        // after a second run
  } cases[] = {
      {1, 7, 7}, {2, 7, 7}, {4, 7, 15}, {5, 7, 15}, {6, 7, 15}, {10, 15, 31}, {200, 201, 403},
  };
  for (const auto& c : cases) {
    CAPTURE(c.n);
    std::string run;
    for (int i = 0; i < c.n; ++i) {
      run += Text(Chars(static_cast<size_t>(1 + i % 20), static_cast<char>('a' + i % 5)));
    }
    const std::string tail = Blob(Chars(20, 'A'));
    const std::string bytes = Text("first") + run + tail + run + tail;
    Arena twin_arena;
    const RunResult expected = Parse(bytes, false, &twin_arena, Way::kFlat);
    REQUIRE(expected.ok);

    Arena arena;
    StringRun* m = Arena::Create<StringRun>(&arena, &arena);
    REQUIRE(m->ParseFromString(Text("first") + run + tail));
    EXPECT_EQ(m->text.size(), c.n + 1);
    EXPECT_EQ(m->text.Capacity(), c.first);
    StringRun* again = Arena::Create<StringRun>(&arena, &arena);
    REQUIRE(again->ParseFromString(bytes));
    EXPECT_EQ(again->Dump(), expected.dump);
    EXPECT_EQ(again->text.Capacity(), c.second);
  }
}

TEST_CASE("Runs of strings parsed onto the heap share blocks and behave as any strings") {
  // Seven runs of four strings (short, long, empty, a two-byte length), each after a blob: the
  // first runs take one string block each, the later ones single strings.
  std::string bytes;
  std::vector<std::string> run_values;
  for (int r = 0; r < 7; ++r) {
    bytes += Blob("b");
    for (const size_t n : {size_t{3}, size_t{20}, size_t{0}, size_t{150}}) {
      run_values.push_back(Chars(n + static_cast<size_t>(r), static_cast<char>('A' + r)));
      bytes += Text(run_values.back());
    }
  }
  Arena twin_arena;
  const RunResult expected = Parse(bytes, false, &twin_arena, Way::kFlat);
  REQUIRE(expected.ok);
  for (Way way : {Way::kFlat, Way::kOneByteChunks}) {
    CAPTURE(static_cast<int>(way));
    EXPECT(Parse(bytes, true, nullptr, way) == expected);
  }
  auto m = std::make_unique<StringRun>();
  REQUIRE(m->ParseFromString(bytes));
  REQUIRE_EQ(m->text.size(), 28);
  // The strings of a run lie side by side in their block.
  for (int r = 0; r < 4; ++r) {
    for (int i = 4 * r; i < 4 * r + 3; ++i) {
      EXPECT_EQ(m->text.Mutable(i) + 1, m->text.Mutable(i + 1));
    }
  }
  // They grow, the field grows past them, and a full array with cleared elements takes a new
  // string of the caller's.
  for (int i = 0; i < 28; ++i) m->text.Mutable(i)->append(40, 'z');
  for (int i = 0; i < 28; ++i) {
    EXPECT_EQ(m->text.Get(i), run_values[static_cast<size_t>(i)] + std::string(40, 'z'));
  }
  std::string* first = m->text.Mutable(0);
  while (m->text.size() < m->text.Capacity()) m->text.Add(std::string(30, 'f'));
  m->text.Add("one more");
  EXPECT_EQ(m->text.Mutable(0), first);
  m->text.Clear();
  while (m->text.size() < m->text.Capacity()) m->text.Add("g");
  m->text.Clear();
  m->text.AddAllocated(new std::string("given"));
  EXPECT_EQ(m->text.size(), 1);
  EXPECT_EQ(m->text.Get(0), "given");
  // Parsed again, the cleared strings are reused; swapped, the blocks go with the strings.
  m->text.Clear();
  REQUIRE(m->ParseFromString(bytes));
  EXPECT_EQ(m->Dump(), expected.dump);
  RepeatedPtrField<std::string> other;
  other.Add("other");
  other.Swap(&m->text);
  EXPECT_EQ(other.size(), 28);
  EXPECT_EQ(m->text.Get(0), "other");
  m.reset();
  EXPECT_EQ(other.Get(27), run_values[27]);
}

TEST_CASE("A heap field's first run of strings holds its array in its block") {
  // A field without an array gets its first array, exactly as large as the run in sight, in the
  // allocation of the run's block, a run of one string too; the array then grows out of the
  // block (which keeps the strings), cleared strings are reused, and everything is freed once
  // (the sanitizer builds check that).
  // (A flat input's last 16 bytes are not in the buffer: a longer field ends each input.)
  const std::string long_text = Chars(40, 'L');
  const std::string tail = Blob(Chars(20, 'A'));
  const struct {
    const char* name;
    std::string bytes;
    int capacity;  // after the parse
  } cases[] = {
      {"one short string", Text("abc") + tail, 1},
      {"one long string", Text(long_text) + tail, 1},
      // The second run's block comes with a new array of 4 elements, rounded up to 7.
      {"one string, then a run after another field",
       Text("x") + Blob("b") + Text("yy") + Text(long_text) + Text("") + tail, 7},
      {"a run of three", Text("p") + Text(long_text) + Text("q") + tail, 3},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    Arena twin_arena;
    const RunResult expected = Parse(c.bytes, false, &twin_arena, Way::kFlat);
    REQUIRE(expected.ok);
    auto m = std::make_unique<StringRun>();
    REQUIRE(m->ParseFromString(c.bytes));
    EXPECT_EQ(m->Dump(), expected.dump);
    EXPECT_EQ(m->text.Capacity(), c.capacity);
    const int parsed = m->text.size();
    std::vector<std::string> values;
    for (int i = 0; i < parsed; ++i) values.push_back(m->text.Get(i) + "+");
    for (int i = 0; i < parsed; ++i) m->text.Mutable(i)->append("+");
    for (int i = 0; i < 20; ++i) m->text.Add(Chars(static_cast<size_t>(i), 'g'));
    EXPECT_GT(m->text.Capacity(), c.capacity);
    for (int i = 0; i < parsed; ++i) EXPECT_EQ(m->text.Get(i), values[static_cast<size_t>(i)]);
    m->text.Clear();
    REQUIRE(m->ParseFromString(c.bytes));  // into the cleared strings
    EXPECT_EQ(m->Dump(), expected.dump);
    RepeatedPtrField<std::string> other;
    other.Swap(&m->text);
    m.reset();
    EXPECT_EQ(other.size(), parsed);
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
