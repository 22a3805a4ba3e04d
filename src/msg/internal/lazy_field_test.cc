/*
 * Drives LazyField through its six states and compares state, message, held bytes and written
 * output with the expected results. Fields are filled by MergeFromCord or by ParseOccurrence,
 * which plays the enclosing message's parser, and read back through the accessors or Write.
 * Counted and the global counters serve the two race tests, which reset the counters each round
 * and lower race_gate at the end. Fixture builds fields in a chosen state for the transition
 * table. A heap field does not delete the message it still holds when destroyed, so the tests or
 * Fixture do that.
 */
#include "msg/internal/lazy_field.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"
#include "msg/arena.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/message.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using vtest::Person;
using vtest::Scalars;

// Prototypes count too, since the constructor cannot tell them from parsed copies; the expected
// totals below include one for the prototype.
std::atomic<int> constructed{0};
std::atomic<int> destroyed{0};
// While set, a parse waits until two parses are under way, so that racing readers overlap.
std::atomic<bool> race_gate{false};
// Counts parses begun while race_gate is set. It must be zeroed before each round, or a lone first
// parse would find the old count at 2 and not wait for a second.
std::atomic<int> parses{0};

// A message that keeps every field as raw bytes and counts its objects. It has no descriptor:
// factories hand it out as the prototype of whatever type they are asked for.
class Counted final : public Message {
 public:
  Counted() { ++constructed; }
  Metadata GetMetadata() const override { return {nullptr, nullptr}; }
  ~Counted() override { ++destroyed; }
  std::string GetTypeName() const override { return "test.Counted"; }
  // The arena is ignored and the object comes from the heap, so Counted suits heap fields, where
  // the field or the test deletes it.
  MessageLite* New(Arena*) const override { return new Counted; }
  void Clear() override { data.clear(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    // The cast is unchecked: `other` must be a Counted.
    data += static_cast<const Counted&>(other).data;
  }
  // The fields are kept in their wire form, so the length of `data` is the serialized size.
  size_t ByteSizeLong() const override { return data.size(); }
  int GetCachedSize() const override { return static_cast<int>(data.size()); }
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override {
    // A first parser waits here before it can publish, so the second thread still finds the field
    // unparsed and must parse as well. Once two have entered, later parses pass straight through.
    // With the gate set and just one parse, this would spin for ever.
    if (race_gate.load()) {
      ++parses;
      while (parses.load() < 2) std::this_thread::yield();
    }
    while (!ctx->Done(&ptr)) {
      uint32_t tag;
      ptr = ReadTag(ptr, &tag);
      if (ptr == nullptr) return nullptr;
      // A zero tag ends the message early. It is recorded so that the caller can see how the parse
      // ended.
      if (tag == 0) {
        ctx->SetLastTag(tag);
        return ptr;
      }
      // Appends the field, tag included, to `data`; after a full parse `data` equals the input,
      // which the race tests compare byte for byte.
      ptr = UnknownFieldParse(tag, &data, ptr, ctx);
      if (ptr == nullptr) return nullptr;
    }
    return ptr;
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override {
    return stream->WriteRaw(data.data(), static_cast<int>(data.size()), ptr);
  }
  std::string data;
};

// An `i32` below 128 takes two bytes, so ScalarsBytes(7) is 08 07. Several tests rely on this when
// they concatenate or cut the result. `i32` is assigned directly and so needs the Mark(1) call;
// `str` goes through its setter.
std::string ScalarsBytes(int32_t i32, std::string_view str = "") {
  Scalars m;
  m.i32 = i32;
  m.Mark(1);
  if (!str.empty()) m.set_str(str);
  return m.SerializeAsString();
}

// 08 01 is a complete field 1; 0a 05 then announces five bytes where two remain. The literal is
// split because a hex escape takes every hex digit after it, and `a` and `b` are hex digits.
const std::string kBad = "\x08\x01\x0a\x05" "ab";  // a length running past the end

// Writes `field` as field `number` of an enclosing message, into a string.
std::string Write(const LazyField& field, const MessageLite* prototype, int number,
                  bool deterministic = false) {
  // The one-byte tag and the field's own size: a wrong size shows as wrong output.
  std::string out(1 + field.ByteSizeLong(), '\0');
  // The single byte reserved for the tag limits `number` to 1 through 15; 16 would already need a
  // two-byte tag.
  uint8_t* ptr;
  io::EpsCopyOutputStream stream(out.data(), static_cast<int>(out.size()), deterministic, &ptr);
  stream.Trim(field.InternalWrite(prototype, number, ptr, &stream));
  return out;
}

// Runs the lazy-field parse of one occurrence of `bytes` into `field`, as the enclosing
// message's parser does: limit pushed around the field's bytes.
bool ParseOccurrence(LazyField* field, const MessageLite* prototype, const std::string& bytes,
                     ParseContext::VerifyFunction verify = nullptr, bool* bad_int32 = nullptr) {
  std::string framed;
  // One char serves as the length prefix, which is a valid varint only for fewer than 128 bytes;
  // longer input would need a real varint here.
  framed.push_back(static_cast<char>(bytes.size()));
  framed += bytes;
  const char* ptr;
  // The context reads `framed` in place, so the string has to outlive it.
  ParseContext ctx(100, false, &ptr, std::string_view(framed));
  ctx.set_check_required(true);
  ctx.set_verify_function(verify);
  ParseContext::LimitToken token;
  ptr = ctx.ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) return false;
  ptr = field->_InternalParse(prototype, nullptr, verify != nullptr ? 1 : 0, ptr, &ctx);
  // Gives back the depth level taken with the limit above. This happens before the null check, so
  // a failed parse restores it too.
  ctx.IncrementDepth();
  if (ptr == nullptr || !ctx.PopLimit(std::move(token))) return false;
  // Written only when the field's parse and the limit both succeeded; on an earlier return the
  // caller's value is left as it was.
  if (bad_int32 != nullptr) *bad_int32 = ctx.bad_int32();
  // A nonzero last tag means that the parse stopped at a tag instead of at the end of the field's
  // bytes.
  return ctx.LastTag() == 0;
}

// A verify function that walks the fields and reports every message as lacking required
// fields.
const char* WalkReportingMissing(const char* ptr, ParseContext* ctx) {
  // Set before the loop, so that even empty bytes are reported as lacking required fields.
  ctx->set_missing_required();
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    // A zero tag is rejected here, whereas Counted's parser accepts it as an end.
    if (ptr == nullptr || tag == 0) return nullptr;
    // No string is passed to collect the field: the walk checks the structure and keeps nothing.
    ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}
// The flag set before the failure lets the lazy field tell this rejection from the plain one of
// Reject: it then tries a real parse of the bytes, and that result decides.
const char* RejectFlaggingInt32(const char*, ParseContext* ctx) {
  ctx->set_bad_int32();
  return nullptr;
}
const char* Reject(const char*, ParseContext*) { return nullptr; }

// Heap fields in each of the six states, holding Scalars{i32 = 7} where they hold a value.
struct Fixture {
  Scalars prototype;
  // Held by pointer because a LazyField can be neither copied nor moved, and so that the pointers
  // Make returned earlier stay valid when the vector grows.
  std::vector<std::unique_ptr<LazyField>> fields;

