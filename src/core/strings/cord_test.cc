/*
 * Checks cords by the bytes they yield and by the shape of the tree holding them. The randomised
 * part applies each edit to a cord and to a std::string, then hands both to one validator; cords
 * kept from earlier steps go through it again, so damage to shared nodes shows. Other cases fix
 * particular sizes, at which a value turns from inline to tree, is copied or shared, or becomes
 * flat or external. Two process-wide settings, the sampling interval and the switch for adopting
 * moved strings, must be put back after use, or later cases run under them.
 */
#include "core/strings/cord.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "core/strings/internal/cordz_functions.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {

// Opens up the representation that the public interface hides, so that cases can tell inline bytes
// from a tree. Comparing node addresses is how they tell whether an edit kept a node or shared it.
class CordTestPeer {
 public:
  // The pointer is borrowed: no reference is added, so it dangles once the last cord holding the
  // node lets go. Null stands for a cord with inline bytes.
  static cord_internal::CordRep* Tree(const Cord& c) { return c.contents_.tree(); }
  static bool IsInline(const Cord& c) { return !c.contents_.is_tree(); }
  // Replaces the cord's value with a tree (adopted).
  static void SetTree(Cord& c, cord_internal::CordRep* rep) {
    c.Clear();
    c.contents_.EmplaceTree(rep, cord_internal::CordzUpdateTracker::kUnknown);
  }
};

namespace {

using cord_internal::CordRep;
using cord_internal::CordRepBtree;

// Draws once from rng per character, so the length of a string shifts the later choices of a run.
// A seed repeats a run only while the number and order of draws stay the same.
std::string RandomString(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Where two byte strings first differ, in a few words (doctest would print the whole strings).
std::string Mismatch(std::string_view got, std::string_view want) {
  // The empty result means equal, which is why callers compare it with "". For got "abx" and want
  // "abcd" the scan stops at index 2 and the text reads "size 3, want 4; first difference at 2".
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size()) +
         "; first difference at " + std::to_string(at);
}

// Content, and the structural invariants of the tree.
void ExpectValid(const Cord& cord, const std::string& model) {
  REQUIRE_EQ(cord.size(), model.size());
  REQUIRE_EQ(Mismatch(std::string(cord), model), "");
  CordRep* tree = CordTestPeer::Tree(cord);
  // Inline bytes have no node to inspect, so the bound of 15 is the last check. The reverse is not
  // demanded: a tree may hold fewer than 16 bytes, as after assigning 13 bytes to a reused flat.
  if (tree == nullptr) {
    REQUIRE_LE(model.size(), 15u);
    return;
  }
  REQUIRE_EQ(tree->length, model.size());
  if (tree->IsBtree()) {
    REQUIRE(CordRepBtree::IsValid(tree->btree()));
    REQUIRE_LE(tree->btree()->height(), CordRepBtree::kMaxHeight);
  } else {
    REQUIRE(cord_internal::IsDataEdge(tree));
  }
  // Reads the bytes a second time, through the chunk iterator instead of the string conversion, so
  // that an error in either path shows.
  std::string chunks;
  for (std::string_view chunk : cord.Chunks()) {
    REQUIRE_FALSE(chunk.empty());
    chunks.append(chunk);
  }
  REQUIRE_EQ(Mismatch(chunks, model), "");
}

// Picks one of four ranges with equal chance, each starting at 0: up to 15 bytes, which can be
// inline; up to 599 and up to 4999, which reach past the sizes that are copied and that fit one
// flat; and up to 19999, which can span several flats.
size_t RandomLength(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 16;
    case 1:
      return rng() % 600;
    case 2:
      return rng() % 5000;
    default:
      return rng() % 20000;
  }
}

// A cord and the bytes it must hold, kept apart from the cord under test.
struct Kept {
  Cord cord;
  std::string model;
};

