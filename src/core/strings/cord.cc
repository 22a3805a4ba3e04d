/*
 * Builds, edits and reads byte strings held either inline or as a tree of reference-counted nodes,
 * and allocates the buffers that appends fill. Edits follow one pattern: drop an empty root,
 * handle the inline case, open a sampling scope, strip the checksum node, build the new root, then
 * store it in data_ through SetTree or SetTreeOrEmpty. Between stripping and storing, data_ may
 * name a released node, so nothing may read the cord then. Functions that build a tree take over
 * the references handed to them, while views and chunk iterators borrow from the cord and hold no
 * reference.
 */
#include "core/strings/cord.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/base/internal/raw_logging.h"
#include "core/strings/internal/cord_rep_flat.h"
#include "core/strings/internal/resize_uninitialized.h"
#include "core/strings/str_cat.h"

namespace core {

using cord_internal::CordRep;
using cord_internal::CordRepBtree;
using cord_internal::CordRepExternal;
using cord_internal::CordRepExternalImpl;
using cord_internal::CordRepFlat;
using cord_internal::CordRepSubstring;
using cord_internal::CordzInfo;
using cord_internal::CordzUpdateScope;
using cord_internal::CordzUpdateTracker;
using cord_internal::kMaxFlatLength;

namespace {

// Sources up to this size are copied rather than shared.
constexpr size_t kMaxBytesToCopy = 511;
// Appending bytes to a tree reserves a tenth of its length for later appends.
constexpr size_t kGrowthDivisor = 10;
// A power-of-two allocation may exceed the capacity asked for by the flat overhead plus this.
constexpr size_t kCustomLimitSlop = 128;
constexpr char kCordFile[] = "core/strings/cord";
// Reported as the record's line in place of __LINE__, so moving the calls does not change the
// message.
constexpr int kRemovePrefixCheckLine = 733;
constexpr int kRemoveSuffixCheckLine = 764;

// Releases the moved-in string with the node.
struct StringReleaser {
  std::string data;
  // The body is empty because the bytes belong to data, whose destructor frees them.
  void operator()(std::string_view) const {}
};

// Frees the buffer a flattened cord was copied into.
struct FlattenReleaser {
  // The sized delete needs the byte count given to operator new, so the external node must be set
  // up with a view of the whole allocation, as FlattenSlowPath does.
  void operator()(std::string_view data) const {
    ::operator delete(const_cast<char*>(data.data()), data.size());
  }
};

// A tree holding a copy of data: one flat up to 4083 bytes, else a B-tree of full flats.
CordRep* NewTree(const char* data, size_t length) {
  // Callers that install the result in a cord pass more than 15 bytes, so they never store a null
  // root.
  if (length == 0) return nullptr;
  const size_t first = std::min(length, kMaxFlatLength);
  CordRepFlat* flat = CordRepFlat::New(first);
  flat->length = first;
  memcpy(flat->Data(), data, first);
  if (first == length) return flat;
  // For 10000 bytes the first flat takes 4083 and the other 5917 are handed to Append, which
  // splits them further.
  return CordRepBtree::Append(CordRepBtree::Create(flat),
                              std::string_view(data + first, length - first));
}

// A checksum root replaced by its child (adopting the caller's reference).
CordRep* RemoveCrcNode(CordRep* rep) {
  if (!rep->IsCrc()) return rep;
  CordRep* child = rep->crc()->child;
  // A sole owner frees just the node, and the node's reference on the child passes to the caller.
  if (rep->refcount.IsOne()) {
    delete rep->crc();
  } else {
    // Other cords still use this node, so the child gets its own reference first. Dropping rep
    // first could release the child if the other owners let go meanwhile.
    CordRep::Ref(child);
    CordRep::Unref(rep);
  }
  return child;
}

// Borrows the child for reading and changes no counts, unlike RemoveCrcNode, which is for roots
// about to be replaced.
CordRep* SkipCrcNode(CordRep* rep) { return rep->IsCrc() ? rep->crc()->child : rep; }

// Takes over the caller's reference: a root that is not a B-tree becomes the first edge of a new
// one.
CordRepBtree* ForceBtree(CordRep* rep) {
  return rep->IsBtree() ? rep->btree() : CordRepBtree::Create(rep);
}

// Both callers check before they change anything, so the message shows the untouched size.
[[noreturn]] void DieBecauseTooLong(int line, const char* what, size_t n, size_t size) {
  ::core::raw_log_internal::internal_log_function(
      LogSeverity::kFatal, kCordFile, line,
      StrCat("Check n <= size() failed: ", what, uint64_t{n}, " exceeds Cord's size ",
             uint64_t{size}));
  abort();  // a fatal record does not return
}

// n & (n - 1) clears the lowest set bit, so just a power of two leaves 0: 4096 & 4095 is 0, while
// 6000 & 5999 is not. Zero is ruled out apart.
bool IsPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }
// Gives the power strictly above n: 5000 has 51 leading zeros, so 1 << 13 = 8192, and 4096 also
// gives 8192. n must not be 0, for which the builtin is undefined.
size_t NextPowerOfTwo(size_t n) { return size_t{1} << (64 - __builtin_clzll(n)); }

}  // namespace

