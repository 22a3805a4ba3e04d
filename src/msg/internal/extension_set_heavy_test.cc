// The extension set of messages with descriptors: extension fields and message-set items read
// through the registry and through a descriptor pool, the pool's finder, message extensions
// reached through descriptors, lazily held message-set items and merges, and the flags that
// decide when a message extension is held lazily.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/lazy_message_extension.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/internal/wire_format_verify.h"
#include "msg/io/zero_copy_stream.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/extension_sets.msg.h"
#include "msg/unknown_field_set.h"
#include "testing/test.h"

// Both flags are process-wide, so a test that changes one has to put it back. XsFlagGuard does
// that for the parsing and merging tests, and the last test does it by hand.
VORNEL_DECLARE_bool(eagerly_parse_message_sets);
VORNEL_DECLARE_bool(lazy_fields_after_merge);

namespace msg {
namespace internal {
namespace extension_heavy_test {
namespace {

using WFL = WireFormatLite;
using Lazy = ExtensionSet::LazyMessageExtensionImpl;

// Message-set type ids of extensions registered by hand below, with a verify function, as only
// registered extensions can carry one; the pool knows nothing of them.
constexpr int kLazyPayloadId = 2100;
// Verification of this one ends with required fields marked as possibly missing, which leads a
// lazy holder into its "MaybeUninitialized" states.
constexpr int kLazyNeedyId = 2101;
// A string extension of the message set, registered by hand: the schema cannot declare one.
constexpr int kStringItemId = 2102;

// Verifies like the simple verifier, and reports required fields as possibly missing.
const char* XsVerifyFlaggingMissing(const char* ptr, ParseContext* ctx) {
  // The missing-required mark is set whatever VerifySimple returned. A failure still reaches the
  // caller as the returned pointer, so the mark never hides it.
  ptr = VerifySimple(ptr, ctx);
  ctx->set_missing_required();
  return ptr;
}

// Registration sits in the initializer of a namespace-scope constant, so it happens at program
// start-up, before a test body parses items with these ids. The value itself carries no
// information.
const bool xs_registered = [] {
  ExtensionSet::RegisterMessageExtension(&xsets::Box::default_instance(), kLazyPayloadId,
                                         WFL::TYPE_MESSAGE, false, false,
                                         &xsets::Payload::default_instance(), &VerifySimple);
  // Same host as above but with Needy as the prototype, so reads of this id have to pass Needy's
  // default instance, as the verification test does.
  ExtensionSet::RegisterMessageExtension(&xsets::Box::default_instance(), kLazyNeedyId,
                                         WFL::TYPE_MESSAGE, false, false,
                                         &xsets::Needy::default_instance(),
                                         &XsVerifyFlaggingMissing);
  // A string has neither prototype nor verify function: the item's length-delimited payload
  // becomes the value directly.
  ExtensionSet::RegisterExtension(&xsets::Box::default_instance(), kStringItemId,
                                  WFL::TYPE_STRING, false, false);
  return true;
}();

// Taking int lets callers mix characters with values above 0x7F, such as 0xD1, in one braced list.
// The cast keeps just the low eight bits, so each value has to fit in a byte.
std::string XsBytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Seven bits per byte, lowest group first, with the high bit set on each byte but the last. Tag
// 100 << 3 | 2 is 802: the low bits 0x22 give 0xA2, then 802 >> 7 is 6, so the result is A2 06.
std::string XsVarint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  // The last group is written outside the loop, so zero still yields one byte.
  out += static_cast<char>(v);
  return out;
}

// How a test parse reads: the context's pool and factory (else the registry finds extensions),
// input in one-byte chunks, and a verify function in the context's slot.
struct XsParse {
  // Callers fill these members by position, as in {pool, chunks}. Swapping the two bools would
  // still compile and quietly change what the tests cover.
  bool pool = false;
  bool chunks = false;
  // Null means the parse does not verify, so lazily held items are taken as they come.
  ParseContext::VerifyFunction verify = nullptr;
};

// Parses `bytes` into `m` through its class; true when all of it parsed and ended cleanly.
bool XsParseInto(std::string_view bytes, Message* m, XsParse how = {}) {
  // The stream is built even for flat input, because the context may point at it and so it has to
  // outlive the context. One-byte chunks put a boundary inside every multi-byte tag, length and
  // payload.
  vtest::ChunkedInputStream input(bytes, {1});
  const char* ptr;
  ParseContext ctx =
      how.chunks ? ParseContext(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&input))
                 : ParseContext(100, false, &ptr, bytes);
  // Pool and factory go in together and before the parse: the first finds the extension's
  // descriptor, the second supplies the prototype for message types.
  if (how.pool) {
    ctx.set_descriptor_pool(DescriptorPool::generated_pool());
    ctx.set_message_factory(MessageFactory::generated_factory());
  }
  ctx.set_verify_function(how.verify);
  // Calling the parse function directly does not clear the message first, so a second call on the
  // same message merges into it. The lazy-state test depends on this to add items to a holder that
  // already exists.
  ptr = m->_InternalParse(ptr, &ctx);
  // A null pointer means malformed input and has to be ruled out before asking the context how the
  // parse ended.
  if (ptr == nullptr) return false;
  // A non-null pointer alone does not prove a clean end. Streamed and flat input finish
  // differently, so each has its own check.
  return how.chunks ? ctx.EndedAtEndOfStream() : ctx.EndedAtLimit();
}

// The reference points into the message's own set, so it shows later changes and lives no longer
// than the message.
const ExtensionSet& XsExtensions(const Message& m) {
  return m.GetReflection()->GetExtensionSet(m);
}
ExtensionSet* XsMutableExtensions(Message* m) {
  return m->GetReflection()->MutableExtensionSet(m);
}

// The lazy holder of extension `number`, or null when the record is absent or not lazy.
const LazyField* XsLazyField(const Message& m, int number) {
  // The is_lazy test has to come before the cast, since a record that is not lazy holds its value
  // in another form. The returned pointer goes into the holder, which lets a test follow one field
  // through several states.
  const ExtensionSet::Extension* ext = XsExtensions(m).FindOrNull(number);
  if (ext == nullptr || !ext->is_lazy) return nullptr;
  return &static_cast<const Lazy*>(ext->lazymessage_value)->field();
}

// The host's extension of `number`, from the generated pool.
const FieldDescriptor* XsExtension(int number) {
  const FieldDescriptor* field = DescriptorPool::generated_pool()->FindExtensionByNumber(
      xsets::Host::default_instance().GetDescriptor(), number);
  // Requiring the descriptor here lets callers use the result without a null check of their own.
  // It fits only numbers declared for Host, not those of Box.
  REQUIRE(field != nullptr);
  return field;
}

// Sets a flag for the life of the guard.
class XsFlagGuard {
 public:
  // saved_ is read in the initializer list, before the body overwrites the flag; assigning first
  // would save the new value.
  XsFlagGuard(bool* flag, bool value) : flag_(flag), saved_(*flag) { *flag = value; }
  // Restoring in the destructor covers each way out of the scope, including the end of one loop
  // pass, so the next pass starts from the original value.
  ~XsFlagGuard() { *flag_ = saved_; }