// Random edits of one cord, each checked against the same edit of a std::string. Copies of the
// cord and of its parts are kept alive (so that nodes are shared and the copy-on-write paths
// run) and every one of them is checked against its own std::string after every edit: an edit
// that writes into a node another cord still uses shows up there.
void RandomEdits(uint64_t seed, int rounds) {
  // One entry, the oldest, is dropped per step once there are more than this. A step of iterator
  // reads can add several, so the list may stay longer for some steps.
  constexpr size_t kMaxKept = 12;
  // Bounds growth by doubling. The size is tested before the edit, so a cord of 39999 bytes may
  // still become one of 79998.
  constexpr size_t kMaxSelfAppendSize = 40000;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    Cord cord;
    std::string model;
    std::vector<Kept> keep;
    for (int step = 0; step < 150; ++step) {
      const int op = static_cast<int>(rng() % 13);
      CAPTURE(round);
      CAPTURE(step);
      CAPTURE(op);
      switch (op) {
        case 0: {
          std::string s = RandomString(rng, RandomLength(rng));
          cord.Append(s);
          model += s;
          break;
        }
        case 1: {
          std::string s = RandomString(rng, RandomLength(rng));
          Cord other(s);
          if (rng() % 2) other.Append(RandomString(rng, RandomLength(rng)));
          const std::string other_model(other);
          if (rng() % 2) {
            cord.Append(other);
            keep.push_back({other, other_model});
          } else {
            cord.Append(std::move(other));
          }
          model += other_model;
          break;
        }
        case 2: {
          std::string s = RandomString(rng, RandomLength(rng));
          cord.Prepend(s);
          model = s + model;
          break;
        }
        case 3: {
          const size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
          // n may be one more than the size whatever pos is, so the range often runs past the end,
          // and Subcord has to clamp it just as substr does. With 10 bytes, pos 8 and n 11 both
          // must give 2 bytes.
          const size_t n = rng() % (model.size() + 2);
          Cord sub = cord.Subcord(pos, n);
          const std::string want = pos <= model.size() ? model.substr(pos, n) : "";
          ExpectValid(sub, want);
          if (rng() % 2) {
            cord = sub;
            model = want;
          } else {
            keep.push_back({sub, want});
          }
          break;
        }
        case 4: {
          // The full size is a possible draw and empties the cord; one byte more would end the
          // process, as a case further down checks.
          const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
          cord.RemovePrefix(n);
          model.erase(0, n);
          break;
        }
        case 5: {
          const size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
          cord.RemoveSuffix(n);
          model.erase(model.size() - n);
          break;
        }
        case 6: {
          keep.push_back({cord, model});
          break;
        }
        case 7: {
          // Self-append and prepending a cord.
          if (model.size() < kMaxSelfAppendSize) {
            if (rng() % 2) {
              cord.Append(cord);
              model += model;
            } else {
              Cord front(RandomString(rng, RandomLength(rng)));
              const std::string front_model(front);
              cord.Prepend(front);
              model = front_model + model;
            }
          }
          break;
        }
        case 8: {
          // Reading through the iterator: skip some, read some as a cord.
          Cord::ChunkIterator it = cord.chunk_begin();
          size_t pos = 0;
          while (pos < model.size()) {
            // The remainder is taken before the halving, so at most half of what is left is
            // skipped: with 10 bytes left, 0 to 5.
            const size_t skip = rng() % (model.size() - pos + 1) / 2;
            Cord::Advance(&it, skip);
            pos += skip;
            const size_t n = rng() % (model.size() - pos + 1);
            Cord read = Cord::AdvanceAndRead(&it, n);
            ExpectValid(read, model.substr(pos, n));
            if (rng() % 4 == 0) keep.push_back({read, model.substr(pos, n)});
            pos += n;
            if (pos < model.size()) {
              REQUIRE_FALSE(it == cord.chunk_end());
              REQUIRE_EQ(it->substr(0, 1), model.substr(pos, 1));
            }
            if (rng() % 4 == 0) break;
          }
          break;
        }
        case 9: {
          if (rng() % 3 == 0) {
            std::string_view flat = cord.Flatten();
            REQUIRE_EQ(Mismatch(flat, model), "");
          } else {
            // The buffer may be the cord's own last flat, in which case the cord gets shorter and
            // the buffer starts with the bytes taken out. Cord and buffer together must therefore
            // equal the model, whichever way it went.
            CordBuffer buffer = cord.GetAppendBuffer(rng() % 100 + 1, 1);
            const size_t had = buffer.length();
            REQUIRE_EQ(Mismatch(std::string(cord) + std::string(buffer.data(), had), model), "");
            const size_t room = buffer.capacity() - had;
            // With no room the modulus would divide by zero. Otherwise the draw is below room, so
            // at least one byte stays free.
            std::string add = RandomString(rng, room == 0 ? 0 : rng() % room);
            memcpy(buffer.data() + had, add.data(), add.size());
            buffer.IncreaseLengthBy(add.size());
            // Bytes that came out with the buffer go back in here, so the model gains only add.
            cord.Append(std::move(buffer));
            model += add;
          }
          break;
        }
        case 10: {
          if (keep.empty()) break;
          const size_t i = rng() % keep.size();
          if (rng() % 2) {
            // From here cord and the kept entry hold the same value, so the next edit must not
            // write into nodes they share.
            cord = keep[i].cord;
            model = keep[i].model;
          } else {
            keep.erase(keep.begin() + static_cast<ptrdiff_t>(i));
          }
          break;
        }
        case 11: {
          // A moved string, short ones included.
          std::string s = RandomString(rng, rng() % 2 ? rng() % 40 : RandomLength(rng));
          const std::string copy = s;
          cord.Append(std::move(s));
          model += copy;
          break;
        }
        case 12: {
          // Assignment of bytes, the empty view included.
          if (rng() % 4 == 0) {
            cord = std::string_view();
            model.clear();
          } else {
            std::string s = RandomString(rng, RandomLength(rng));
            cord = std::string_view(s);
            model = s;
          }
          break;
        }
      }
      ExpectValid(cord, model);
      if (keep.size() > kMaxKept) keep.erase(keep.begin());
      for (size_t i = 0; i < keep.size(); ++i) {
        CAPTURE(i);
        ExpectValid(keep[i].cord, keep[i].model);
      }
    }
  }
}