  ~Fixture() {
    // Deletes whatever message each field ends with; after a release this is null, which delete
    // accepts. A test must therefore not delete a Fixture field's message itself.
    for (auto& f : fields) delete f->message();
  }
  // `state` is the State value wanted, plus 6 for a new field. States 4 and 6 are both kCleared,
  // but 4 keeps a message object and 6 has none, which decides whether merged bytes are parsed at
  // once or stored.
  LazyField* Make(int state) {
    fields.push_back(std::make_unique<LazyField>());
    LazyField* f = fields.back().get();
    switch (state) {
      case 0: REQUIRE(f->MergeFromCord(nullptr, core::Cord(ScalarsBytes(7)), nullptr)); break;
      case 1: REQUIRE(ParseOccurrence(f, &prototype, ScalarsBytes(7), &WalkReportingMissing)); break;
      // A const read parses the bytes but leaves them in the field, so this state 2 has both
      // message and bytes. MutableByPrototype would reach state 2 with the bytes dropped.
      case 2: f->MergeFromCord(nullptr, core::Cord(ScalarsBytes(7)), nullptr), f->GetByPrototype(&prototype, nullptr); break;
      case 3: ParseOccurrence(f, &prototype, ScalarsBytes(7), &WalkReportingMissing), f->GetByPrototype(&prototype, nullptr); break;
      // MutableByPrototype first creates the message, so that Clear has an object to keep;
      // clearing the unparsed field directly would not set up this case.
      case 4: f->MergeFromCord(nullptr, core::Cord(ScalarsBytes(7)), nullptr), f->MutableByPrototype(&prototype, nullptr), f->Clear(); break;
      case 5: f->MergeFromCord(nullptr, core::Cord(kBad), nullptr), f->GetByPrototype(&prototype, nullptr); break;
      case 6: break;  // a new field: state 4 without a message
    }
    // Guards the setup: a row or subcase that started from another state would test something
    // else.
    REQUIRE_EQ(static_cast<int>(f->state()), state == 6 ? 4 : state);
    return f;
  }
};

TEST_CASE("Two threads racing on an unparsed heap field publish one message") {
  race_gate = true;
  for (int round = 0; round < 20; ++round) {
    constructed = 0;
    destroyed = 0;
    parses = 0;
    {
      Counted prototype;
      LazyField field;
      field.MergeFromCord(nullptr, core::Cord(ScalarsBytes(round)), nullptr);
      const MessageLite* seen[2] = {};
      // Holds the threads back until all of them exist, so that they start reading at about the
      // same time.
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        // `t` is captured by value because the loop changes it while the thread may still be
        // starting; the rest is shared by reference and outlives the join.
        threads.emplace_back([&, t] {
          while (!go.load()) {
          }
          seen[t] = &field.GetByPrototype(&prototype, nullptr);
        });
      }
      go = true;
      for (auto& t : threads) t.join();
      REQUIRE_EQ(seen[0], seen[1]);
      REQUIRE_EQ(seen[0], field.message());
      EXPECT_EQ(static_cast<const Counted*>(seen[0])->data, ScalarsBytes(round));
      EXPECT_EQ(field.state(), LazyField::kParsed);
      // Both threads parsed; only the published message and the prototype are alive.
      EXPECT_EQ(parses.load(), 2);
      // The prototype plus one copy per thread makes 3; the thread that loses the compare-and-swap
      // has its copy deleted, which makes 1 destroyed.
      EXPECT_EQ(constructed.load(), 3);
      EXPECT_EQ(destroyed.load(), 1);
      delete field.message();
    }
    // Checked after the block, when the prototype is gone too: the losing copy, the published
    // message and the prototype give 3 constructed and 3 destroyed.
    EXPECT_EQ(constructed.load(), destroyed.load());
  }
  race_gate = false;
}