// ---- CordBuffer ----

CordBuffer CordBuffer::CreateWithDefaultLimit(size_t capacity) {
  // Small requests use the room inside the buffer object and allocate nothing.
  if (capacity <= Rep::kInlineCapacity) return CordBuffer();
  // The cap means the buffer can have less room than asked for, so callers must go by its real
  // capacity.
  CordRepFlat* rep = CordRepFlat::New(std::min(capacity, kDefaultLimit));
  rep->length = 0;
  return CordBuffer(rep);
}

// Chooses a total allocation size, flat overhead included, and passes the remainder on as the
// capacity. The result may hold less than asked, so a caller with more data has to go on with
// further buffers.
CordBuffer CordBuffer::CreateWithCustomLimit(size_t block_size, size_t capacity) {
  using cord_internal::kFlatOverhead;
  block_size = std::min(block_size, kCustomLimit);
  capacity = std::min(capacity, kCustomLimit);
  size_t allocation;
  // The request would fill the block or overrun it, so the whole block is used.
  if (capacity + kFlatOverhead >= block_size) {
    allocation = block_size;
  } else if (capacity <= kDefaultLimit) {
    allocation = capacity + kFlatOverhead;
  } else if (IsPowerOfTwo(capacity)) {
    // The power of two becomes the allocation itself, which leaves the usable room short of the
    // request by the overhead.
    allocation = capacity;
  } else {
    const size_t up = NextPowerOfTwo(capacity);
    const size_t excess = up - capacity;
    // Rounds up when little is wasted, else down. For capacity 20000, up is 32768 and excess
    // 12768; that is far beyond overhead plus 128, so 16384 is allocated. For 32700 the excess is
    // 68, and 32768 is taken if the overhead fits in those 68 bytes.
    allocation = excess >= kFlatOverhead && excess <= kFlatOverhead + kCustomLimitSlop ? up : up / 2;
  }
  CordRepFlat* rep = CordRepFlat::NewLarge(allocation - kFlatOverhead);
  rep->length = 0;
  return CordBuffer(rep);
}

// ---- InlineRep ----

void Cord::InlineRep::EmplaceTree(CordRep* rep, MethodIdentifier method) {
  data_.make_tree(rep);
  if (cord_internal::cordz_should_profile()) CordzInfo::TrackCord(data_, method);
}

void Cord::InlineRep::EmplaceTree(CordRep* rep, const cord_internal::InlineData& parent,
                                  MethodIdentifier method) {
  data_.make_tree(rep);
  CordzInfo::MaybeTrackCord(data_, parent, method);
}

void Cord::InlineRep::SetTree(CordRep* rep, const CordzUpdateScope& scope) {
  data_.set_tree(rep);
  // The scope is told the new root so that a sampled cord's record follows the tree. Callers open
  // the scope before they release or edit the old root.
  scope.SetCordRep(rep);
}

void Cord::InlineRep::SetTreeOrEmpty(CordRep* rep, const CordzUpdateScope& scope) {
  if (rep == nullptr) {
    // This wipes data_, so from here the scope, built earlier from cordz_info(), is what still
    // reaches the sampling record.
    ResetToEmpty();
  } else {
    data_.set_tree(rep);
  }
  scope.SetCordRep(rep);
}

void Cord::InlineRep::CommitTree(const CordRep* old_rep, CordRep* rep,
                                 const CordzUpdateScope& scope, MethodIdentifier method) {
  if (old_rep != nullptr) {
    SetTree(rep, scope);
  } else {
    EmplaceTree(rep, method);
  }
}

// Leaves the old pointer in data_, so the caller must overwrite it at once, as move assignment
// does.
void Cord::InlineRep::UnrefTree() {
  if (is_tree()) {
    MaybeUntrack();
    CordRep::Unref(as_tree());
  }
}

void Cord::InlineRep::RemoveEmptyCrcNode() {
  CordRep* rep = as_tree();
  // The sampling record is found through data_, so it has to be dropped before data_ is cleared.
  MaybeUntrack();
  ResetToEmpty();
  CordRep::Unref(rep);
}