// Samples every new cord while it lives; the rate before is restored even when a check fails.
class SampleEveryCord {
 public:
  // The member initializer runs before the body, so the old interval is read before it is
  // overwritten.
  SampleEveryCord() : mean_interval_(cord_internal::get_cordz_mean_interval()) {
    cord_internal::set_cordz_mean_interval(1);
    cord_internal::cordz_set_next_sample_for_testing(0);
  }
  ~SampleEveryCord() {
    cord_internal::set_cordz_mean_interval(mean_interval_);
    cord_internal::cordz_set_next_sample_for_testing(-1);
  }

 private:
  const int32_t mean_interval_;
};

TEST_CASE("random edits agree with std::string and keep the tree valid") { RandomEdits(42, 30); }

TEST_CASE("random edits of cords that are all sampled") {
  SampleEveryCord sample_all;
  RandomEdits(7, 8);
}

TEST_CASE("appending to a cord whose last leaf is full leaves the cords sharing its tree alone") {
  // Twelve full flats: a root over two full leaves.
  const std::string full(cord_internal::kMaxFlatLength * 12, 'x');
  Cord a(full);
  CordRep* root = CordTestPeer::Tree(a);
  REQUIRE(root->IsBtree());
  REQUIRE_EQ(root->btree()->height(), 1);
  // Six edges fill the last leaf, so the append below finds no slot for another flat and has to
  // add a leaf under a root that b shares by then.
  REQUIRE_EQ(root->btree()->Edge(root->btree()->back())->btree()->size(), 6u);

  Cord b = a;
  a.Append(std::string(100, 'y'));
  ExpectValid(b, full);
  ExpectValid(a, full + std::string(100, 'y'));

  // A self-append shares both halves of the root with each other; two appends later the cord
  // must still copy out exactly its bytes.
  Cord c(full);
  c.Append(c);
  c.Append(std::string(100, 'y'));
  c.Append(std::string(100, 'z'));
  ExpectValid(c, full + full + std::string(100, 'y') + std::string(100, 'z'));

  // Many references to one flat, gathered by appending a cord and by self-appends, then a short
  // moved string.
  const std::string piece_model(1076, 'p');
  Cord piece(piece_model);
  Cord d;
  std::string d_model;
  // The pieces in d go 1, 2, 3, 6, 12, 24, 48, so the loop ends with 48 uses of one piece of 1076
  // bytes, 51648 bytes in all.
  for (const bool self : {false, true, false, true, true, true, true}) {
    if (self) {
      d.Append(d);
      d_model += d_model;
    } else {
      d.Append(piece);
      d_model += piece_model;
    }
  }
  std::string short_string(14, 'q');
  d.Append(std::move(short_string));
  ExpectValid(d, d_model + std::string(14, 'q'));
  ExpectValid(piece, piece_model);
}