// A factory whose every prototype is one Counted.
class CountedFactory final : public MessageFactory {
 public:
  // The type is ignored, which is why the test can pass a null descriptor. The result points into
  // the factory, so the factory must outlive its use.
  const Message* GetPrototype(const Descriptor*) override { return &prototype; }
  Counted prototype;
};

TEST_CASE("Eight threads racing GetDynamic publish one message and free the other copies") {
  race_gate = true;
  for (int round = 0; round < 10; ++round) {
    constructed = 0;
    destroyed = 0;
    parses = 0;
    {
      CountedFactory factory;
      LazyField field;
      field.MergeFromCord(nullptr, core::Cord(ScalarsBytes(round)), nullptr);
      const MessageLite* seen[8] = {};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) {
          }
          seen[t] = &field.GetDynamic(nullptr, &factory, nullptr);
        });
      }
      go = true;
      for (auto& t : threads) t.join();
      for (const MessageLite* message : seen) REQUIRE_EQ(message, seen[0]);
      REQUIRE_EQ(seen[0], field.message());
      EXPECT_NE(seen[0], &factory.prototype);
      EXPECT_EQ(static_cast<const Counted*>(seen[0])->data, ScalarsBytes(round));
      EXPECT_EQ(field.state(), LazyField::kParsed);
      // Every parse made a copy; all but the published one are gone again.
      EXPECT_GE(parses.load(), 2);
      // A thread that arrives after publication finds the field parsed and makes no copy, so the
      // number of parses varies from 2 to 8. With 5 parses, 6 objects are constructed, prototype
      // included, and 4 are destroyed.
      EXPECT_EQ(constructed.load(), 1 + parses.load());
      EXPECT_EQ(destroyed.load(), parses.load() - 1);
      delete field.message();
    }
    EXPECT_EQ(constructed.load(), destroyed.load());
  }
  race_gate = false;
}

