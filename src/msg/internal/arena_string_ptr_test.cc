/*
 * Checks how a string field changes representation under different writes, mostly by running one
 * operation and then reading back value and tag together. Fields start at the default, at a fixed
 * string made by copying into an arena, or at a heap fixed string produced by a real parse. A
 * field has no destructor, so tests whose field may hold a heap string end with Destroy, while
 * arena strings are left to their Arena. Other cases pin the std::string layout, the lazily built
 * defaults, the global empty strings and the type URL splitter.
 */
#include "msg/internal/arena_string_ptr.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/string_layout.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

using PtrTag = ArenaStringPtr::Tag;

// Reads the string object as raw bytes, with memcpy so that no word is accessed through a wrong
// type. The data pointer is expected in the first word, the length and capacity at the
// string_layout offsets. A standard library with another layout fails here first, which explains
// failures in the fixed-string tests below.
TEST_CASE("std::string has the layout fixed-size arena strings assume") {
  std::string long_string(100, 'q');
  // Reserving past the length makes the capacity at least 200 against a length of 100, so swapped
  // length and capacity offsets could not pass.
  long_string.reserve(200);
  const char* object = reinterpret_cast<const char*>(&long_string);
  const char* data;
  size_t length;
  size_t capacity;
  std::memcpy(&data, object, sizeof(data));
  std::memcpy(&length, object + string_layout::kLengthOffset, sizeof(length));
  std::memcpy(&capacity, object + string_layout::kCapacityOffset, sizeof(capacity));
  EXPECT_EQ(data, long_string.data());
  EXPECT_EQ(length, 100);
  EXPECT_EQ(capacity, long_string.capacity());

  // A string of exactly the inline capacity is the longest that still lives inside the object, so
  // this checks the boundary itself.
  std::string short_string(string_layout::kInlineCapacity, 's');
  EXPECT(string_layout::IsInline(short_string));
  EXPECT_EQ(short_string.capacity(), string_layout::kInlineCapacity);
  EXPECT_FALSE(string_layout::IsInline(long_string));
}

// The address the arena hands out next: the end of the previous allocation.
char* NextAllocation(Arena& arena) { return static_cast<char*>(arena.Allocate(8)); }

// Up to 15 characters fit inside the 32-byte object. Beyond that the characters and their
// terminator follow the object, rounded up to a multiple of 8: length 16 needs 17 bytes, so 24,
// giving 32 + 24 = 56 bytes and a capacity of 24 - 1 = 23. Length 24 needs 25 bytes, so 32, giving
// 64 bytes and capacity 31.
TEST_CASE("ArenaStringPtr fixed strings: sizes and capacities by length") {
  const struct {
    size_t length;
    size_t allocation;
    size_t capacity;
  } cases[] = {{0, 32, 15}, {10, 32, 15}, {15, 32, 15}, {16, 56, 23},
               {23, 56, 23}, {24, 64, 31}, {30, 64, 31}, {100, 136, 103}};
  for (const auto& c : cases) {
    CAPTURE(c.length);
    Arena arena;
    NextAllocation(arena);  // the block exists, so later allocations are adjacent
    ArenaStringPtr field;
    const std::string value(c.length, 'v');
    field.Set(value, &arena);
    REQUIRE(field.tag() == PtrTag::kFixed);
    EXPECT_EQ(field.Get(), value);
    EXPECT_EQ(field.Get().capacity(), c.capacity);
    EXPECT_EQ(field.Get().data()[c.length], '\0');
    // The probe's address is where the string's allocation ended, so its distance from the object
    // is the allocated size. The probe itself takes 8 bytes, which is harmless because each case
    // has its own arena.
    EXPECT_EQ(NextAllocation(arena),
              reinterpret_cast<char*>(field.UnsafeGetPointer()) + c.allocation);
  }
}

TEST_CASE("ArenaStringPtr fixed strings keep every character at the lengths of the short copy") {
  // Distinct characters, so that a move landing at the wrong place shows.
  std::string source;
  // 48 characters cover the furthest read: length 40 starts at 40 % 7 = 5 and ends at 45.
  for (int i = 0; i < 48; ++i) source += static_cast<char>('0' + i);
  for (size_t length = 16; length <= 40; ++length) {
    CAPTURE(length);
    Arena arena;
    ArenaStringPtr field;
    // The start varies from 0 to 6 with the length, so the copy is also tried from differently
    // aligned sources.
    field.Set(std::string_view(source).substr(length % 7, length), &arena);
    REQUIRE(field.tag() == PtrTag::kFixed);
    EXPECT_EQ(field.Get(), source.substr(length % 7, length));
    EXPECT_EQ(field.Get().data()[length], '\0');
  }
}

