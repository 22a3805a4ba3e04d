/*
 * Tests the cord B-tree's append, cut, append-buffer and rebuild operations, then the navigator
 * and reader that walk it. Trees are built from small flats with known letters, so a result can be
 * compared with a plain string through Contents, and the node structure is checked separately with
 * IsValid, heights and sizes. Many cases turn on ownership: a tree operation consumes the
 * reference passed to it, so a test takes an extra one when it wants to look at the original
 * afterwards. That extra owner is also what forces the code to copy instead of changing nodes in
 * place.
 */
#include "core/strings/internal/cord_rep_btree.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_btree_navigator.h"
#include "core/strings/internal/cord_rep_btree_reader.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "core/strings/internal/cord_rep_test_util.h"
#include "testing/test.h"

namespace core {
namespace cord_internal {
namespace {

// A leaf of flats named "a", "b", ... each `size` bytes long.
CordRepBtree* MakeLeaf(size_t edges, size_t size = 10, char first = 'a') {
  // Append may return a different root, so its result replaces the old pointer each time. The
  // result stays a single leaf only up to 6 edges.
  CordRepBtree* leaf = CordRepBtree::New(MakeFlat(std::string(size, first)));
  for (size_t i = 1; i < edges; ++i) {
    leaf = CordRepBtree::Append(leaf, MakeFlat(std::string(size, static_cast<char>(first + i))));
  }
  return leaf;
}

// Joins the data edges from left to right by recursion. It never reads a tree node's length, so a
// wrong length does not show here and has to be checked by other means.
std::string Contents(const CordRep* rep) {
  if (rep == nullptr) return "";
  if (!rep->IsBtree()) return std::string(EdgeData(rep));
  std::string out;
  for (const CordRep* edge : rep->btree()->Edges()) out += Contents(edge);
  return out;
}

bool IsRefcountOne(const CordRep* rep) { return rep->refcount.IsOne(); }

TEST_CASE("a seventh edge on a full leaf makes a root of height 1 over two leaves") {
  CordRepBtree* tree = MakeLeaf(6);
  EXPECT_EQ(tree->height(), 0);
  tree = CordRepBtree::Append(tree, MakeFlat("gggggggggg"));
  EXPECT_EQ(tree->height(), 1);
  EXPECT_EQ(tree->size(), 2u);
  // The full leaf is not split: it keeps its 6 edges and the seventh goes alone into a new leaf.
  EXPECT_EQ(tree->Edge(tree->back())->btree()->size(), 1u);
  EXPECT(CordRepBtree::IsValid(tree));
  EXPECT_EQ(Contents(tree), "aaaaaaaaaabbbbbbbbbbccccccccccddddddddddeeeeeeeeeeffffffffffgggggggggg");
  CordRep::Unref(tree);
}

TEST_CASE("appending to a shared tree copies only the back path") {
  CordRepBtree* tree = MakeLeaf(6);
  // 26 flats in leaves of 6 make five leaves, which still fit under one root.
  for (int i = 0; i < 20; ++i) tree = CordRepBtree::Append(tree, MakeFlat("zz"));
  REQUIRE_EQ(tree->height(), 1);
  CordRep::Ref(tree);  // a second owner
  CordRepBtree* front_leaf = tree->Edge(tree->begin())->btree();
  CordRepBtree* appended = CordRepBtree::Append(tree, MakeFlat("new"));
  EXPECT_NE(appended, tree);
  // The untouched front leaf is shared by both trees now; the original is unchanged.
  EXPECT_EQ(appended->Edge(appended->begin()), front_leaf);
  // The old root and the copied root each hold a reference on the front leaf.
  EXPECT_FALSE(IsRefcountOne(front_leaf));
  EXPECT_EQ(Contents(appended), Contents(tree) + "new");
  EXPECT(CordRepBtree::IsValid(appended));
  EXPECT(CordRepBtree::IsValid(tree));
  // Append consumed one of the two references, so this one is the last. Destroying the old root
  // gives back its hold on the front leaf, whose count returns to one.
  CordRep::Unref(tree);
  EXPECT(IsRefcountOne(front_leaf));
  CordRep::Unref(appended);
}

TEST_CASE("appending bytes behind a full last leaf leaves shared nodes on the back path alone") {
  // A tree of height 2 whose last leaf is full: 7 leaves of 6 flats, the 7th under a second node.
  // The root, or only the node above the last leaf, is shared with another owner; bytes that need
  // a new leaf must not go into the shared node.
  for (const bool share_root : {true, false}) {
    CAPTURE(share_root);
    CordRepBtree* tree = MakeLeaf(6);
    for (int i = 0; i < 36; ++i) tree = CordRepBtree::Append(tree, MakeFlat("0123456789"));
    REQUIRE_EQ(tree->height(), 2);
    CordRepBtree* back_node = tree->Edge(tree->back())->btree();
    REQUIRE_EQ(back_node->Edge(back_node->back())->btree()->size(), 6u);
    // When the root is shared, everything below it is reachable by the other owner too, even
    // though those nodes have a count of one. When only back_node is shared, the root may still
    // change in place.
    CordRepBtree* other = share_root ? tree : back_node;
    CordRep::Ref(other);
    const std::string other_contents = Contents(other);
    const size_t other_length = other->length;
    const size_t other_size = other->size();
    const std::string before = Contents(tree);

    tree = CordRepBtree::Append(tree, std::string(100, 'y'));
    EXPECT(CordRepBtree::IsValid(tree));
    EXPECT(Contents(tree) == before + std::string(100, 'y'));
    EXPECT(CordRepBtree::IsValid(other));
    EXPECT(Contents(other) == other_contents);
    // Length and edge count are compared as well as the bytes, because Contents would miss a
    // length that was raised in the shared node.
    EXPECT_EQ(other->length, other_length);
    EXPECT_EQ(other->size(), other_size);
    CordRep::Unref(other);
    CordRep::Unref(tree);
  }
}

TEST_CASE("merging leaves: 3 + 3 gives one leaf, 4 + 3 gives siblings") {
  struct Case {
    size_t left;
    size_t right;
    int height;
  };
  // 3 + 3 edges just fill one leaf of 6; 4 + 3 make 7, so the two leaves are kept side by side
  // under a new root.
  for (const Case& c : {Case{3, 3, 0}, Case{4, 3, 1}}) {
    CAPTURE(c.left);
    CordRepBtree* left = MakeLeaf(c.left, 4, 'a');
    CordRepBtree* right = MakeLeaf(c.right, 4, 'n');
    // Has to be computed before the append, which consumes both trees.
    const std::string want = Contents(left) + Contents(right);
    CordRepBtree* merged = CordRepBtree::Append(left, right);
    EXPECT_EQ(merged->height(), c.height);
    EXPECT_EQ(Contents(merged), want);
    EXPECT(CordRepBtree::IsValid(merged));
    CordRep::Unref(merged);
  }
}

TEST_CASE("a shorter tree appended to a taller one, and a taller to a shorter") {
  CordRepBtree* tall = MakeLeaf(6, 3, 'a');
  for (int i = 0; i < 40; ++i) tall = CordRepBtree::Append(tall, MakeFlat("xy"));
  // 46 flats are far more than one leaf holds, so the two trees differ in height.
  REQUIRE_GE(tall->height(), 1);
  CordRepBtree* small = MakeLeaf(2, 3, 'p');
  const std::string want1 = Contents(tall) + Contents(small);
  const std::string want2 = Contents(small) + Contents(tall);
  // Each tree goes into two appends and each append consumes a reference. The extra owners also
  // mean that the first append must not alter either tree, or the second would give wrong bytes.
  CordRep::Ref(tall);
  CordRep::Ref(small);
  CordRepBtree* back = CordRepBtree::Append(tall, small);
  CordRepBtree* front = CordRepBtree::Append(small, tall);
  EXPECT_EQ(Contents(back), want1);
  EXPECT_EQ(Contents(front), want2);
  EXPECT(CordRepBtree::IsValid(back));
  EXPECT(CordRepBtree::IsValid(front));
  CordRep::Unref(back);
  CordRep::Unref(front);
}

TEST_CASE("SubTree within one flat is a substring, of a whole flat the flat itself") {
  CordRepBtree* tree = MakeLeaf(3);
  CordRep* flat_b = tree->Edge(1);
  // Flat b covers bytes 10 to 19, so offset 12 with 5 bytes lies wholly inside it.
  CordRep* inside = tree->SubTree(12, 5);
  EXPECT(inside->IsSubstring());
  EXPECT_EQ(inside->substring()->child, flat_b);
  EXPECT_EQ(Contents(inside), "bbbbb");
  // Exactly the range of flat b, so no wrapper is needed and the flat comes back with one more
  // reference.
  CordRep* whole = tree->SubTree(10, 10);
  EXPECT_EQ(whole, flat_b);
  EXPECT_FALSE(IsRefcountOne(flat_b));
  EXPECT(tree->SubTree(3, 0) == nullptr);
  // Takes the last 5 bytes of a, all 10 of b and the first 5 of c, which needs a tree to hold the
  // three pieces.
  CordRep* spanning = tree->SubTree(5, 20);
  EXPECT(spanning->IsBtree());
  EXPECT_EQ(Contents(spanning), "aaaaabbbbbbbbbbccccc");
  // Every SubTree result carries its own reference, even when it is a flat still held by the tree.
  CordRep::Unref(inside);
  CordRep::Unref(whole);
  CordRep::Unref(spanning);
  CordRep::Unref(tree);
}

TEST_CASE("RemoveSuffix leaving less than the first edge gives that edge, resized") {
  CordRepBtree* tree = MakeLeaf(3);
  CordRep* first = tree->Edge(0);
  // 30 bytes less 26 leaves 4, which lie in the first flat, so the tree above it is dropped.
  CordRep* result = CordRepBtree::RemoveSuffix(tree, 26);
  EXPECT_EQ(result, first);  // owned all the way: cut in place
  EXPECT_EQ(Contents(result), "aaaa");
  CordRep::Unref(result);

  CordRepBtree* shared = MakeLeaf(3);
  CordRep::Ref(shared);
  // The second owner still needs all 10 bytes of the first flat, so the cut is expressed as a
  // substring over it.
  CordRep* cut = CordRepBtree::RemoveSuffix(shared, 26);
  EXPECT(cut->IsSubstring());
  EXPECT_EQ(Contents(cut), "aaaa");
  EXPECT_EQ(Contents(shared), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
  CordRep::Unref(cut);
  CordRep::Unref(shared);
}

TEST_CASE("ExtractAppendBuffer takes an owned last flat with room") {
  // 100 + 13 bytes round up to 120, giving a capacity of at least 107; with 10 in use there is
  // room for the 50 asked for below.
  CordRepFlat* flat = CordRepFlat::New(100);
  flat->length = 10;
  CordRepBtree* leaf = CordRepBtree::New(flat);
  CordRepBtree::ExtractResult result = CordRepBtree::ExtractAppendBuffer(leaf, 50);
  // The flat was the only edge, so nothing is left to form a tree.
  EXPECT(result.tree == nullptr);
  EXPECT_EQ(result.extracted, flat);
  CordRep::Unref(flat);

  // Not enough room: nothing changes.
  CordRepBtree* tree = MakeLeaf(2);
  result = CordRepBtree::ExtractAppendBuffer(tree, 1000);
  EXPECT_EQ(result.tree, tree);
  EXPECT(result.extracted == nullptr);
  CordRep::Unref(result.tree);

  // The last of two edges leaves the other as the tree.
  CordRepFlat* roomy = CordRepFlat::New(200);
  roomy->length = 5;
  tree = CordRepBtree::Append(CordRepBtree::New(MakeFlat("front")), roomy);
  result = CordRepBtree::ExtractAppendBuffer(tree, 10);
  EXPECT_EQ(result.extracted, roomy);
  EXPECT_EQ(Contents(result.tree), "front");
  // A single remaining edge is returned as itself, without a leaf around it.
  EXPECT(result.tree->IsFlat());
  CordRep::Unref(result.tree);
  CordRep::Unref(roomy);
}

TEST_CASE("GetAppendBuffer is empty unless the last flat is owned and has room") {
  auto make = [] {
    CordRepFlat* flat = CordRepFlat::New(100);
    flat->length = 10;
    return CordRepBtree::Append(MakeLeaf(2), flat);
  };
  CordRepBtree* tree = make();
  core::Span<char> span = tree->GetAppendBuffer(30);
  EXPECT_EQ(span.size(), 30u);
  // The 20 bytes of the leaf, the flat's 10 and the 30 handed out: the length counts the buffer at
  // once, before anything is written to it.
  EXPECT_EQ(tree->length, 60u);
  CordRep::Unref(tree);

  tree = make();
  CordRep* last = CordRep::Ref(tree->Edge(tree->back()));
  EXPECT(tree->GetAppendBuffer(30).empty());  // shared last flat
  CordRep::Unref(last);
  CordRep::Unref(tree);

  // 19 bytes and the 13-byte header fill the smallest allocation of 32 exactly, leaving no room.
  CordRepFlat* full = MakeFlat(std::string(19, 'f'));
  tree = CordRepBtree::Append(MakeLeaf(1), full);
  EXPECT(tree->GetAppendBuffer(1).empty());
  CordRep::Unref(tree);

  // Static data outlives the node, so the releaser has nothing to free. An external node is not a
  // flat and offers no spare room to write into.
  static const char kData[] = "external";
  auto* external = new CordRepExternalImpl<void (*)(std::string_view)>(
      static_cast<void (*)(std::string_view)>([](std::string_view) {}));
  InitializeCordRepExternal(kData, external);
  tree = CordRepBtree::Append(MakeLeaf(1), external);
  EXPECT(tree->GetAppendBuffer(1).empty());
  CordRep::Unref(tree);
}

// A tree of the given height over one-byte flats whose last edge is a flat of 10 bytes with room
// for more.
CordRepBtree* TreeWithRoomyLastFlat(int height) {
  // The first append that raises the height leaves one edge on each node of the back path, so
  // the roomy flat fits without raising it again.
  CordRepBtree* tree = MakeLeaf(1, 1);
  while (tree->height() < height) tree = CordRepBtree::Append(tree, MakeFlat("x"));
  // With nodes of 6 edges, heights 1 to 4 first appear at 7, 37, 217 and 1297 flats. For height 0
  // the loop does not run and one flat is there.
  CordRepFlat* roomy = CordRepFlat::New(100);
  // The flat's memory starts out unset, and Contents will read these 10 bytes.
  std::memset(roomy->Data(), 'r', 10);
  roomy->length = 10;
  tree = CordRepBtree::Append(tree, roomy);
  REQUIRE_EQ(tree->height(), height);
  return tree;
}

TEST_CASE("GetAppendBuffer grows every node on the back path at each height, else refuses") {
  for (int height = 0; height <= 4; ++height) {
    CAPTURE(height);
    CordRepBtree* tree = TreeWithRoomyLastFlat(height);
    const std::string before = Contents(tree);
    const size_t length = tree->length;
    core::Span<char> span = tree->GetAppendBuffer(5);
    REQUIRE_EQ(span.size(), 5u);
    // The new bytes already count towards the length, so they must be filled before Contents reads
    // them.
    std::memcpy(span.data(), "12345", 5);
    EXPECT_EQ(tree->length, length + 5);
    EXPECT(CordRepBtree::IsValid(tree));
    EXPECT_EQ(Contents(tree), before + "12345");
    // More than the room left: the rest of the flat.
    CordRepBtree* leaf = tree;
    while (leaf->height() > 0) leaf = leaf->Edge(leaf->back())->btree();
    // The room left is taken from the flat itself, because the allocator may have given more than
    // was asked for.
    CordRepFlat* last = leaf->Edge(leaf->back())->flat();
    const size_t left = last->Capacity() - last->length;
    span = tree->GetAppendBuffer(left + 100);
    EXPECT_EQ(span.size(), left);
    // The second span is left unwritten, so from here on only lengths and structure are checked,
    // not contents.
    EXPECT_EQ(tree->length, length + 5 + left);
    EXPECT(CordRepBtree::IsValid(tree));
    EXPECT(tree->GetAppendBuffer(1).empty());
    CordRep::Unref(tree);

    // A shared node anywhere below the root, or a shared flat, leaves everything as it was.
    for (int shared_height = height - 1; shared_height >= -1; --shared_height) {
      // Heights from height - 1 down to 0 pick the node at that level on the back path, and -1
      // picks the flat. In a tree of height 2, shared_height 0 stops the walk at the last leaf.
      // For height 0 only the flat is tried.
      CAPTURE(shared_height);
      tree = TreeWithRoomyLastFlat(height);
      CordRep* node = tree;
      while (node->IsBtree() && node->btree()->height() > shared_height) {
        node = node->btree()->Edge(node->btree()->back());
      }
      CordRep::Ref(node);
      const std::string contents = Contents(tree);
      // The refusal has to come before any length is changed; a node raised on the way down would
      // fail the checks that follow.
      EXPECT(tree->GetAppendBuffer(5).empty());
      EXPECT_EQ(Contents(tree), contents);
      EXPECT(CordRepBtree::IsValid(tree));
      CordRep::Unref(node);
      CordRep::Unref(tree);
    }
  }
}

TEST_CASE("Rebuild packs a tree into full nodes and keeps its bytes") {
  CordRepBtree* tree = MakeLeaf(1, 1, 'a');
  std::string want = "a";
  // Single-edge appends of trees build a sparse tree.
  for (int i = 0; i < 60; ++i) {
    CordRepBtree* piece = MakeLeaf(1, 1, static_cast<char>('a' + i % 26));
    // Read the piece first, as the append consumes it.
    want += Contents(piece);
    tree = CordRepBtree::Append(tree, piece);
  }
  // Rebuild consumes one reference. With this second owner it has to leave the old nodes intact,
  // which the last comparison checks.
  CordRep::Ref(tree);
  CordRepBtree* rebuilt = CordRepBtree::Rebuild(tree);
  EXPECT_EQ(Contents(rebuilt), want);
  EXPECT(CordRepBtree::IsValid(rebuilt));
  EXPECT_LE(rebuilt->height(), tree->height());
  // 61 edges fill ten leaves and part of an eleventh; those need two nodes, and the two nodes a
  // root.
  EXPECT_EQ(rebuilt->height(), 2);  // 61 edges need 3 levels of 6
  CordRep::Unref(rebuilt);
  EXPECT_EQ(Contents(tree), want);  // the shared original is intact
  CordRep::Unref(tree);
}

TEST_CASE("the navigator and reader walk, seek, skip and read across leaves") {
  CordRepBtree* tree = MakeLeaf(6, 5, 'a');
  for (int i = 0; i < 30; ++i) {
    tree = CordRepBtree::Append(tree, MakeFlat(std::string(5, static_cast<char>('g' + i % 20))));
  }
  // 36 flats of 5 bytes: 180 bytes in six leaves.
  const std::string all = Contents(tree);
  REQUIRE_GE(tree->height(), 1);

  CordRepBtreeNavigator nav;
  std::string walked;
  for (CordRep* edge = nav.InitFirst(tree); edge != nullptr; edge = nav.Next()) {
    walked += EdgeData(edge);
  }
  EXPECT_EQ(walked, all);

  // These cover the first byte, the last byte of an edge, the start of the next edge, the middle
  // of an edge in the second leaf, the start of the last leaf and the last byte of the tree.
  for (size_t offset : {0, 4, 5, 33, 150, 179}) {
    CAPTURE(offset);
    CordRepBtreeReader reader;
    reader.Init(tree);
    std::string_view chunk = reader.Seek(offset);
    EXPECT_EQ(chunk, std::string_view(all).substr(offset, chunk.size()));
    // At offset 33 the edge spans 30 to 34, so the chunk has 2 bytes and 145 remain behind it.
    EXPECT_EQ(reader.remaining(), all.size() - offset - chunk.size());
  }
  CordRepBtreeReader reader;
  EXPECT(reader.Init(tree).size() == 5);
  EXPECT(reader.Seek(all.size()).empty());

  // Reads of every length from a few positions.
  for (size_t start : {0, 3, 5, 61}) {
    // Steps of 7 against edges of 5 make the read stop at every offset within an edge: from 0 the
    // ends are 1, 8, 15, 22, 29.
    for (size_t n = 1; start + n <= all.size(); n += 7) {
      CAPTURE(start);
      CAPTURE(n);
      CordRepBtreeReader r;
      std::string_view chunk = r.Init(tree);
      if (start > 0) chunk = r.Seek(start);
      CordRep* read = nullptr;
      std::string_view rest = r.Read(n, chunk.size(), &read);
      REQUIRE_EQ(Contents(read), all.substr(start, n));
      REQUIRE_EQ(rest, std::string_view(all).substr(start + n, rest.size()));
      // The unread part of the current edge and the bytes behind it must add up to everything
      // after the read. For start 3 and n 8 that is 4 + 165 = 169.
      REQUIRE_EQ(r.remaining() + rest.size(), all.size() - start - n);
      CordRep::Unref(read);
    }
  }
  CordRep::Unref(tree);
}

}  // namespace
}  // namespace cord_internal
}  // namespace core