// Merges a field holding Scalars{str = "u"} unparsed into `f`, which then has both values.
void MergeUnparsed(LazyField* f, const Scalars* p) {
  Scalars u;
  u.set_str("u");
  LazyField other;
  other.MergeFromCord(nullptr, core::Cord(u.SerializeAsString()), nullptr);
  f->MergeFrom(p, other, nullptr);
  // A field without a message takes the other's bytes as they are, so they equal those of `u`
  // alone. A field that has a message merges into it and keeps its earlier `i32` of 7.
  if (f->state() == LazyField::kUnparsed) {
    EXPECT_EQ(std::string(f->bytes()), u.SerializeAsString());
    return;
  }
  const auto* merged = static_cast<const Scalars*>(f->message());
  EXPECT_EQ(merged->str(), "u");
  EXPECT_EQ(merged->i32, 7);
}

TEST_CASE("State transitions") {
  struct Row {
    // Numbered as for Fixture::Make, so 6 is a new field; `to` holds plain State values and has no
    // 6.
    int from;
    std::string event;
    std::function<void(LazyField*, const Scalars*)> run;
    int to;
  };
  // Two rules run through the rows. New bytes stay unparsed when the field holds no message, but
  // are parsed at once into a message it does hold. An operation that modifies the message ends in
  // state 2 even from state 1, while a const read of state 1 keeps the mark and ends in state 3.
  const Row rows[] = {
      {0, "GetByPrototype", [](LazyField* f, const Scalars* p) { f->GetByPrototype(p, nullptr); }, 2},
      {1, "GetByPrototype", [](LazyField* f, const Scalars* p) { f->GetByPrototype(p, nullptr); }, 3},
      {0, "IsEagerSerializeSafe", [](LazyField* f, const Scalars* p) { f->IsEagerSerializeSafe(p, nullptr); }, 2},
      {1, "IsEagerSerializeSafe", [](LazyField* f, const Scalars* p) { f->IsEagerSerializeSafe(p, nullptr); }, 3},
      {1, "MutableByPrototype", [](LazyField* f, const Scalars* p) { f->MutableByPrototype(p, nullptr); }, 2},
      {0, "MergeFromMessage", [](LazyField* f, const Scalars* p) { f->MergeFromMessage(*p, nullptr, 0); }, 2},
      {4, "MergeFromMessage to bytes (message held)", [](LazyField* f, const Scalars* p) { f->MergeFromMessage(*p, nullptr, 1); }, 2},
      {6, "MergeFromMessage to bytes", [](LazyField* f, const Scalars* p) { f->MergeFromMessage(*p, nullptr, 1); }, 0},
      {6, "MergeFromMessage", [](LazyField* f, const Scalars* p) { f->MergeFromMessage(*p, nullptr, 0); }, 2},
      {6, "lazy-field parse", [](LazyField* f, const Scalars* p) { REQUIRE(ParseOccurrence(f, p, ScalarsBytes(7))); }, 0},
      {6, "MergeFromCord", [](LazyField* f, const Scalars* p) { REQUIRE(f->MergeFromCord(p, core::Cord(ScalarsBytes(7)), nullptr)); }, 0},
      {3, "lazy-field parse (message held)", [](LazyField* f, const Scalars* p) { REQUIRE(ParseOccurrence(f, p, ScalarsBytes(7))); }, 2},
      {5, "lazy-field parse", [](LazyField* f, const Scalars* p) { REQUIRE(ParseOccurrence(f, p, ScalarsBytes(7))); }, 2},
      {0, "lazy-field parse (appended)", [](LazyField* f, const Scalars* p) {
         REQUIRE(ParseOccurrence(f, p, ScalarsBytes(8)));
         // The order matters: for a repeated scalar the last occurrence wins, so a later parse of
         // these bytes gives 8, not 7.
         EXPECT_EQ(std::string(f->bytes()), ScalarsBytes(7) + ScalarsBytes(8));
       }, 0},
      {1, "lazy-field parse (appended)", [](LazyField* f, const Scalars* p) { REQUIRE(ParseOccurrence(f, p, ScalarsBytes(7))); }, 0},
      {2, "Clear", [](LazyField* f, const Scalars*) { f->Clear(); }, 4},
      {5, "Clear", [](LazyField* f, const Scalars*) { f->Clear(); }, 4},
      {5, "SetAllocated", [](LazyField* f, const Scalars*) { f->SetAllocated(new Scalars, nullptr); }, 2},
      {2, "SetAllocated(null)", [](LazyField* f, const Scalars*) { f->SetAllocated(nullptr, nullptr); }, 4},
      {4, "MergeFromCord (message held)", [](LazyField* f, const Scalars* p) { REQUIRE(f->MergeFromCord(p, core::Cord(ScalarsBytes(7)), nullptr)); }, 2},
      {5, "MergeFromCord of bad bytes", [](LazyField* f, const Scalars* p) { EXPECT_FALSE(f->MergeFromCord(p, core::Cord(kBad), nullptr)); }, 5},
      {1, "MergeFromCord with prototype", [](LazyField* f, const Scalars* p) { REQUIRE(f->MergeFromCord(p, core::Cord(ScalarsBytes(7)), nullptr)); }, 2},
      {2, "MergeFrom an unparsed field", [](LazyField* f, const Scalars* p) { MergeUnparsed(f, p); }, 2},
      {6, "MergeFrom an unparsed field", [](LazyField* f, const Scalars* p) { MergeUnparsed(f, p); }, 0},
      {0, "MergeFrom a modified field", [](LazyField* f, const Scalars* p) {
         LazyField other;
         // A message obtained for modification has no bytes behind it, so MergeFrom cannot join
         // bytes and has to parse `f` and merge message into message.
         static_cast<Scalars*>(other.MutableByPrototype(p, nullptr))->set_str("m");
         f->MergeFrom(p, other, nullptr);
         EXPECT_EQ(static_cast<Scalars*>(f->message())->str(), "m");
         // `other` is a heap field outside the fixture, so its message is deleted here; `f` has
         // merged the value into an object of its own.
         delete other.message();
       }, 2},
      {4, "MergeFrom a cleared field", [](LazyField* f, const Scalars* p) { LazyField other; f->MergeFrom(p, other, nullptr); }, 4},
  };
  for (const Row& row : rows) {
    CAPTURE(row.from);
    CAPTURE(row.event);
    // A fresh fixture per row keeps one row's result from becoming the next row's start.
    Fixture fx;
    LazyField* f = fx.Make(row.from);
    row.run(f, &fx.prototype);
    EXPECT_EQ(static_cast<int>(f->state()), row.to);
  }

  SUBCASE("Release from every state leaves state 4 without a message") {
    // Stops at 5 because a new field has no message to release and would give null, which the
    // REQUIRE below rejects. State 4 releases its kept empty message and state 5 the partly parsed
    // one.
    for (int from = 0; from <= 5; ++from) {
      CAPTURE(from);
      Fixture fx;
      LazyField* f = fx.Make(from);
      std::unique_ptr<MessageLite> released(f->ReleaseByPrototype(&fx.prototype, nullptr));
      EXPECT_EQ(f->state(), LazyField::kCleared);
      EXPECT_EQ(f->message(), nullptr);
      EXPECT(f->bytes().empty());
      REQUIRE(released != nullptr);
      // The value of states 0 to 3 is released whole.
      if (from <= 3) EXPECT_EQ(static_cast<Scalars*>(released.get())->i32, 7);
    }
  }

  SUBCASE("A field without a message takes merged bytes unparsed") {
    Fixture fx;
    LazyField* f = fx.Make(6);
    // Passing a prototype does not force a parse; without a message object the bytes are simply
    // stored.
    EXPECT(f->MergeFromCord(&fx.prototype, core::Cord(ScalarsBytes(9)), nullptr));
    EXPECT_EQ(f->state(), LazyField::kUnparsed);
    EXPECT_EQ(std::string(f->bytes()), ScalarsBytes(9));
    // The lazy-field parse does the same.
    f->Clear();
    // The Clear before this dropped the earlier bytes; otherwise the new ones would be appended
    // and the comparison below would see both.
    REQUIRE(ParseOccurrence(f, &fx.prototype, ScalarsBytes(4)));
    EXPECT_EQ(f->state(), LazyField::kUnparsed);
    EXPECT_EQ(std::string(f->bytes()), ScalarsBytes(4));
  }

  SUBCASE("The maybe-uninitialised mark is carried over") {
    Fixture fx;
    LazyField* marked = fx.Make(1);
    LazyField* unparsed = fx.Make(0);
    // The mark moves a field with a value from 0 to 1 or from 2 to 3. A cleared field has no value
    // that could be incomplete, so it stays in state 4.
    unparsed->MergeMaybeUninitializedState(*marked);
    EXPECT_EQ(unparsed->state(), LazyField::kUnparsedMaybeUninitialized);
    LazyField* parsed = fx.Make(2);
    parsed->MergeMaybeUninitializedState(*marked);
    EXPECT_EQ(parsed->state(), LazyField::kParsedMaybeUninitialized);
    LazyField* cleared = fx.Make(4);
    cleared->MergeMaybeUninitializedState(*marked);
    EXPECT_EQ(cleared->state(), LazyField::kCleared);
  }
}