namespace {

// memcpy for the pieces that appends of small pieces copy, without a library call for the
// short ones.
inline void CordCopyAppendedBytes(char* dst, const char* src, size_t n) {
  if (n > 16) {
    memcpy(dst, src, n);
  } else if (n >= 8) {
    // Two loads that may overlap cover 8 to 16 bytes without a loop: for n = 11, head holds bytes
    // 0 to 7 and tail bytes 3 to 10. The next case does the same with 4-byte words.
    uint64_t head, tail;
    memcpy(&head, src, 8);
    memcpy(&tail, src + n - 8, 8);
    memcpy(dst, &head, 8);
    memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, src, 4);
    memcpy(&tail, src + n - 4, 4);
    memcpy(dst, &head, 4);
    memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    // Three stores cover 1 to 3 bytes: n = 1 writes index 0 three times, n = 2 writes 0, 1, 1, and
    // n = 3 writes 0, 1, 2.
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

}  // namespace

void Cord::InlineRep::AppendArray(std::string_view src, MethodIdentifier method) {
  MaybeRemoveEmptyCrcNode();
  if (src.empty()) return;

  if (!is_tree()) {
    const size_t inline_length = inline_size();
    // Subtracting from the limit cannot wrap, as inline_length is at most 15. With 10 bytes held,
    // 5 more stay inline and 6 move to a flat.
    if (src.size() <= kMaxInline - inline_length) {
      memcpy(data() + inline_length, src.data(), src.size());
      set_inline_size(inline_length + src.size());
      return;
    }
    CordRepFlat* flat = CordRepFlat::New(inline_length + src.size());
    // The flat's real capacity decides how much goes in, because New may not give room for the
    // whole request.
    const size_t appended = std::min(src.size(), flat->Capacity() - inline_length);
    // Both copies come before EmplaceTree overwrites the inline bytes, because in a self-append
    // src is a view of those same bytes.
    memcpy(flat->Data(), data(), inline_length);
    memcpy(flat->Data() + inline_length, src.data(), appended);
    flat->length = inline_length + appended;
    src.remove_prefix(appended);
    if (src.empty()) {
      EmplaceTree(flat, method);
      return;
    }
    CordRepBtree* tree = CordRepBtree::Create(flat);
    // Tops the request up to a tenth of the tree's length. The same rule below gives a 50000-byte
    // tree with 200 bytes left to add an extra of max(5000, 200) - 200 = 4800; once src reaches a
    // tenth, extra is 0.
    const size_t extra = std::max(tree->length / kGrowthDivisor, src.size()) - src.size();
    EmplaceTree(CordRepBtree::Append(tree, src, extra), method);
    return;
  }

  CordzUpdateScope scope(cordz_info(), method);
  // A checksum describes the old bytes, so its node comes off before the value changes.
  CordRep* root = RemoveCrcNode(as_tree());
  // Fill the free room of an owned last flat first.
  if (root->IsBtree() && root->refcount.IsOne()) {
    // The span may be shorter than src and already counts in the tree's length, so it is filled in
    // full right away and no length update follows.
    core::Span<char> span = root->btree()->GetAppendBuffer(src.size());
    if (!span.empty()) {
      CordCopyAppendedBytes(span.data(), src.data(), span.size());
      src.remove_prefix(span.size());
    }
  } else if (root->IsFlat() && root->refcount.IsOne()) {
    CordRepFlat* flat = root->flat();
    // Writing past length is allowed just for a sole owner, as sharers see the same buffer. In a
    // self-append the source ends where the target begins, so memcpy never sees an overlap.
    const size_t n = std::min(flat->Capacity() - flat->length, src.size());
    memcpy(flat->Data() + flat->length, src.data(), n);
    flat->length += n;
    src.remove_prefix(n);
  }
  if (!src.empty()) {
    CordRepBtree* tree = ForceBtree(root);
    const size_t extra = std::max(tree->length / kGrowthDivisor, src.size()) - src.size();
    root = CordRepBtree::Append(tree, src, extra);
  }
  // Needed even if the bytes fitted into existing room, since stripping a checksum node may have
  // changed the root.
  SetTree(root, scope);
}

// Takes over the caller's reference on tree. Its root should carry no checksum node; AppendImpl
// strips one before calling.
void Cord::InlineRep::AppendTree(CordRep* tree, MethodIdentifier method) {
  MaybeRemoveEmptyCrcNode();
  if (is_tree()) {
    AppendTreeToTree(tree, method);
  } else {
    AppendTreeToInlined(tree, method);
  }
}

void Cord::InlineRep::AppendTreeToInlined(CordRep* tree, MethodIdentifier method) {
  const size_t length = inline_size();
  // Inline bytes move into a flat of their own so that they stay in front of the new tree. With
  // none, the tree becomes the root as it is.
  if (length != 0) {
    CordRepFlat* flat = CordRepFlat::New(length);
    flat->length = length;
    memcpy(flat->Data(), data(), length);
    tree = CordRepBtree::Append(CordRepBtree::Create(flat), tree);
  }
  EmplaceTree(tree, method);
}

void Cord::InlineRep::AppendTreeToTree(CordRep* tree, MethodIdentifier method) {
  CordzUpdateScope scope(cordz_info(), method);
  CordRep* root = RemoveCrcNode(as_tree());
  root = CordRepBtree::Append(ForceBtree(root), tree);
  SetTree(root, scope);
}

void Cord::InlineRep::AssignSlow(const InlineRep& src) {
  if (is_tree()) {
    // The old root is kept until the new value is stored, because both cords may share nodes.
    CordRep* old = as_tree();
    if (src.is_tree()) {
      data_.set_tree(CordRep::Ref(src.as_tree()));
      CordzInfo::MaybeTrackCord(data_, src.data_, CordzUpdateTracker::kAssignCord);
    } else {
      MaybeUntrack();
      data_ = src.data_;
    }
    CordRep::Unref(old);
    return;
  }
  // Here src must hold a tree: operator= calls this just when one side has one, and this side does
  // not.
  EmplaceTree(CordRep::Ref(src.as_tree()), src.data_, CordzUpdateTracker::kAssignCord);
}

void Cord::InlineRep::CopyTo(std::string* dst) const {
  // Copying all 15 inline bytes at once is faster than an exact copy.
  strings_internal::STLStringResizeUninitialized(dst, kMaxInline);
  memcpy(&(*dst)[0], data(), kMaxInline);
  // Cuts off the bytes copied beyond the real length: a 3-byte value is resized to 15, then
  // trimmed to 3.
  dst->erase(inline_size());
}

void Cord::InlineRep::CopyToArray(char* dst) const { memcpy(dst, data(), inline_size()); }

// ---- Cord ----

Cord::Cord(std::string_view src, MethodIdentifier method) {
  if (src.size() <= InlineRep::kMaxInline) {
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!src.empty()) memcpy(contents_.data(), src.data(), src.size());
    contents_.set_inline_size(src.size());
  } else {
    contents_.EmplaceTree(NewTree(src.data(), src.size()), method);
  }
}