TEST_CASE("the empty string_view, whose data pointer is null, gives the empty cord") {
  EXPECT(Cord(std::string_view()).empty());
  for (size_t size : {3, 100}) {
    CAPTURE(size);
    Cord cord(std::string(size, 'x'));
    cord = std::string_view();
    EXPECT(cord.empty());
    EXPECT(CordTestPeer::IsInline(cord));
    cord.Prepend(std::string_view());
    EXPECT(cord.empty());
  }
}

TEST_CASE("15 bytes stay inline, 16 make a tree") {
  EXPECT(CordTestPeer::IsInline(Cord(std::string(15, 'x'))));
  EXPECT_FALSE(CordTestPeer::IsInline(Cord(std::string(16, 'x'))));
  EXPECT(CordTestPeer::IsInline(Cord()));
}

TEST_CASE("appending 42 bytes to 10 inline bytes makes one flat of 72 bytes") {
  // The cord ends up with 10 + 42 = 52 bytes. With 13 bytes of overhead that needs 65, and the
  // allocation of 72 leaves the capacity of 59 asserted below.
  const std::string appended = "abcdefghij" + std::string(32, 'k');
  Cord cord("0123456789");
  cord.Append(appended);
  CordRep* tree = CordTestPeer::Tree(cord);
  REQUIRE(tree != nullptr);
  REQUIRE(tree->IsFlat());
  EXPECT_EQ(tree->tag, 11);
  EXPECT_EQ(tree->flat()->Capacity(), 59u);
  EXPECT_EQ(std::string(cord), "0123456789" + appended);
}

TEST_CASE("appending to an owned flat with room grows it in place") {
  Cord cord(std::string(3000, 'a'));
  cord.Append(std::string(3000, 'b'));  // a B-tree whose last flat has room reserved
  CordRep* root = CordTestPeer::Tree(cord);
  REQUIRE(root->IsBtree());
  cord.Append("c");
  EXPECT_EQ(CordTestPeer::Tree(cord), root);
  EXPECT_EQ(root->length, 6001u);
  EXPECT_EQ(std::string(cord), std::string(3000, 'a') + std::string(3000, 'b') + "c");
}

TEST_CASE("appending a large cord shares its root; a small one of several chunks is copied") {
  Cord big(std::string(600, 'x'));
  Cord dest(std::string(100, 'd'));
  dest.Append(big);
  EXPECT_FALSE(CordTestPeer::Tree(big)->refcount.IsOne());

  // Two parts of 300 + 211 = 511 bytes are copied, where the 600 bytes above were shared. The
  // sizes in between are not pinned down by this case.
  Cord small(std::string(300, 's'));
  small.Append(Cord(std::string(211, 't')));
  REQUIRE_EQ(small.size(), 511u);
  Cord dest2(std::string(100, 'd'));
  dest2.Append(small);
  EXPECT(CordTestPeer::Tree(small)->refcount.IsOne());
  EXPECT_EQ(std::string(dest2), std::string(100, 'd') + std::string(300, 's') + std::string(211, 't'));
}

TEST_CASE("assigning 20 bytes to a cord whose root is an owned 4096-byte flat reuses the flat") {
  Cord cord(std::string(4000, 'x'));
  CordRep* root = CordTestPeer::Tree(cord);
  REQUIRE(root->IsFlat());
  EXPECT_EQ(root->flat()->AllocatedSize(), 4096u);
  cord = std::string_view("twenty bytes exactly");
  EXPECT_EQ(CordTestPeer::Tree(cord), root);
  EXPECT_EQ(std::string(cord), "twenty bytes exactly");
  // Assigning a part of itself moves the bytes within the flat.
  cord = std::string_view(root->flat()->Data() + 7, 13);
  // The view covered offsets 7 to 19 of the twenty bytes and the result sits at 0 to 12, so source
  // and destination overlapped; a copy that assumes separate ranges would not do.
  EXPECT_EQ(std::string(cord), "bytes exactly");
}

TEST_CASE("removing the whole size either way leaves the empty inline cord") {
  for (bool prefix : {true, false}) {
    for (size_t size : {10, 5000}) {
      Cord cord(std::string(size, 'r'));
      if (prefix) {
        cord.RemovePrefix(size);
      } else {
        cord.RemoveSuffix(size);
      }
      EXPECT(cord.empty());
      EXPECT(CordTestPeer::IsInline(cord));
    }
  }
}