TEST_CASE("Merging an unparsed field without a prototype concatenates the bytes") {
  LazyField f;
  REQUIRE(f.MergeFromCord(nullptr, core::Cord(ScalarsBytes(1)), nullptr));
  REQUIRE(f.MergeFromCord(nullptr, core::Cord(ScalarsBytes(2, "xy")), nullptr));
  EXPECT_EQ(std::string(f.bytes()), ScalarsBytes(1) + ScalarsBytes(2, "xy"));
  Scalars prototype;
  // Parsing joined encodings acts as a merge: `i32` is first 1 and then 2, and `str` comes from
  // the second part.
  const auto& m = static_cast<const Scalars&>(f.GetByPrototype(&prototype, nullptr));
  EXPECT_EQ(m.i32, 2);
  EXPECT_EQ(m.str(), "xy");
  delete f.message();
}

TEST_CASE("Clear keeps the message object and MutableByPrototype reuses it") {
  Scalars prototype;
  LazyField f;
  f.MergeFromCord(nullptr, core::Cord(ScalarsBytes(5)), nullptr);
  MessageLite* m = f.MutableByPrototype(&prototype, nullptr);
  f.Clear();
  EXPECT_EQ(f.message(), m);
  EXPECT_EQ(static_cast<Scalars*>(m)->i32, 0);
  // The same pointer must come back, so a caller's old pointer now refers to the live value again.
  EXPECT_EQ(f.MutableByPrototype(&prototype, nullptr), m);
  EXPECT_EQ(f.state(), LazyField::kParsed);
  delete m;
}