Cord::Cord(const Cord& src) {
  if (CordRep* tree = src.contents_.tree()) {
    contents_.EmplaceTree(CordRep::Ref(tree), src.contents_.data_,
                          CordzUpdateTracker::kConstructorCord);
  } else {
    contents_.data_ = src.contents_.data_;
  }
}

Cord& Cord::operator=(const Cord& x) {
  if (&x == this) return *this;
  if (contents_.is_tree() || x.contents_.is_tree()) {
    contents_.AssignSlow(x.contents_);
  } else {
    contents_.data_ = x.contents_.data_;
  }
  return *this;
}

Cord& Cord::operator=(Cord&& x) noexcept {
  // Without the self test, moving a cord onto itself would release its tree and leave it empty.
  if (&x != this) contents_ = std::move(x.contents_);
  return *this;
}

// Leaves data_ as it is, because the destructor calls this and the object ends there.
void Cord::DestroyCordSlow() {
  contents_.MaybeUntrack();
  CordRep::Unref(contents_.as_tree());
}

void Cord::Clear() {
  CordRep* tree = contents_.tree();
  if (tree != nullptr) contents_.MaybeUntrack();
  contents_.ResetToEmpty();
  if (tree != nullptr) CordRep::Unref(tree);
}

Cord& Cord::operator=(std::string_view src) {
  constexpr auto method = CordzUpdateTracker::kAssignString;
  const char* data = src.data();
  const size_t length = src.size();
  CordRep* tree = contents_.tree();
  if (length <= InlineRep::kMaxInline) {
    if (tree != nullptr) contents_.MaybeUntrack();
    // The value is built aside and the tree released last, because src may point into this cord's
    // inline bytes or its tree.
    cord_internal::InlineData value;
    if (length != 0) memcpy(value.as_chars(), data, length);  // data may be null then
    value.set_inline_size(length);
    contents_.data_ = value;
    if (tree != nullptr) CordRep::Unref(tree);
    return *this;
  }
  if (tree != nullptr) {
    CordzUpdateScope scope(contents_.cordz_info(), method);
    // Reusing the flat needs a sole owner and enough room: an owned flat with capacity 2000 takes
    // 1200 new bytes without allocating. The root stays the same, so no SetTree is needed.
    if (tree->IsFlat() && tree->refcount.IsOne() && tree->flat()->Capacity() >= length) {
      // The source may lie inside this flat.
      memmove(tree->flat()->Data(), data, length);
      tree->length = length;
      return *this;
    }
    // NewTree copies the source before the old tree is released, since src may be a view into it.
    contents_.SetTree(NewTree(data, length), scope);
    CordRep::Unref(tree);
  } else {
    contents_.EmplaceTree(NewTree(data, length), method);
  }
  return *this;
}

// The root of a tree cord: taken over from a moved source (which stops being sampled and becomes
// empty), else a new reference.
template <bool kMoved, typename C>
CordRep* Cord::TakeTree(C& src) {
  if constexpr (kMoved) {
    CordRep* rep = src.contents_.as_tree();
    src.contents_.MaybeUntrack();
    // Clearing the source keeps its destructor from dropping the reference that now belongs to the
    // caller.
    src.contents_.ResetToEmpty();
    return rep;
  } else {
    return CordRep::Ref(src.contents_.as_tree());
  }
}

template <typename C>
void Cord::AppendImpl(C&& src) {
  // For an lvalue C deduces to const Cord&, so this is true just for moves.
  constexpr bool kMoved = std::is_same_v<C, Cord>;  // an rvalue source
  constexpr auto method = CordzUpdateTracker::kAppendCord;
  contents_.MaybeRemoveEmptyCrcNode();
  if (src.empty()) return;

  if (empty()) {
    if (src.contents_.is_tree()) {
      // The target is inline here, since any zero-length root was removed above, so this is its
      // first tree and EmplaceTree applies.
      contents_.EmplaceTree(RemoveCrcNode(TakeTree<kMoved>(src)), method);
    } else {
      contents_.data_ = src.contents_.data_;
    }
    return;
  }

  const size_t src_size = src.contents_.size();
  // Copying up to 511 bytes avoids keeping a whole tree alive for a short piece. A source copied
  // here keeps its value even if it was moved in.
  if (src_size <= kMaxBytesToCopy) {
    CordRep* src_tree = src.contents_.tree();
    if (src_tree == nullptr) {
      contents_.AppendArray(std::string_view(src.contents_.data(), src_size), method);
      return;
    }
    if (src_tree->IsFlat()) {
      contents_.AppendArray(std::string_view(src_tree->flat()->Data(), src_size), method);
      return;
    }
    // The loop below would walk the tree it is changing. The temporary holds a second reference,
    // so appends leave the shared nodes alone and the walk stays valid.
    if (&src == this) {
      Append(Cord(src));
      return;
    }
    for (std::string_view chunk : src.Chunks()) {
      contents_.AppendArray(chunk, CordzUpdateTracker::kAppendString);
    }
    return;
  }

  // TakeTree yields a reference of our own, so stripping the checksum node cannot free the one a
  // copied source still uses.
  contents_.AppendTree(RemoveCrcNode(TakeTree<kMoved>(src)), method);
}