// Follows the capacities: 10 characters give capacity 15, so 30 characters need a second string,
// with capacity 31, and "short" then fits into that one. The capacity of 31 after ClearToEmpty
// shows that clearing drops only the length.
TEST_CASE("ArenaStringPtr Set on a fixed string reuses it when it fits, else makes a new one") {
  Arena arena;
  ArenaStringPtr field;
  field.Set(std::string_view("0123456789"), &arena);
  std::string* first = field.UnsafeGetPointer();
  field.Set(std::string_view("abcdefghijklmnopqrstuvwxyzABCD"), &arena);
  EXPECT_NE(field.UnsafeGetPointer(), first);
  // Reading the abandoned string is valid because arena memory lives until the arena goes, so
  // pointers taken before the Set still see the old value.
  EXPECT_EQ(*first, "0123456789");  // left in the arena, intact
  std::string* second = field.UnsafeGetPointer();
  field.Set(std::string_view("short"), &arena);
  EXPECT_EQ(field.UnsafeGetPointer(), second);
  EXPECT_EQ(field.Get(), "short");
  EXPECT_EQ(field.tag(), PtrTag::kFixed);
  field.ClearToEmpty();
  EXPECT_EQ(field.Get(), "");
  EXPECT_EQ(field.Get().capacity(), 31);
}

// A fixed string's characters are part of an arena allocation and must never reach std::string's
// own deallocation. Mutable therefore has to give the string a buffer of its own before handing
// out a pointer the caller may grow.
TEST_CASE("ArenaStringPtr Mutable on a fixed long string moves its characters to the heap") {
  Arena arena;
  ArenaStringPtr field;
  const std::string value(40, 'm');
  field.Set(value, &arena);
  std::string* s = field.Mutable(&arena);
  EXPECT_EQ(field.tag(), PtrTag::kMutableArena);
  EXPECT_EQ(s, field.UnsafeGetPointer());
  EXPECT_EQ(*s, value);
  // Growing now reallocates a buffer the string owns; the arena destroys it once.
  s->append(1000, 'n');
  EXPECT_EQ(s->size(), 1040);
  field.Destroy();  // frees nothing for an arena string
}

// From the default, a copy on an arena makes a fixed string, because the characters can sit beside
// the object. A move or a mutable request needs a string that owns its buffer, so it ends as
// kMutableArena. A null arena gives kHeap for the operations tried with it.
TEST_CASE("ArenaStringPtr transitions by tag, with and without an arena") {
  Arena arena;
  const struct {
    const char* name;
    bool on_arena;
    int operation;  // 0 Set copy, 1 Set move, 2 Mutable, 3 MutableNoCopy
    PtrTag expected;
  } cases[] = {
      {"copy into default, arena", true, 0, PtrTag::kFixed},
      {"copy into default, heap", false, 0, PtrTag::kHeap},
      {"move into default, arena", true, 1, PtrTag::kMutableArena},
      {"move into default, heap", false, 1, PtrTag::kHeap},
      {"mutable from default, arena", true, 2, PtrTag::kMutableArena},
      {"mutable from default, heap", false, 2, PtrTag::kHeap},
      {"no-copy from default, arena", true, 3, PtrTag::kMutableArena},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    Arena* a = c.on_arena ? &arena : nullptr;
    ArenaStringPtr field;
    // 50 characters exceed the inline capacity, so the value has a separate buffer to copy or to
    // move.
    std::string value(50, 'x');
    switch (c.operation) {
      case 0: field.Set(value, a); EXPECT_EQ(field.Get(), value); break;
      case 1: field.Set(std::move(value), a); EXPECT_EQ(field.Get(), std::string(50, 'x')); break;
      case 2: EXPECT_EQ(*field.Mutable(a), ""); break;
      case 3: EXPECT_EQ(*field.MutableNoCopy(a), ""); break;
    }
    EXPECT_EQ(field.tag(), c.expected);
    // Needed for the heap cases, which would leak otherwise; the arena cases show that the call is
    // harmless there.
    field.Destroy();
  }
}