TEST_CASE("A parsed field that still holds its bytes writes them, or a same-size reparse") {
  Scalars prototype;
  // An encoding that is not canonical: field 1 appears twice, so a reparse is shorter.
  const std::string twice = ScalarsBytes(3) + ScalarsBytes(4);
  const std::string canonical = ScalarsBytes(4);
  for (const std::string& bytes : {twice, canonical}) {
    LazyField f;
    f.MergeFromCord(nullptr, core::Cord(bytes), nullptr);
    f.GetByPrototype(&prototype, nullptr);
    REQUIRE_EQ(f.state(), LazyField::kParsed);
    // 1a is the tag of field 3 with a length prefix: 3 * 8 + 2 = 26.
    const std::string expected = std::string("\x1a") + char(bytes.size()) + bytes;
    EXPECT_EQ(Write(f, &prototype, 3), expected);
    // For `twice` the reparse takes 2 bytes against 4 held, so the held bytes are written even
    // here. The length prefix is computed from the held bytes, and a shorter payload would not
    // match it.
    EXPECT_EQ(Write(f, &prototype, 3, /*deterministic=*/true), expected);
    delete f.message();
  }
  // A deterministic stream writes the reparse when it has the held bytes' size: the bytes
  // below differ from their reparse only in the order of fields 1 and 2.
  Scalars two;
  two.i32 = 1, two.Mark(1), two.i64 = 2, two.Mark(2);
  const std::string ordered = two.SerializeAsString();
  // Each field takes two bytes, so 08 01 10 02 becomes 10 02 08 01: same size and value, other
  // order.
  const std::string swapped = ordered.substr(2, 2) + ordered.substr(0, 2);
  LazyField f;
  f.MergeFromCord(nullptr, core::Cord(swapped), nullptr);
  EXPECT_EQ(Write(f, &prototype, 1), std::string("\x0a\x04") + swapped);
  EXPECT_EQ(Write(f, &prototype, 1, true), std::string("\x0a\x04") + ordered);
  // The reparse for deterministic output is temporary and not published, so the field holds no
  // message and there is nothing to delete.
  EXPECT_EQ(f.state(), LazyField::kUnparsed);
}