 private:
  // Not owned; the flag must outlive the guard, which holds for the global flags used here.
  bool* flag_;
  bool saved_;
};

// ---- Extension fields. ----

TEST_CASE("Extension fields of a message with descriptors read alike through the registry and a pool") {
  // Tags of the host's extensions: (number << 3 | wire type) as varints.
  const std::string r_i32_packed = XsVarint(100 << 3 | 2);
  // Extension 101 is singular, so wire type 2 is a deliberate mismatch: the run must land in the
  // unknown fields instead of setting the value.
  const std::string s_i32_packed = XsVarint(101 << 3 | 2);
  struct Case {
    const char* name;
    std::string bytes;
    // When false, just the parse result is checked; text is not compared, because a failed parse
    // may leave the host half filled.
    bool parses;
    const char* text;  // the host afterwards: extensions, then unknown fields
  };
  // The first row spells A2 06 03 01 02 03: the tag, a length of three, then three one-byte
  // values. In the sint64 row the bytes 3 and 4 are zigzag codes, which decode to -2 and 2.
  const Case cases[] = {
      {"an unpacked repeated int32 takes a packed run", r_i32_packed + XsBytes({3, 1, 2, 3}),
       true, "r_i32=[1,2,3]"},
      {"the run after single values appends", XsVarint(100 << 3) + XsBytes({9}) + r_i32_packed +
       XsBytes({2, 4, 5}), true, "r_i32=[9,4,5]"},
      {"a singular int32 leaves a packed run unknown", s_i32_packed + XsBytes({2, 1, 2}), true,
       "unknown 101:len2"},
      {"a defined enum value is kept", XsVarint(102 << 3) + XsBytes({2}), true, "tone=2"},
      {"an undefined enum value goes to the unknown fields", XsVarint(102 << 3) + XsBytes({7}),
       true, "unknown 102:varint7"},
      {"a packed run of an unpacked enum keeps the defined values",
       XsVarint(103 << 3 | 2) + XsBytes({3, 1, 9, 2}), true, "r_tone=[1,2] unknown 103:varint9"},
      {"a group extension", XsVarint(104 << 3 | 3) + XsBytes({0x08, 5}) + XsVarint(104 << 3 | 4),
       true, "grp.g=5"},
      {"a group extension closed by another end-group tag fails",
       XsVarint(104 << 3 | 3) + XsBytes({0x08, 5}) + XsVarint(105 << 3 | 4), false, ""},
      {"an unclosed group extension fails", XsVarint(104 << 3 | 3) + XsBytes({0x08, 5}), false,
       ""},
      {"a message extension", XsVarint(106 << 3 | 2) + XsBytes({2, 0x08, 7}), true,
       "payload.v=7"},
      {"a repeated message extension", XsVarint(107 << 3 | 2) + XsBytes({2, 0x08, 1}) +
       XsVarint(107 << 3 | 2) + XsBytes({0}), true, "r_payload=[1,0]"},
      {"a bytes extension", XsVarint(108 << 3 | 2) + XsBytes({2, 'h', 'i'}), true, "raw=hi"},
      {"a packed sint64 extension", XsVarint(109 << 3 | 2) + XsBytes({2, 3, 4}), true,
       "r_s64=[-2,2]"},
      {"a wire type the extension does not take", XsVarint(106 << 3) + XsBytes({1}), true,
       "unknown 106:varint1"},
      {"an extension number nobody declared", XsVarint(150 << 3) + XsBytes({1}), true,
       "unknown 150:varint1"},
      {"a truncated packed run fails", r_i32_packed + XsBytes({3, 1}), false, ""},
      {"a message extension of malformed bytes fails", XsVarint(106 << 3 | 2) + XsBytes({1, 0x08}),
       false, ""},
  };
  // Renders a host as one line so that a row can state its whole outcome, including what must not
  // be there. Extensions come in a fixed order, then unknown fields in stored order.
  const auto describe = [](const xsets::Host& h) {
    std::string out;
    const auto list = [](const auto& values) {
      std::string s = "[";
      for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
      return s + "]";
    };
    // One int64_t vector serves the int32, enum, sint64 and message lists in turn. It has to be
    // cleared before each reuse, or a list would repeat the values of the one before.
    std::vector<int64_t> v;
    for (int i = 0; i < h.ExtensionSize(xsets::r_i32); ++i) v.push_back(h.GetExtension(xsets::r_i32, i));
    if (!v.empty()) out += " r_i32=" + list(v);
    if (h.HasExtension(xsets::s_i32)) out += " s_i32=" + std::to_string(h.GetExtension(xsets::s_i32));
    if (h.HasExtension(xsets::tone)) out += " tone=" + std::to_string(h.GetExtension(xsets::tone));
    v.clear();
    for (int i = 0; i < h.ExtensionSize(xsets::r_tone); ++i) v.push_back(h.GetExtension(xsets::r_tone, i));
    if (!v.empty()) out += " r_tone=" + list(v);
    if (h.HasExtension(xsets::grp)) out += " grp.g=" + std::to_string(h.GetExtension(xsets::grp).g());
    if (h.HasExtension(xsets::payload)) {
      out += " payload.v=" + std::to_string(h.GetExtension(xsets::payload).v());
    }
    v.clear();
    for (int i = 0; i < h.ExtensionSize(xsets::r_payload); ++i) {
      // An element is shown by its v, so an empty payload appears as 0, as in "r_payload=[1,0]".
      v.push_back(h.GetExtension(xsets::r_payload, i).v());
    }
    if (!v.empty()) out += " r_payload=" + list(v);
    if (h.HasExtension(xsets::raw)) out += " raw=" + h.GetExtension(xsets::raw);
    v.clear();
    for (int i = 0; i < h.ExtensionSize(xsets::r_s64); ++i) v.push_back(h.GetExtension(xsets::r_s64, i));
    if (!v.empty()) out += " r_s64=" + list(v);
    // The rows leave just varint and length-delimited unknown fields, and whatever is not a varint
    // is read as length-delimited. A row that leaves another kind needs a branch of its own.
    const UnknownFieldSet& unknown = h.unknown_fields();
    for (int i = 0; i < unknown.field_count(); ++i) {
      const UnknownField& f = unknown.field(i);
      out += " unknown " + std::to_string(f.number()) + ":";
      out += f.type() == UnknownField::kVarint
                 ? "varint" + std::to_string(f.varint())
                 : "len" + std::to_string(f.length_delimited().size());
    }
    // Each piece starts with a space, so the first character is dropped; an empty host has none to
    // drop.
    return out.empty() ? out : out.substr(1);
  };
  for (const Case& c : cases) {
    // Each row runs four ways, with registry or pool and flat or chunked input, against a single
    // expected text. That is what holds the two lookup paths to the same behavior.
    for (const bool pool : {false, true}) {
      for (const bool chunks : {false, true}) {
        CAPTURE(c.name);
        CAPTURE(pool);
        CAPTURE(chunks);
        // A fresh host for each pass, since XsParseInto merges into what is already there.
        xsets::Host host;
        const bool parsed = XsParseInto(c.bytes, &host, {pool, chunks});
        EXPECT_EQ(parsed, c.parses);
        if (parsed) EXPECT_EQ(describe(host), c.text);
      }
    }
  }
}

TEST_CASE("A pool-found extension's record names its descriptor; a registered one's does not") {
  // Tag 101 << 3 is 808, written A8 06, followed by the value 4.
  const std::string bytes = XsVarint(101 << 3) + XsBytes({4});
  for (const bool pool : {false, true}) {
    CAPTURE(pool);
    xsets::Host host;
    REQUIRE(XsParseInto(bytes, &host, {pool}));
    const ExtensionSet::Extension* ext = XsExtensions(host).FindOrNull(101);
    REQUIRE(ext != nullptr);
    // The comparison is by pointer: a pool-found record must hold the very descriptor the pool
    // returns for this number.
    EXPECT_EQ(ext->descriptor, pool ? XsExtension(101) : nullptr);
    // Reflection lists the extension either way.
    std::vector<const FieldDescriptor*> fields;
    // For the registered record, whose descriptor is null, reflection has to arrive at the
    // descriptor from the extension number.
    host.GetReflection()->ListFields(host, &fields);
    REQUIRE_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0], XsExtension(101));
  }
}