void Cord::Append(const Cord& src) { AppendImpl(src); }
void Cord::Append(Cord&& src) { AppendImpl(std::move(src)); }

void Cord::AppendString(std::string&& src) {
  constexpr auto method = CordzUpdateTracker::kAppendString;
  if (src.size() <= kMaxBytesToCopy) {
    Append(std::string_view(src));
    return;
  }
  // A string is taken over just if at least half full, so short text does not pin a large buffer:
  // 600 bytes in a capacity of 1000 are taken, in 1300 they are copied.
  if (cord_internal::cord_steals_from_rvalue_strings.load(std::memory_order_relaxed) &&
      src.size() >= src.capacity() / 2) {
    auto* rep = new CordRepExternalImpl<StringReleaser>(StringReleaser{std::move(src)});
    // The view is taken from the string in its final place inside the node, not from src, which
    // has been moved from.
    cord_internal::InitializeCordRepExternal(rep->releaser.data, rep);
    // A moved-from string has an unspecified value; this makes it empty for certain.
    src.clear();
    contents_.AppendTree(rep, method);
    return;
  }
  contents_.AppendTree(NewTree(src.data(), src.size()), method);
}

// Adds no growth reserve, unlike AppendArray. src must fit in a single flat, as its whole size is
// copied there.
void Cord::AppendPrecise(std::string_view src, MethodIdentifier method) {
  if (!contents_.is_tree() && InlineRep::kMaxInline - contents_.inline_size() >= src.size()) {
    const size_t inline_length = contents_.inline_size();
    memcpy(contents_.data() + inline_length, src.data(), src.size());
    contents_.set_inline_size(inline_length + src.size());
    return;
  }
  CordRepFlat* flat = CordRepFlat::New(src.size());
  flat->length = src.size();
  memcpy(flat->Data(), src.data(), src.size());
  contents_.AppendTree(flat, method);
}

void Cord::Append(CordBuffer buffer) {
  if (buffer.length() == 0) return;
  std::string_view short_value;
  // Either the flat's ownership passes to the cord, or short_value views bytes inside buffer,
  // which lives until this call ends.
  if (CordRepFlat* rep = buffer.ConsumeValue(short_value)) {
    contents_.AppendTree(rep, CordzUpdateTracker::kAppendCordBuffer);
  } else {
    AppendPrecise(short_value, CordzUpdateTracker::kAppendCordBuffer);
  }
}

void Cord::Prepend(const Cord& src) {
  // Copying src first also makes prepending a cord to itself work, because *this is moved from
  // only afterwards.
  Cord result(src);
  result.Append(std::move(*this));
  *this = std::move(result);
}

void Cord::Prepend(std::string_view src) {
  Cord result(src, CordzUpdateTracker::kPrependString);
  result.Append(std::move(*this));
  *this = std::move(result);
}

CordBuffer Cord::GetAppendBufferSlowPath(size_t block_size, size_t capacity,
                                         size_t min_capacity) {
  constexpr auto method = CordzUpdateTracker::kGetAppendBuffer;
  // A block_size of 0 stands for the default limit.
  auto new_buffer = [&](size_t size) {
    return block_size != 0 ? CordBuffer::CreateWithCustomLimit(block_size, size)
                           : CordBuffer::CreateWithDefaultLimit(size);
  };
  if (CordRep* tree = contents_.tree()) {
    CordzUpdateScope scope(contents_.cordz_info(), method);
    if (tree->IsBtree()) {
      CordRepBtree::ExtractResult result =
          CordRepBtree::ExtractAppendBuffer(tree->btree(), min_capacity);
      if (result.extracted != nullptr) {
        // The flat leaves the cord with its bytes still in it, so the cord shrinks until the
        // buffer is appended again. If that flat was the whole tree, the new root is null and the
        // cord becomes empty.
        contents_.SetTreeOrEmpty(result.tree, scope);
        return CordBuffer(result.extracted->flat());
      }
    } else if (tree->IsFlat() && tree->refcount.IsOne() &&
               tree->flat()->Capacity() - tree->length >= min_capacity) {
      // The cord's reference passes to the buffer, so there is no Unref. A flat with 100 of 500
      // bytes used gives a buffer that starts at length 100.
      contents_.SetTreeOrEmpty(nullptr, scope);
      return CordBuffer(tree->flat());
    }
    // The cord keeps its bytes here, and the buffer starts empty. Checksum, substring and external
    // roots end up here too.
    return new_buffer(capacity);
  }

  const size_t size = contents_.inline_size();
  // Room is needed for the inline bytes as well, and the sum stops at the maximum: a plain sum of
  // the largest size_t and 5 would wrap to 4.
  const size_t total =
      capacity > std::numeric_limits<size_t>::max() - size ? std::numeric_limits<size_t>::max()
                                                           : capacity + size;
  CordBuffer buffer = new_buffer(total);
  memcpy(buffer.data(), contents_.data(), size);
  buffer.SetLength(size);
  contents_.ResetToEmpty();
  return buffer;
}