// Moving must not copy the characters into the fixed string, even when they would fit, since the
// caller gives up a ready buffer. Equal data pointers before and after prove that the buffer
// changed hands.
TEST_CASE("ArenaStringPtr moving into a fixed string takes the value's buffer") {
  Arena arena;
  ArenaStringPtr field;
  field.Set(std::string(30, 'f'), &arena);
  REQUIRE(field.tag() == PtrTag::kMutableArena);  // moving into the default takes a slot
  ArenaStringPtr fixed;
  // The string_view selects the copying overload; the temporary behind it lives until the end of
  // the statement, long enough for the copy.
  fixed.Set(std::string_view(std::string(30, 'f')), &arena);
  REQUIRE(fixed.tag() == PtrTag::kFixed);
  std::string value(100, 'g');
  const char* buffer = value.data();
  fixed.Set(std::move(value), &arena);
  EXPECT_EQ(fixed.tag(), PtrTag::kMutableArena);
  EXPECT_EQ(fixed.Get().data(), buffer);
  EXPECT(value.empty());
  ArenaStringPtr no_copy;
  no_copy.Set(std::string_view("0123456789abcdefghij"), &arena);
  EXPECT_EQ(*no_copy.MutableNoCopy(&arena), "");
  // 500 characters far exceed the 23 the fixed string could hold, so this growth works only if the
  // string now owns its buffer.
  no_copy.MutableNoCopy(&arena)->assign(500, 'h');
}

// A field holding the heap fixed string the parser makes of `value` (16 to 127 characters).
void ParseHeapFixed(ArenaStringPtr& field, const std::string& value) {
  // The input is a length-delimited field body: one length byte, which limits the value to 127,
  // then the characters. The tail puts more input behind the value, so reading too far would show.
  // The input dies on return, so the field must hold its own copy, and the caller must call
  // Destroy on it.
  const std::string input = std::string(1, static_cast<char>(value.size())) + value + "-tail";
  const char* ptr;
  ParseContext ctx(100, false, &ptr, std::string_view(input));
  REQUIRE(ctx.ReadHeapString(ptr, &field) != nullptr);
  REQUIRE(field.tag() == PtrTag::kHeapFixed);
  REQUIRE(field.Get() == value);
}

TEST_CASE("ArenaStringPtr heap fixed strings: changed in place within capacity, else replaced") {
  static constexpr LazyString kDefault("the default", 11);
  // 30 characters and a terminator take 31 bytes, rounded up to 32, hence the capacity of 31 that
  // separates the in-place cases from the replaced ones.
  const std::string value = "heap fixed string of 30 chars!";  // capacity 31
  // The sources that alias the field matter most: setting its own tail copies within one buffer,
  // so overlapping ranges must survive. The copy with "+" has 31 characters and would fit, but it
  // is a temporary std::string and so takes the move overload, which replaces the fixed string.
  // Mutable replaces it too, because the caller may grow the result.
  const struct {
    const char* name;
    void (*operation)(ArenaStringPtr&);
    // Null stands for the original value followed by 100 'g' characters, which the mutable case
    // produces.
    const char* expected;
    PtrTag tag;
  } cases[] = {
      {"set shorter", [](ArenaStringPtr& f) { f.Set(std::string_view("short"), nullptr); },
       "short", PtrTag::kHeapFixed},
      {"set its own tail",
       [](ArenaStringPtr& f) { f.Set(std::string_view(f.Get()).substr(20), nullptr); },
       " 30 chars!", PtrTag::kHeapFixed},
      {"set to capacity",
       [](ArenaStringPtr& f) { f.Set(std::string_view(std::string(31, 'c')), nullptr); },
       "ccccccccccccccccccccccccccccccc", PtrTag::kHeapFixed},
      {"set longer than its own",
       [](ArenaStringPtr& f) { f.Set(std::string_view(f.Get() + f.Get()), nullptr); },
       "heap fixed string of 30 chars!heap fixed string of 30 chars!", PtrTag::kHeap},
      {"set a longer copy of itself",
       [](ArenaStringPtr& f) { f.Set(f.Get() + "+", nullptr); },
       "heap fixed string of 30 chars!+", PtrTag::kHeap},
      {"set by move", [](ArenaStringPtr& f) { f.Set(std::string("moved"), nullptr); }, "moved",
       PtrTag::kHeap},
      {"mutable, grown", [](ArenaStringPtr& f) { f.Mutable(nullptr)->append(100, 'g'); },
       nullptr, PtrTag::kHeap},
      {"mutable without copy", [](ArenaStringPtr& f) { f.MutableNoCopy(nullptr)->append("n"); },
       "n", PtrTag::kHeap},
      {"cleared", [](ArenaStringPtr& f) { f.ClearToEmpty(); }, "", PtrTag::kHeapFixed},
      {"cleared to default", [](ArenaStringPtr& f) { f.ClearToDefault(kDefault, nullptr); },
       "the default", PtrTag::kHeapFixed},
      {"parsed into again",
       [](ArenaStringPtr& f) {
         // One length byte of 3, then three characters. They would fit in the old string, yet a
         // parse installs a new heap string instead of writing in place.
         const std::string input = std::string(1, 3) + "new";
         const char* ptr;
         ParseContext ctx(100, false, &ptr, std::string_view(input));
         REQUIRE(ctx.ReadHeapString(ptr, &f) != nullptr);
       },
       "new", PtrTag::kHeap},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    ArenaStringPtr field;
    ParseHeapFixed(field, value);
    c.operation(field);
    EXPECT_EQ(field.Get(), c.expected != nullptr ? std::string(c.expected)
                                                 : value + std::string(100, 'g'));
    EXPECT_EQ(field.tag(), c.tag);
    field.Destroy();
  }
  // Short strings are built inside their object, as plain heap strings.
  ArenaStringPtr short_field;
  // 15 is the inline capacity, one below the shortest value that ParseHeapFixed accepts.
  const std::string input = std::string(1, 15) + std::string(15, 's');
  const char* ptr;
  ParseContext ctx(100, false, &ptr, std::string_view(input));
  REQUIRE(ctx.ReadHeapString(ptr, &short_field) != nullptr);
  EXPECT_EQ(short_field.tag(), PtrTag::kHeap);
  EXPECT_EQ(short_field.Get(), std::string(15, 's'));
  short_field.Destroy();
}