TEST_CASE("DescriptorPoolExtensionFinder describes the pool's extensions of its type") {
  // A finder is bound to one extended type, here Host, and its lookups take just a number.
  DescriptorPoolExtensionFinder finder(DescriptorPool::generated_pool(),
                                       MessageFactory::generated_factory(),
                                       xsets::Host::default_instance().GetDescriptor());
  struct Case {
    int number;
    int type;
    bool repeated;
    bool packed;
    // Null means the row makes no claim about the prototype, as for scalar and enum extensions.
    const MessageLite* prototype;
  };
  const Case cases[] = {
      {100, WFL::TYPE_INT32, true, false, nullptr},
      {102, WFL::TYPE_ENUM, false, false, nullptr},
      {104, WFL::TYPE_GROUP, false, false, &xsets::Grp::default_instance()},
      {107, WFL::TYPE_MESSAGE, true, false, &xsets::Payload::default_instance()},
      {109, WFL::TYPE_SINT64, true, true, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.number);
    ExtensionInfo info;
    REQUIRE(finder.Find(c.number, &info));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.is_repeated, c.repeated);
    EXPECT_EQ(info.is_packed, c.packed);
    REQUIRE(info.descriptor != nullptr);
    EXPECT_EQ(info.descriptor->number(), c.number);
    if (c.prototype != nullptr) EXPECT_EQ(info.message_info.prototype, c.prototype);
    // Pool-found descriptions carry no verify function, and without one an item cannot be held
    // lazily.
    const bool without_verify_function = info.lazy_eager_verify_func == nullptr;
    EXPECT(without_verify_function);
  }
  ExtensionInfo tone;
  REQUIRE(finder.Find(102, &tone));
  // The probes surround the two declared values on both sides. Zero is included because it is not
  // a declared value of this enum and so must be refused.
  for (const int value : {0, 1, 2, 3, -1}) {
    CAPTURE(value);
    // The check is a function plus an argument, and the stored argument has to be handed back on
    // each call.
    EXPECT_EQ(tone.enum_validity_check.func(tone.enum_validity_check.arg, value),
              value == xsets::TONE_LOW || value == xsets::TONE_HIGH);
  }
  // Shared by the lookups that follow; just their return value is examined, never the contents.
  ExtensionInfo none;
  EXPECT_FALSE(finder.Find(150, &none));  // in a range, not declared
  EXPECT_FALSE(finder.Find(1, &none));    // a field, not an extension
  // Extensions of another type are not this type's.
  DescriptorPoolExtensionFinder box_finder(DescriptorPool::generated_pool(),
                                           MessageFactory::generated_factory(),
                                           xsets::Box::default_instance().GetDescriptor());
  // The reverse of the Host lookups: 106 belongs to Host and must not be found for Box, while 2001
  // belongs to Box and must be.
  EXPECT_FALSE(box_finder.Find(106, &none));
  EXPECT(box_finder.Find(2001, &none));
}