class RecordCollector : public core::LogSink {
 public:
  RecordCollector() { core::log_internal::AddLogSink(this); }
  // Unregisters before the members are destroyed, so that no record can reach a dead collector.
  ~RecordCollector() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override {
    // A sink may be called from any thread that logs, so the vectors are filled under the lock.
    // The test reads them without it, as it logs from its own thread.
    core::MutexLock lock(&mutex_);
    // Keeps records of other sources out, since the test counts exactly how many arrive.
    if (entry.source_filename() == "lazy_field") {
      lines.push_back(entry.source_line());
      texts.emplace_back(entry.text_message());
    }
  }
  std::vector<int> lines;
  std::vector<std::string> texts;

 private:
  core::Mutex mutex_;
};

TEST_CASE("Malformed held bytes: partial message, bytes written back, sizes agree, rare record") {
  Person prototype;
  Person partial;
  partial.set_name("ann");
  const std::string bad = partial.SerializeAsString() + "\x1a\x05" "ab";  // buddy is cut off

  RecordCollector records;
  // Brings the process-wide count to just before a multiple of 100 plus 1.
  while (records.texts.empty()) LazyField::LogParseError(&prototype);
  // A record appears when the count is a multiple of 100 plus 1. If the loop above stopped at 101,
  // these 99 calls bring it to 200, and the field's own failure below is number 201 and is
  // recorded.
  for (int i = 0; i < 99; ++i) LazyField::LogParseError(&prototype);
  records.texts.clear();
  records.lines.clear();

  LazyField f;
  f.MergeFromCord(nullptr, core::Cord(bad), nullptr);
  const auto& m = static_cast<const Person&>(f.GetByPrototype(&prototype, nullptr));
  EXPECT_EQ(f.state(), LazyField::kParseError);
  EXPECT_EQ(m.name(), "ann");
  EXPECT_FALSE(f.IsInitialized(&prototype, nullptr));

  // The enclosing message's length prefix must match what follows it.
  const std::string written = Write(f, &prototype, 3);
  EXPECT_EQ(written, std::string("\x1a") + char(bad.size()) + bad);
  // ByteSizeLong covers the payload and its length prefix but not the tag, hence the 1.
  EXPECT_EQ(f.ByteSizeLong() + 1, written.size());
  EXPECT_EQ(f.MessageByteSizeLong(), bad.size());
  delete f.message();

  REQUIRE_EQ(records.texts.size(), 1u);
  EXPECT_EQ(records.lines[0], 607);
  EXPECT(records.texts[0].rfind("Lazy parsing failed for vtest.Person error=", 0) == 0);
  // The prefix checked above does not contain "id", so a match has to come from the text after
  // `error=`.
  EXPECT(records.texts[0].find("id") != std::string::npos);
  const auto count = [](const std::string& text) {
    // Skips the five characters of "(N = "; stol then stops at the first character that is not a
    // digit.
    return std::stol(text.substr(text.find("(N = ") + 5));
  };
  EXPECT_EQ(count(records.texts[0]) % 100, 1);
  // Also shows that the field's bad bytes were counted once: a second count from the reads and
  // writes above would make the next record appear within these 99 calls.
  for (int i = 0; i < 99; ++i) LazyField::LogParseError(&prototype);
  EXPECT_EQ(records.texts.size(), 1u);
  LazyField::LogParseError(&prototype);
  REQUIRE_EQ(records.texts.size(), 2u);
  EXPECT_EQ(count(records.texts[1]), count(records.texts[0]) + 100);
}