void Cord::RemovePrefix(size_t n) {
  if (n > size()) DieBecauseTooLong(kRemovePrefixCheckLine, "Requested prefix size ", n, size());
  contents_.MaybeRemoveEmptyCrcNode();
  CordRep* tree = contents_.tree();
  if (tree == nullptr) {
    const size_t remaining = contents_.inline_size() - n;
    // The ranges may overlap: removing 3 of 10 bytes moves 7 down by 3, and the last 3 are then
    // zeroed.
    memmove(contents_.data(), contents_.data() + n, remaining);
    memset(contents_.data() + remaining, 0, n);
    contents_.set_inline_size(remaining);
    return;
  }
  CordzUpdateScope scope(contents_.cordz_info(), CordzUpdateTracker::kRemovePrefix);
  tree = RemoveCrcNode(tree);
  if (n >= tree->length) {
    CordRep::Unref(tree);
    tree = nullptr;
  } else if (tree->IsBtree()) {
    CordRep* old = tree;
    tree = tree->btree()->SubTree(n, tree->length - n);
    // SubTree takes its own references on what it keeps, so the old root is released only once the
    // result exists.
    CordRep::Unref(old);
  } else if (tree->IsSubstring() && tree->refcount.IsOne()) {
    // An owned substring is narrowed in place: start 10 and length 100 become 40 and 70 for n =
    // 30.
    tree->substring()->start += n;
    tree->length -= n;
  } else {
    // A flat has no start offset, so even an owned one gets a substring node in front.
    CordRep* rep = CordRepSubstring::Substring(tree, n, tree->length - n);
    CordRep::Unref(tree);
    tree = rep;
  }
  contents_.SetTreeOrEmpty(tree, scope);
}

void Cord::RemoveSuffix(size_t n) {
  if (n > size()) DieBecauseTooLong(kRemoveSuffixCheckLine, "Requested suffix size ", n, size());
  contents_.MaybeRemoveEmptyCrcNode();
  CordRep* tree = contents_.tree();
  if (tree == nullptr) {
    const size_t remaining = contents_.inline_size() - n;
    memset(contents_.data() + remaining, 0, n);
    contents_.set_inline_size(remaining);
    return;
  }
  CordzUpdateScope scope(contents_.cordz_info(), CordzUpdateTracker::kRemoveSuffix);
  tree = RemoveCrcNode(tree);
  if (n >= tree->length) {
    CordRep::Unref(tree);
    tree = nullptr;
  } else if (tree->IsBtree()) {
    // This call takes over the reference on the tree, so no Unref follows, unlike the SubTree path
    // in RemovePrefix.
    tree = CordRepBtree::RemoveSuffix(tree->btree(), n);
  } else if (!tree->IsExternal() && tree->refcount.IsOne()) {
    // An owned flat or substring just gets shorter. An external node is wrapped below instead and
    // keeps its own length.
    tree->length -= n;
  } else {
    CordRep* rep = CordRepSubstring::Substring(tree, 0, tree->length - n);
    CordRep::Unref(tree);
    tree = rep;
  }
  contents_.SetTreeOrEmpty(tree, scope);
}

Cord Cord::Subcord(size_t pos, size_t new_size) const {
  Cord sub_cord;
  const size_t length = size();
  if (pos > length) pos = length;
  // Comparing with length - pos avoids the overflow that pos + new_size could have. In a 10-byte
  // cord, pos 8 and size 5 give 2 bytes.
  if (new_size > length - pos) new_size = length - pos;
  if (new_size == 0) return sub_cord;

  CordRep* tree = contents_.tree();
  if (tree == nullptr) {
    memcpy(sub_cord.contents_.data(), contents_.data() + pos, new_size);
    sub_cord.contents_.set_inline_size(new_size);
    return sub_cord;
  }

  // Results this short are copied inline, so they hold no reference on the tree.
  if (new_size <= InlineRep::kMaxInline) {
    char* dest = sub_cord.contents_.data();
    ChunkIterator it = chunk_begin();
    it.AdvanceBytes(pos);
    size_t remaining = new_size;
    // The strict test leaves the last piece to the memcpy below: for 10 bytes over chunks of 4 and
    // 9, the loop copies 4 and the final copy takes 6.
    while (remaining > it->size()) {
      memcpy(dest, it->data(), it->size());
      remaining -= it->size();
      dest += it->size();
      ++it;
    }
    memcpy(dest, it->data(), remaining);
    sub_cord.contents_.set_inline_size(new_size);
    return sub_cord;
  }

  // The checksum covers the whole value and not a part, so the result is cut from the child.
  tree = SkipCrcNode(tree);
  if (tree->IsBtree()) {
    tree = tree->btree()->SubTree(pos, new_size);
  } else {
    tree = CordRepSubstring::Substring(tree, pos, new_size);
  }
  sub_cord.contents_.EmplaceTree(tree, contents_.data_, CordzUpdateTracker::kSubCord);
  return sub_cord;
}