// ---- Message extensions through descriptors. ----

TEST_CASE("Message extensions through reflection: reads, writes, release and adds") {
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    // Declared before the host so that it outlives it. In the heap pass the arena stays unused,
    // and the test has to delete both the host and what it releases.
    Arena arena;
    auto* host = static_cast<xsets::Host*>(
        xsets::Host::default_instance().New(on_arena ? &arena : nullptr));
    const Reflection* r = host->GetReflection();
    const FieldDescriptor* payload = XsExtension(106);
    const FieldDescriptor* r_payload = XsExtension(107);

    // Absent and cleared extensions read as the default instance.
    EXPECT_EQ(&r->GetMessage(*host, payload), &xsets::Payload::default_instance());
    // Mutable access creates the message and makes the extension present, so from here the read
    // returns this object and not the default instance.
    Message* made = r->MutableMessage(host, payload);
    static_cast<xsets::Payload*>(made)->set_v(3);
    EXPECT_EQ(&r->GetMessage(*host, payload), made);
    EXPECT_EQ(host->GetExtension(xsets::payload).v(), 3);
    // Clearing marks the extension absent but keeps the message allocated, so the pointer in made
    // stays valid for the comparison below.
    r->ClearField(host, payload);
    EXPECT_EQ(&r->GetMessage(*host, payload), &xsets::Payload::default_instance());
    EXPECT_EQ(r->MutableMessage(host, payload), made);  // the record's message is reused

    // Release takes the record's own message out, on an arena without a copy.
    static_cast<xsets::Payload*>(made)->set_v(4);
    // Ownership depends on where the host lives: a heap host hands the message to the caller, who
    // deletes it, while an arena keeps owning its own.
    Message* released = r->UnsafeArenaReleaseMessage(host, payload);
    EXPECT_EQ(released, made);
    EXPECT_FALSE(host->HasExtension(xsets::payload));
    // Nothing is left after the first release, so a second one yields null and not a fresh
    // message.
    EXPECT_EQ(r->UnsafeArenaReleaseMessage(host, payload), nullptr);
    if (!on_arena) delete released;

    // Adds reuse cleared elements before making new ones.
    auto* first = static_cast<xsets::Payload*>(r->AddMessage(host, r_payload));
    first->set_v(1);
    auto* second = static_cast<xsets::Payload*>(r->AddMessage(host, r_payload));
    EXPECT_NE(first, second);
    EXPECT_EQ(second->v(), 0);
    EXPECT_EQ(second->GetArena(), host->GetArena());
    // Both elements stay allocated behind the cleared list, so the next add returns the first
    // again, with its v of 1 reset to 0.
    host->ClearExtension(xsets::r_payload);
    EXPECT_EQ(r->AddMessage(host, r_payload), first);
    EXPECT_EQ(first->v(), 0);
    EXPECT_EQ(host->ExtensionSize(xsets::r_payload), 1);
    if (!on_arena) delete host;
  }
}