TEST_CASE("removing more than the size ends the process with the sizes (child)") {
  struct Case {
    bool prefix;
    const char* message;
  };
  for (const Case& c : {Case{true, "Check n <= size() failed: Requested prefix size 101 exceeds Cord's size 100"},
                        Case{false, "Check n <= size() failed: Requested suffix size 101 exceeds Cord's size 100"}}) {
    // The failed check kills the process that runs it, so it runs in a child, and the parent looks
    // at the signal and the output.
    auto r = testing::RunInChild([&] {
      Cord cord(std::string(100, 'x'));
      if (c.prefix) {
        cord.RemovePrefix(101);
      } else {
        cord.RemoveSuffix(101);
      }
    });
    EXPECT(r.signaled);
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("Subcord beyond the size is empty; of the whole flat-rooted cord shares the flat") {
  Cord cord(std::string(100, 'q'));
  EXPECT(cord.Subcord(101, 5).empty());
  EXPECT(cord.Subcord(100, 5).empty());
  Cord whole = cord.Subcord(0, 100);
  EXPECT_EQ(CordTestPeer::Tree(whole), CordTestPeer::Tree(cord));
  Cord part = cord.Subcord(10, 50);
  EXPECT(CordTestPeer::Tree(part)->IsSubstring());
  EXPECT_EQ(part.size(), 50u);
}

TEST_CASE("append buffers of the default limit") {
  Cord empty;
  CordBuffer small = empty.GetAppendBuffer(10);
  EXPECT_EQ(small.capacity(), 15u);  // the short form
  CordBuffer large = empty.GetAppendBuffer(5000);
  EXPECT_EQ(large.capacity(), 4083u);

  // A cord whose last flat has room hands that flat over and keeps the rest.
  Cord cord("0123456789");
  cord.Append(std::string(30, 'x'));
  CordRep* flat = CordTestPeer::Tree(cord);
  REQUIRE(flat->IsFlat());
  // The flat holds 10 + 30 = 40 bytes and is the whole cord, so handing it over leaves the cord
  // empty, while the buffer keeps the node alive for the comparison below.
  CordBuffer buffer = cord.GetAppendBuffer(100, 1);
  EXPECT(cord.empty());
  EXPECT_EQ(buffer.length(), 40u);
  // Bytes are written past the length first and counted in afterwards; without the increase the
  // append would not know of them.
  memcpy(buffer.data() + buffer.length(), "!!", 2);
  buffer.IncreaseLengthBy(2);
  cord.Append(std::move(buffer));
  EXPECT_EQ(CordTestPeer::Tree(cord), flat);
  EXPECT_EQ(std::string(cord), "0123456789" + std::string(30, 'x') + "!!");

  // An inline cord moves its bytes into the new buffer.
  Cord inline_cord("abc");
  CordBuffer from_inline = inline_cord.GetAppendBuffer(100);
  EXPECT(inline_cord.empty());
  EXPECT_EQ(std::string_view(from_inline.data(), from_inline.length()), "abc");
  EXPECT_GE(from_inline.capacity(), 103u);
}

TEST_CASE("append buffers of a custom limit prefer power-of-two allocations") {
  // block_size is the limit asked for, capacity the usable bytes wanted, and allocation the
  // expected total with overhead, before rounding to a size that a tag can express.
  struct Case {
    size_t block_size;
    size_t capacity;
    size_t allocation;
  };
  const Case cases[] = {
      {65536, 8100, 8192},  // 92 bytes over lies within 13..141
      {65536, 5000, 4096},  // 3192 over does not: the power of two below
      {65536, 8192, 8192},
      {4096, 5000, 4096},   // capacity + 13 reaches the block size
      {65536, 1000, 1013},  // small capacities get exactly their size
      {1 << 20, 1 << 20, 65536},
  };
  for (const Case& c : cases) {
    CAPTURE(c.block_size);
    CAPTURE(c.capacity);
    CordBuffer buffer = CordBuffer::CreateWithCustomLimit(c.block_size, c.capacity);
    // Capacity leaves out the overhead, so adding it gives the allocation. The expected size goes
    // through a tag and back to get the same rounding.
    EXPECT_EQ(buffer.capacity() + cord_internal::kFlatOverhead,
              cord_internal::TagToAllocatedSize(cord_internal::AllocatedSizeToTag(
                  cord_internal::RoundUpForTag(c.allocation))));
  }
}

TEST_CASE("flattening makes one flat up to 4083 bytes, else an external buffer") {
  for (size_t size : {4000, 5000}) {
    CAPTURE(size);
    Cord cord;
    std::string model;
    // Eight pieces for 4000 bytes, ten for 5000, each with its own letter, so that a piece out of
    // place would show.
    for (size_t i = 0; i < size; i += 500) {
      std::string piece(500, static_cast<char>('a' + i / 500));
      cord.Append(Cord(piece));
      model += piece;
    }
    REQUIRE(CordTestPeer::Tree(cord)->IsBtree());
    EXPECT_EQ(cord.Flatten(), model);
    CordRep* root = CordTestPeer::Tree(cord);
    EXPECT_EQ(root->IsFlat(), size <= 4083);
    EXPECT_EQ(root->IsExternal(), size > 4083);
    EXPECT_EQ(root->length, size);
    std::string_view flat;
    EXPECT(cord.TryFlat(&flat));
  }
}

TEST_CASE("moved strings are adopted only when the setting allows and little is wasted") {
  struct Case {
    bool steal;
    size_t size;
    size_t reserve;
    bool adopted;
  };
  const Case cases[] = {
      {true, 1000, 1000, true},
      {true, 1000, 4000, false},  // more than half the capacity unused
      {false, 1000, 1000, false},
      {true, 300, 300, false},    // small: copied
  };
  for (const Case& c : cases) {
    CAPTURE(c.steal);
    CAPTURE(c.size);
    // Process-wide, so each case sets it, and it is turned off after the loop for the cases that
    // follow.
    cord_internal::cord_steals_from_rvalue_strings.store(c.steal);
    std::string s(c.size, 'm');
    s.reserve(c.reserve);
    // The address identifies the buffer: a chunk starting there means that the string's storage
    // was taken over. It is only compared, not read through, as that storage may be gone by then.
    const char* bytes = s.data();
    Cord cord("prefix");
    cord.Append(std::move(s));
    bool found = false;
    for (std::string_view chunk : cord.Chunks()) found |= chunk.data() == bytes;
    EXPECT_EQ(found, c.adopted);
    EXPECT_EQ(std::string(cord), "prefix" + std::string(c.size, 'm'));
  }
  cord_internal::cord_steals_from_rvalue_strings.store(false);
}

TEST_CASE("a checksum root is looked through by reads and dropped by edits") {
  auto make_crc = [](const std::string& data) {
    auto* crc = new cord_internal::CordRepCrc;
    crc->tag = cord_internal::CRC;
    crc->length = data.size();
    // The child is null for data short enough to be inline, as there is no node to point at. A
    // temporary Cord lives to the end of the full expression, so Ref takes its reference before
    // that cord gives up its own.
    crc->child = data.empty() ? nullptr
                              : CordTestPeer::Tree(Cord(data)) == nullptr
                                    ? nullptr
                                    : CordRep::Ref(CordTestPeer::Tree(Cord(data)));
    return crc;
  };
  const std::string data(3000, 'k');
  {
    Cord cord;
    CordTestPeer::SetTree(cord, make_crc(data));
    EXPECT_EQ(std::string(cord), data);
    EXPECT_EQ(cord.Subcord(10, 20).size(), 20u);
    cord.Append("tail");
    EXPECT_FALSE(CordTestPeer::Tree(cord)->IsCrc());
    EXPECT_EQ(std::string(cord), data + "tail");
  }
  {
    Cord cord;
    // Length 0 and no child: this cord has a tree and is still empty, a state that code testing
    // only for a null tree would miss.
    CordTestPeer::SetTree(cord, make_crc(""));
    EXPECT(cord.empty());
    EXPECT_EQ(std::string(cord), "");
    cord.Append("x");
    EXPECT(CordTestPeer::IsInline(cord));
    EXPECT_EQ(std::string(cord), "x");
  }
}

TEST_CASE("copying out to strings") {
  Cord cord("inline");
  std::string s = "old contents";
  // Replaces what s held, whereas the append further down keeps it, so the final string has 6 + 6
  // + 5000 bytes.
  CopyCordToString(cord, &s);
  EXPECT_EQ(s, "inline");
  cord.Append(std::string(5000, 'z'));
  AppendCordToString(cord, &s);
  EXPECT_EQ(s, "inline" + std::string("inline") + std::string(5000, 'z'));
}

}  // namespace
}  // namespace core