bool Cord::GetFlatAux(CordRep* rep, std::string_view* fragment) {
  // Answered before the checksum node's child is touched; the ChunkIterator constructors keep the
  // same order.
  if (rep->length == 0) {
    *fragment = std::string_view();
    return true;
  }
  rep = SkipCrcNode(rep);
  if (rep->IsFlat()) {
    *fragment = std::string_view(rep->flat()->Data(), rep->length);
    return true;
  }
  if (rep->IsExternal()) {
    *fragment = std::string_view(rep->external()->base, rep->length);
    return true;
  }
  if (rep->IsBtree()) return rep->btree()->IsFlat(fragment);
  if (rep->IsSubstring()) {
    CordRep* child = rep->substring()->child;
    // The view starts at the offset within the child: start 100 and length 40 select bytes 100 to
    // 139.
    const size_t start = rep->substring()->start;
    if (child->IsFlat()) {
      *fragment = std::string_view(child->flat()->Data() + start, rep->length);
      return true;
    }
    if (child->IsExternal()) {
      *fragment = std::string_view(child->external()->base + start, rep->length);
      return true;
    }
    if (child->IsBtree()) return child->btree()->IsFlat(start, rep->length, fragment);
  }
  return false;
}

bool Cord::TryFlat(std::string_view* out) const {
  if (CordRep* tree = contents_.tree()) return GetFlatAux(tree, out);
  *out = std::string_view(contents_.data(), contents_.inline_size());
  return true;
}

std::string_view Cord::Flatten() {
  if (CordRep* tree = contents_.tree()) {
    std::string_view fragment;
    // The view borrows from the tree, so it holds only until the cord changes or goes away.
    if (GetFlatAux(tree, &fragment)) return fragment;
    return FlattenSlowPath();
  }
  // This points into the Cord object itself, so moving the cord also ends its use.
  return std::string_view(contents_.data(), contents_.inline_size());
}

std::string_view Cord::FlattenSlowPath() {
  const size_t total = size();
  CordRep* new_rep;
  char* new_buffer;
  // One flat is enough up to this size; a longer value gets a heap buffer owned by an external
  // node.
  if (total <= kMaxFlatLength) {
    CordRepFlat* flat = CordRepFlat::New(total);
    flat->length = total;
    new_buffer = flat->Data();
    CopyToArraySlowPath(new_buffer);
    new_rep = flat;
  } else {
    new_buffer = static_cast<char*>(::operator new(total));
    CopyToArraySlowPath(new_buffer);
    auto* external = new CordRepExternalImpl<FlattenReleaser>(FlattenReleaser{});
    cord_internal::InitializeCordRepExternal(std::string_view(new_buffer, total), external);
    new_rep = external;
  }
  CordzUpdateScope scope(contents_.cordz_info(), CordzUpdateTracker::kFlatten);
  // The bytes were copied out above, so the old tree can go now; cords that share it keep their
  // own references.
  CordRep::Unref(contents_.as_tree());
  contents_.SetTree(new_rep, scope);
  return std::string_view(new_buffer, total);
}

// The cord must hold a tree, and dst needs room for size() bytes.
void Cord::CopyToArraySlowPath(char* dst) const {
  std::string_view fragment;
  if (GetFlatAux(contents_.as_tree(), &fragment)) {
    if (!fragment.empty()) memcpy(dst, fragment.data(), fragment.size());  // an empty root
    return;
  }
  for (std::string_view chunk : Chunks()) {
    memcpy(dst, chunk.data(), chunk.size());
    dst += chunk.size();
  }
}

Cord::operator std::string() const {
  std::string s;
  CopyCordToString(*this, &s);
  return s;
}

void CopyCordToString(const Cord& src, std::string* dst) {
  if (!src.contents_.is_tree()) {
    src.contents_.CopyTo(dst);
    return;
  }
  // The new bytes are left unset because the copy overwrites them all.
  strings_internal::STLStringResizeUninitialized(dst, src.size());
  src.CopyToArraySlowPath(&(*dst)[0]);
}

void AppendCordToString(const Cord& src, std::string* dst) {
  const size_t cur = dst->size();
  strings_internal::STLStringResizeUninitializedAmortized(dst, cur + src.size());
  // Taken after the resize, which may move the buffer. For "abc" plus 5 bytes, writing starts at
  // index 3 of 8.
  char* append_ptr = &(*dst)[cur];
  if (src.contents_.is_tree()) {
    src.CopyToArraySlowPath(append_ptr);
  } else {
    src.contents_.CopyToArray(append_ptr);
  }
}

// ---- ChunkIterator ----