// ---- Message-set items. ----

// An item: its fields between the group's start and end tags.
std::string XsItem(const std::string& fields) { return XsBytes({0x0B}) + fields + XsBytes({0x0C}); }
// 0x10 is field 2 as a varint (2 << 3 | 0).
std::string XsTypeId(uint32_t id) { return XsBytes({0x10}) + XsVarint(id); }
// 0x1A is field 3, length-delimited (3 << 3 | 2); the payload's size follows as a varint.
std::string XsMessage(const std::string& payload) {
  return XsBytes({0x1A}) + XsVarint(payload.size()) + payload;
}
// Payload { v: value }.
std::string XsPayload(int value) { return XsBytes({0x08, value}); }

TEST_CASE("Message-set items read alike with the type id first or the message first") {
  const std::string id = XsTypeId(2001);
  const std::string other_id = XsTypeId(2002);
  struct Case {
    const char* name;
    std::string fields;
  };
  // With the message first, its bytes have to be kept until the type id tells how to parse them.
  // In the last row D1 8F 80 80 00 is 0x51 + (0x0F << 7) = 81 + 1920 = 2001, padded to five bytes,
  // so the overlong form must select the same extension.
  const Case cases[] = {
      {"type id first", id + XsMessage(XsPayload(5))},
      {"message first", XsMessage(XsPayload(5)) + id},
      {"a second type id is ignored, type first", id + other_id + XsMessage(XsPayload(5))},
      {"a second type id is ignored, message first", XsMessage(XsPayload(5)) + id + other_id},
      {"a second message is ignored, type first",
       id + XsMessage(XsPayload(5)) + XsMessage(XsPayload(6))},
      {"a second message is ignored, message first",
       XsMessage(XsPayload(5)) + XsMessage(XsPayload(6)) + id},
      {"a long type id", XsBytes({0x10, 0xD1, 0x8F, 0x80, 0x80, 0x00}) + XsMessage(XsPayload(5))},
  };
  for (const Case& c : cases) {
    for (const bool pool : {false, true}) {
      for (const bool chunks : {false, true}) {
        CAPTURE(c.name);
        CAPTURE(pool);
        CAPTURE(chunks);
        xsets::Box box;
        REQUIRE(XsParseInto(XsItem(c.fields), &box, {pool, chunks}));
        EXPECT(box.HasExtension(xsets::box_payload));
        EXPECT_FALSE(box.HasExtension(xsets::box_needy));
        EXPECT_EQ(box.GetExtension(xsets::box_payload).v(), 5);
        // An ignored second id or message must leave no trace, so it may not turn up among the
        // unknown fields either.
        EXPECT(box.unknown_fields().empty());
      }
    }
  }
  // Two items of one extension merge.
  xsets::Box box;
  // The "first one counts" rule holds within one item, not across items. The first item sets v to
  // 5 and the second, in the opposite order, sets only s, so both values must survive.
  REQUIRE(box.ParseFromString(XsItem(id + XsMessage(XsPayload(5))) +
                              XsItem(XsMessage(XsBytes({0x12, 1, 'x'})) + id)));
  EXPECT_EQ(box.GetExtension(xsets::box_payload).v(), 5);
  EXPECT_EQ(box.GetExtension(xsets::box_payload).s(), "x");
}