TEST_CASE("Lazy-field parse with verification") {
  Scalars prototype;
  SUBCASE("verified bytes lacking required fields stay unparsed in state 1") {
    LazyField f;
    REQUIRE(ParseOccurrence(&f, &prototype, ScalarsBytes(6), &WalkReportingMissing));
    EXPECT_EQ(f.state(), LazyField::kUnparsedMaybeUninitialized);
    EXPECT_EQ(std::string(f.bytes()), ScalarsBytes(6));
  }
  SUBCASE("bytes that fail only with a bad int32 are kept parsed") {
    LazyField f;
    bool bad_int32 = false;
    // The verifier fails, but the bytes themselves parse, so the occurrence succeeds and the flag
    // remains set in the enclosing context for its caller.
    REQUIRE(ParseOccurrence(&f, &prototype, ScalarsBytes(6), &RejectFlaggingInt32, &bad_int32));
    EXPECT(bad_int32);
    EXPECT_EQ(f.state(), LazyField::kParsed);
    // The bytes are dropped, which leaves the message as the sole holder of the value.
    EXPECT(f.bytes().empty());
    EXPECT_EQ(static_cast<Scalars*>(f.message())->i32, 6);
    delete f.message();
  }
  SUBCASE("rejected bytes fail the parse in state 5") {
    LazyField f;
    // The same good bytes as above, but without the int32 flag the verifier's refusal is final.
    EXPECT_FALSE(ParseOccurrence(&f, &prototype, ScalarsBytes(6), &Reject));
    EXPECT_EQ(f.state(), LazyField::kParseError);
    delete f.message();
  }
  SUBCASE("unparseable bytes fail whatever the verifier's flag") {
    LazyField f;
    // The flag only earns a real parse; these bytes are cut short, so that parse fails as well.
    EXPECT_FALSE(ParseOccurrence(&f, &prototype, kBad, &RejectFlaggingInt32));
    EXPECT_EQ(f.state(), LazyField::kParseError);
    delete f.message();
  }
}

TEST_CASE("Arena fields never delete; a heap message set on an arena field is owned by it") {
  Scalars prototype;
  // Declared before the field so that it is destroyed after it, along with the messages it owns.
  Arena arena;
  LazyField f;
  f.MergeFromCord(nullptr, core::Cord(ScalarsBytes(2)), &arena);
  const MessageLite& m = f.GetByPrototype(&prototype, &arena);
  EXPECT_EQ(m.GetArena(), &arena);
  auto* heap = new Scalars;
  heap->i32 = 11, heap->Mark(1);
  f.SetAllocated(heap, &arena);  // the arena deletes it (ASan reports a leak otherwise)
  EXPECT_EQ(f.message(), heap);
  // The arena still owns `heap` and will delete it, so the caller must get a separate object;
  // handing out `heap` itself would have it deleted twice.
  std::unique_ptr<MessageLite> released(f.ReleaseByPrototype(&prototype, &arena));
  EXPECT_NE(released.get(), heap);  // a heap copy
  EXPECT_EQ(released->GetArena(), nullptr);
  EXPECT_EQ(static_cast<Scalars*>(released.get())->i32, 11);
}

}  // namespace
}  // namespace internal
}  // namespace msg