Cord::ChunkIterator::ChunkIterator(const Cord* cord) {
  if (CordRep* tree = cord->contents_.tree()) {
    bytes_remaining_ = tree->length;
    if (bytes_remaining_ != 0) InitTree(tree);
  } else {
    bytes_remaining_ = cord->contents_.inline_size();
    current_chunk_ = std::string_view(cord->contents_.data(), bytes_remaining_);
  }
}

Cord::ChunkIterator::ChunkIterator(CordRep* tree) {
  bytes_remaining_ = tree->length;
  if (bytes_remaining_ != 0) InitTree(tree);
}

void Cord::ChunkIterator::InitTree(CordRep* tree) {
  tree = SkipCrcNode(tree);
  if (tree->IsBtree()) {
    current_chunk_ = btree_reader_.Init(tree->btree());
  } else {
    // Set just for a tree that is a single leaf; btree_reader_ then has no tree, which is how the
    // advance and read methods tell the two cases apart.
    current_leaf_ = tree;
    current_chunk_ = cord_internal::EdgeData(tree);
  }
}

Cord::ChunkIterator& Cord::ChunkIterator::AdvanceBtree() {
  current_chunk_ = btree_reader_.Next();
  return *this;
}

Cord::ChunkIterator& Cord::ChunkIterator::operator++() {
  // bytes_remaining_ counts from the start of current_chunk_, so the two must shrink together. At
  // 0 the iterator equals chunk_end().
  bytes_remaining_ -= current_chunk_.size();
  if (bytes_remaining_ == 0) {
    current_chunk_ = std::string_view();
    return *this;
  }
  // Bytes can remain only in a B-tree, as inline data and a single leaf are one chunk.
  return AdvanceBtree();
}

void Cord::ChunkIterator::AdvanceBytes(size_t n) {
  if (n < current_chunk_.size()) {
    current_chunk_.remove_prefix(n);
    bytes_remaining_ -= n;
    return;
  }
  if (n == 0) return;
  if (btree_reader_.btree()) {
    AdvanceBytesBtree(n);
  } else {
    // There is just one chunk here and n covers it, so this is the end.
    bytes_remaining_ = 0;
    current_chunk_ = std::string_view();
  }
}

void Cord::ChunkIterator::AdvanceBytesBtree(size_t n) {
  bytes_remaining_ -= n;
  if (bytes_remaining_ == 0) {
    current_chunk_ = std::string_view();
  } else if (n == current_chunk_.size()) {
    current_chunk_ = btree_reader_.Next();
  } else {
    // Seek takes an offset from the tree's start: with length 1000, 700 left and n = 250, 450
    // remain, so it goes to 550.
    current_chunk_ = btree_reader_.Seek(btree_reader_.length() - bytes_remaining_);
  }
}

Cord Cord::ChunkIterator::AdvanceAndReadBytes(size_t n) {
  constexpr auto method = CordzUpdateTracker::kCordReader;
  Cord subcord;
  if (n <= InlineRep::kMaxInline) {
    char* dest = subcord.contents_.data();
    size_t left = n;
    // n must not exceed what is left: at the end take would be 0 and left would never fall.
    while (left > 0) {
      const size_t take = std::min(left, current_chunk_.size());
      memcpy(dest, current_chunk_.data(), take);
      dest += take;
      left -= take;
      AdvanceBytes(take);
    }
    subcord.contents_.set_inline_size(n);
    return subcord;
  }

  if (btree_reader_.btree()) {
    const size_t chunk_size = current_chunk_.size();
    // A short read within one chunk is copied, so it does not keep the tree's nodes alive.
    if (n <= chunk_size && n <= kMaxBytesToCopy) {
      subcord = Cord(current_chunk_.substr(0, n), method);
      if (n < chunk_size) {
        current_chunk_.remove_prefix(n);
      } else {
        current_chunk_ = btree_reader_.Next();
      }
    } else {
      CordRep* rep;
      // chunk_size tells the reader how much of the current leaf is still unread. The tree
      // returned in rep goes to the new cord with its reference.
      current_chunk_ = btree_reader_.Read(n, chunk_size, &rep);
      subcord.contents_.EmplaceTree(rep, method);
    }
    bytes_remaining_ -= n;
    return subcord;
  }

  // A single leaf.
  if (n == current_leaf_->length) {
    bytes_remaining_ = 0;
    current_chunk_ = std::string_view();
    subcord.contents_.EmplaceTree(CordRep::Ref(current_leaf_), method);
    return subcord;
  }
  CordRep* payload = current_leaf_->IsSubstring() ? current_leaf_->substring()->child : current_leaf_;
  const char* base = payload->IsFlat() ? payload->flat()->Data() : payload->external()->base;
  // Measuring from the payload's base covers both the substring's start and the bytes already
  // read: start 100 with 20 read gives 120. The new node refers to the payload directly, not to
  // another substring.
  const size_t offset = static_cast<size_t>(current_chunk_.data() - base);
  subcord.contents_.EmplaceTree(CordRepSubstring::Create(CordRep::Ref(payload), offset, n), method);
  current_chunk_.remove_prefix(n);
  bytes_remaining_ -= n;
  return subcord;
}

}  // namespace core