TEST_CASE("A message-set item whose type id has no extension keeps its payload under that id") {
  const std::string payload = XsPayload(7);
  for (const bool type_first : {true, false}) {
    for (const bool pool : {false, true}) {
      CAPTURE(type_first);
      CAPTURE(pool);
      const std::string fields = type_first ? XsTypeId(3003) + XsMessage(payload)
                                            : XsMessage(payload) + XsTypeId(3003);
      xsets::Box box;
      REQUIRE(XsParseInto(XsItem(fields), &box, {pool}));
      // The item must not create an extension record at all, not even an empty one.
      EXPECT_EQ(XsExtensions(box).NumExtensions(), 0);
      REQUIRE_EQ(box.unknown_fields().field_count(), 1);
      EXPECT_EQ(box.unknown_fields().field(0).number(), 3003);
      EXPECT_EQ(box.unknown_fields().field(0).length_delimited(), payload);
      // Written back as an item, type id first.
      EXPECT_EQ(box.SerializeAsString(), XsItem(XsTypeId(3003) + XsMessage(payload)));
    }
  }
}

TEST_CASE("An item of a string extension holds the string in either order") {
  for (const bool type_first : {true, false}) {
    CAPTURE(type_first);
    const std::string text = "hey";
    // The text goes in as the raw payload, with no inner tag or length, unlike the message items
    // above.
    const std::string fields = type_first ? XsTypeId(kStringItemId) + XsMessage(text)
                                          : XsMessage(text) + XsTypeId(kStringItemId);
    xsets::Box box;
    REQUIRE(box.ParseFromString(XsItem(fields)));
    EXPECT_EQ(XsExtensions(box).GetString(kStringItemId, ""), text);
    EXPECT(box.unknown_fields().empty());
  }
}

TEST_CASE("Malformed message-set items fail the parse") {
  const std::string item_fields = XsTypeId(2001) + XsMessage(XsPayload(5));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // 0x14 ends a group of field 2, while the item opened field 1. The long type id has ten bytes
  // with the continuation bit and an eleventh to end it. The last row announces nine payload bytes
  // with just one before the item's end tag. In the two "held" rows the payload can be parsed only
  // once the id arrives, and a failure at that point must still fail the whole parse.
  const Case cases[] = {
      {"closed by another end-group tag", XsBytes({0x0B}) + item_fields + XsBytes({0x14})},
      {"not closed", XsBytes({0x0B}) + item_fields},
      {"a type id longer than ten bytes",
       XsItem(XsBytes({0x10, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01}) +
              XsMessage(XsPayload(5)))},
      {"a held payload that is not a message of the type",
       XsItem(XsMessage(XsBytes({0x08})) + XsTypeId(2001))},
      {"a held payload that ends a group", XsItem(XsMessage(XsBytes({0x0C})) + XsTypeId(2001))},
      {"a payload longer than the item", XsItem(XsBytes({0x1A, 0x09, 0x08}))},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    xsets::Box box;
    EXPECT_FALSE(box.ParseFromString(c.bytes));
  }
}

// ---- Lazily held items. ----

std::string XsLazyBox(int id, const std::string& payload) {
  // Type id first is also the order in which items are written back, so the result can be compared
  // directly with serialized output.
  return XsItem(XsTypeId(static_cast<uint32_t>(id)) + XsMessage(payload));
}

TEST_CASE("Message-set items are held lazily only when eager parsing is off and they can verify") {
  struct Case {
    const char* name;
    bool eager;
    int id;
    bool lazy;
  };
  const Case cases[] = {
      {"eager parsing by default", true, kLazyPayloadId, false},
      {"a registered extension with a verify function", false, kLazyPayloadId, true},
      {"an extension of the schema, without one", false, 2001, false},
  };
  for (const Case& c : cases) {
    for (const bool on_arena : {false, true}) {
      CAPTURE(c.name);
      CAPTURE(on_arena);
      // The flag has to be set before the parse, as the choice between holding bytes and building
      // a message is made while the item is read.
      XsFlagGuard eager(&FLAGS_eagerly_parse_message_sets, c.eager);
      Arena arena;
      auto* box = static_cast<xsets::Box*>(
          xsets::Box::default_instance().New(on_arena ? &arena : nullptr));
      REQUIRE(box->ParseFromString(XsLazyBox(c.id, XsPayload(5))));
      // Checked before the read below, which makes a lazy holder parse its bytes.
      EXPECT_EQ(XsExtensions(*box).HasLazy(c.id), c.lazy);
      const auto& read = static_cast<const xsets::Payload&>(
          XsExtensions(*box).GetMessage(c.id, xsets::Payload::default_instance()));
      EXPECT_EQ(read.v(), 5);
      // The output has to match the input whether or not the item was lazy, and also after the
      // read has built a message.
      EXPECT_EQ(box->SerializeAsString(), XsLazyBox(c.id, XsPayload(5)));
      if (!on_arena) delete box;
    }
  }
}