TEST_CASE("ArenaStringPtr ClearToDefault builds and copies the default") {
  static constexpr LazyString kDefault("hello default value, long enough for the heap", 46);
  Arena arena;
  for (Arena* a : {&arena, static_cast<Arena*>(nullptr)}) {
    ArenaStringPtr field;
    EXPECT_EQ(field.Get(kDefault), kDefault.get());
    // Clearing a field that never got a string must leave it at the default, without allocating a
    // copy.
    field.ClearToDefault(kDefault, a);
    EXPECT(field.IsDefault());
    field.Set(std::string_view("x"), a);
    field.ClearToDefault(kDefault, a);
    // Get without a default argument would return the global empty string for a default field, so
    // equality here shows that the field's own string received the text.
    EXPECT_EQ(field.Get(), kDefault.get());
    field.Destroy();
  }
}

// The threads call Init directly rather than get, so late ones also enter the slow path and must
// find the string already built instead of building over it.
TEST_CASE("LazyString::Init raced from several threads builds one string") {
  static LazyString lazy("a default value that does not fit inline", 40);
  std::atomic<bool> go{false};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own element, and the joins below order those writes before the
      // reads, so the vector needs no lock.
      seen[i] = &lazy.Init();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (const std::string* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, "a default value that does not fit inline");
  }
  EXPECT_EQ(&lazy.get(), seen[0]);
}

TEST_CASE("The global empty strings exist before ordinary static initialisers") {
  EXPECT_EQ(init_msg_defaults_state, 1);
  EXPECT(fixed_address_empty_string.empty());
  EXPECT(kEmptyString.empty());
  ArenaStringPtr field;
  // Comparing addresses shows that an unset field refers to the shared object rather than to some
  // other empty string.
  EXPECT_EQ(&field.Get(), &fixed_address_empty_string);
}

// In "a/b/c.D" the last slash is at index 3, so the prefix is the first four characters and the
// name is "c.D". The failing inputs have no slash or nothing after it, and both outputs are then
// still empty.
TEST_CASE("ParseAnyTypeUrl splits at the last slash") {
  const struct {
    const char* url;
    bool ok;
    const char* prefix;
    const char* name;
  } cases[] = {
      {"prefix/pkg.Msg", true, "prefix/", "pkg.Msg"},
      {"a/b/c.D", true, "a/b/", "c.D"},
      {"/x", true, "/", "x"},
      {"pkg.Msg", false, "", ""},
      {"prefix/", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    CAPTURE(c.url);
    std::string prefix;
    std::string name;
    EXPECT_EQ(ParseAnyTypeUrl(c.url, &prefix, &name), c.ok);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(name, c.name);
    std::string name_only;
    EXPECT_EQ(ParseAnyTypeUrl(c.url, nullptr, &name_only), c.ok);
    EXPECT_EQ(name_only, c.name);
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