TEST_CASE("A lazily held message-set item follows its states from bytes to message to cleared") {
  XsFlagGuard eager(&FLAGS_eagerly_parse_message_sets, false);
  EXPECT_EQ(Lazy().field().state(), LazyField::kParsed);  // a new holder has no message
  EXPECT_EQ(Lazy().field().message(), nullptr);
  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    Arena arena;
    auto* box = static_cast<xsets::Box*>(
        xsets::Box::default_instance().New(on_arena ? &arena : nullptr));
    const std::string payload = XsPayload(5) + XsBytes({0x12, 1, 'a'});
    REQUIRE(box->ParseFromString(XsLazyBox(kLazyPayloadId, payload)));
    // The same field pointer is used to the end of the pass. That works because the later parse,
    // the mutable access and Clear all keep this holder instead of replacing it.
    const LazyField* field = XsLazyField(*box, kLazyPayloadId);
    REQUIRE(field != nullptr);
    EXPECT_EQ(field->state(), LazyField::kUnparsed);
    EXPECT_EQ(field->message(), nullptr);
    EXPECT_EQ(std::string(field->bytes()), payload);
    // The holder counts as itself and what its field holds.
    const ExtensionSet& held = XsExtensions(*box);
    // The flat array is counted by capacity, not by entries in use. The formula fits a set with
    // one lazy extension and no other allocated values.
    EXPECT_EQ(held.SpaceUsedExcludingSelfLong(),
              held.flat_capacity() * sizeof(ExtensionSet::KeyValue) + sizeof(Lazy) +
                  field->SpaceUsedExcludingSelfLong());

    // A second item of the same id while unparsed: more bytes, still unparsed.
    REQUIRE(XsParseInto(XsLazyBox(kLazyPayloadId, XsPayload(6)), box));
    EXPECT_EQ(field->state(), LazyField::kUnparsed);

    // The first read parses and keeps both.
    ExtensionSet* set = XsMutableExtensions(box);
    // Reading is enough to move the state on. The joined bytes parse as one message: the later v
    // of 6 replaces 5, while s is still "a" because the second item does not set it.
    const auto& read = static_cast<const xsets::Payload&>(
        set->GetMessage(kLazyPayloadId, xsets::Payload::default_instance()));
    EXPECT_EQ(field->state(), LazyField::kParsed);
    EXPECT_EQ(read.v(), 6);
    EXPECT_EQ(read.s(), "a");

    // Mutable access drops the bytes; clearing keeps the message, cleared.
    set->MutableMessage(kLazyPayloadId, WFL::TYPE_MESSAGE, xsets::Payload::default_instance(),
                        nullptr);
    EXPECT_EQ(field->state(), LazyField::kParsed);
    // The caller may now change the message, after which kept bytes would no longer match it.
    EXPECT(field->bytes().empty());
    box->Clear();
    // The record stays in the set with its holder, although Has now reports the extension absent.
    EXPECT_EQ(field->state(), LazyField::kCleared);
    EXPECT_FALSE(set->Has(kLazyPayloadId));

    // Bytes into a cleared holder that kept its message parse into that message.
    REQUIRE(XsParseInto(XsLazyBox(kLazyPayloadId, XsPayload(8)), box));
    // Unlike the second item above, which stayed unparsed, these bytes are parsed at once, so the
    // message can be read from the field without a GetMessage call.
    EXPECT_EQ(field->state(), LazyField::kParsed);
    EXPECT_EQ(static_cast<const xsets::Payload*>(field->message())->v(), 8);
    if (!on_arena) delete box;
  }
}

TEST_CASE("A lazily held item is verified as it is taken when the parse verifies") {
  XsFlagGuard eager(&FLAGS_eagerly_parse_message_sets, false);
  // The broken payload has a tag without its value.
  const std::string good = XsPayload(5);
  const std::string broken = XsBytes({0x08});
  struct Case {
    const char* name;
    int id;
    std::string payload;
    ParseContext::VerifyFunction verify;  // in the context's slot
    bool parses;
    // The state right after the parse; after_read is the state once GetMessage has forced the held
    // bytes to be parsed.
    LazyField::State state;
    LazyField::State after_read;
  };
  // The same broken payload appears twice. Without verification the parse accepts it and the error
  // shows at the first read; with verification the parse itself fails. In the needy row the
  // context holds VerifySimple, yet the state reports possibly missing fields, so it is the
  // extension's registered function that checks the item.
  const Case cases[] = {
      {"not verified outside a verifying parse", kLazyPayloadId, broken, nullptr, true,
       LazyField::kUnparsed, LazyField::kParseError},
      {"verified", kLazyPayloadId, good, &VerifySimple, true, LazyField::kUnparsed,
       LazyField::kParsed},
      {"verified, required fields possibly missing", kLazyNeedyId, XsBytes({0x08, 1}),
       &VerifySimple, true, LazyField::kUnparsedMaybeUninitialized,
       LazyField::kParsedMaybeUninitialized},
      {"failing verification fails the parse", kLazyPayloadId, broken, &VerifySimple, false,
       LazyField::kParseError, LazyField::kParseError},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    xsets::Box box;
    EXPECT_EQ(XsParseInto(XsLazyBox(c.id, c.payload), &box, {false, false, c.verify}), c.parses);
    const LazyField* field = XsLazyField(box, c.id);
    // The holder has to be there after a failed parse too, carrying the error state.
    REQUIRE(field != nullptr);
    EXPECT_EQ(field->state(), c.state);
    // The prototype must be of the extension's own type. The cast gives both branches a common
    // type, since Needy and Payload are different classes.
    const MessageLite& prototype = c.id == kLazyNeedyId
                                       ? static_cast<const MessageLite&>(xsets::Needy::default_instance())
                                       : xsets::Payload::default_instance();
    // Called only for its effect on the state; the returned message is not needed.
    XsExtensions(box).GetMessage(c.id, prototype);
    EXPECT_EQ(field->state(), c.after_read);
  }
}

// ---- Lazy destinations of merges. ----

TEST_CASE("A merged message extension becomes lazy only with lazy_fields_after_merge") {
  for (const bool lazy_merge : {false, true}) {
    for (const bool on_arena : {false, true}) {
      CAPTURE(lazy_merge);
      CAPTURE(on_arena);
      XsFlagGuard flag(&FLAGS_lazy_fields_after_merge, lazy_merge);
      Arena arena;
      // Yields null when the flag is off, which callers have to allow for. A holder made without
      // an arena belongs to the caller, hence the delete below.
      ExtensionSet::LazyMessageExtension* made = MaybeCreateLazyExtension(on_arena ? &arena : nullptr);
      EXPECT_EQ(made != nullptr, lazy_merge);
      if (made != nullptr && !on_arena) delete made;

      xsets::Host source;
      source.MutableExtension(xsets::payload)->set_v(4);
      source.MutableExtension(xsets::payload)->set_s("four");
      auto* dest = static_cast<xsets::Host*>(
          xsets::Host::default_instance().New(on_arena ? &arena : nullptr));
      dest->MergeFrom(source);
      // The source was filled through mutable access and not by parsing, so laziness in the
      // destination comes from the merge itself.
      EXPECT_EQ(XsExtensions(*dest).HasLazy(106), lazy_merge);
      EXPECT_EQ(dest->SerializeAsString(), source.SerializeAsString());
      EXPECT_EQ(dest->GetExtension(xsets::payload).s(), "four");
      // A second merge into the lazy destination merges into its message.
      xsets::Host more;
      more.MutableExtension(xsets::payload)->set_v(5);
      dest->MergeFrom(more);
      // The second source sets only v, so 5 replaces 4 while s keeps "four". Replacing the held
      // message instead of merging into it would lose s.
      EXPECT_EQ(dest->GetExtension(xsets::payload).v(), 5);
      EXPECT_EQ(dest->GetExtension(xsets::payload).s(), "four");
      // Just a lower bound, as the exact size depends on how the set and the holder allocate.
      EXPECT_GT(dest->SpaceUsedLong(), sizeof(xsets::Host));
      if (!on_arena) delete dest;
    }
  }
}

// ---- Flags. ----

TEST_CASE("The lazy-extension flags are older-style flags over plain variables") {
  struct Case {
    const char* name;
    // Compared with the flag_ptr the registry reports, which shows that setting the flag by name
    // and reading the variable directly touch the same storage.
    bool* variable;
    const char* default_value;
  };
  const Case cases[] = {
      {"eagerly_parse_message_sets", &FLAGS_eagerly_parse_message_sets, "true"},
      {"lazy_fields_after_merge", &FLAGS_lazy_fields_after_merge, "false"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CommandLineFlagInfo info;
    REQUIRE(GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, "bool");
    // This is the registered default, not the current value, so it holds even if a flag was
    // changed earlier in the run.
    EXPECT_EQ(info.default_value, c.default_value);
    EXPECT_EQ(info.flag_ptr, c.variable);
    const bool saved = *c.variable;
    // Sets the opposite of the current value, so the change is visible whichever way the flag
    // stood. An empty result would mean the option was not set.
    EXPECT_NE(SetCommandLineOption(c.name, saved ? "false" : "true"), "");
    EXPECT_EQ(*c.variable, !saved);
    *c.variable = saved;
  }
}

}  // namespace
}  // namespace extension_heavy_test
}  // namespace internal
}  // namespace msg
