// core::Cord: the rope string. Values of up to 15 bytes live inside the 16-byte object; longer
// values in a tree of reference-counted nodes (flats, external memory, substrings, B-tree nodes)
// that copies share. Copying, appending a large cord and taking a sub-cord share nodes instead of
// copying bytes; short sources are copied.
//
// Thread safety: a cord has no lock. One cord is changed by one thread at a time; const methods
// may run concurrently; distinct cords sharing nodes may be used from any threads (shared nodes
// are immutable, counts atomic).
#ifndef CORE_STRINGS_CORD_H_
#define CORE_STRINGS_CORD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/strings/cord_buffer.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cord_rep_btree.h"
#include "core/strings/internal/cord_rep_btree_reader.h"
#include "core/strings/internal/cordz_info.h"
#include "core/strings/internal/cordz_update_tracker.h"

namespace strings {
class CordByteSink;
class CordReader;
}  // namespace strings

namespace core {

class Cord;
void CopyCordToString(const Cord& src, std::string* dst);
void AppendCordToString(const Cord& src, std::string* dst);

class Cord {
 private:
  using MethodIdentifier = cord_internal::CordzUpdateTracker::MethodIdentifier;

 public:
  constexpr Cord() noexcept {}
  Cord(const Cord& src);
  Cord(Cord&& src) noexcept : contents_(std::move(src.contents_)) {}
  Cord& operator=(const Cord& x);
  Cord& operator=(Cord&& x) noexcept;
  explicit Cord(std::string_view src) : Cord(src, MethodIdentifier::kConstructorString) {}
  ~Cord() {
    if (contents_.is_tree()) DestroyCordSlow();
  }

  Cord& operator=(std::string_view src);

  void Clear();

  size_t size() const { return contents_.size(); }
  bool empty() const { return contents_.empty(); }

  void Append(const Cord& src);
  void Append(Cord&& src);
  void Append(std::string_view src) {
    contents_.AppendArray(src, MethodIdentifier::kAppendString);
  }
  // A moved string; for const char* and other text the string_view form is chosen.
  template <typename T, std::enable_if_t<std::is_same_v<T, std::string>, int> = 0>
  void Append(T&& src) {
    AppendString(std::move(src));
  }
  void Append(CordBuffer buffer);

  // Prepends by building the new value in front; shares src's nodes like Append.
  void Prepend(const Cord& src);
  void Prepend(std::string_view src);

  // Removes the first (last) n bytes; n greater than size() ends the process.
  void RemovePrefix(size_t n);
  void RemoveSuffix(size_t n);

  // new_size bytes from pos (both clamped to the cord), sharing nodes where it can.
  Cord Subcord(size_t pos, size_t new_size) const;

  // A buffer for appending at least min_capacity bytes, preferring the cord's own last flat when
  // it is owned and has that much room (the cord then drops it until the buffer is appended).
  CordBuffer GetAppendBuffer(size_t capacity, size_t min_capacity = 16) {
    if (empty()) return CordBuffer::CreateWithDefaultLimit(capacity);
    return GetAppendBufferSlowPath(0, capacity, min_capacity);
  }
  CordBuffer GetCustomAppendBuffer(size_t block_size, size_t capacity, size_t min_capacity = 16) {
    if (empty()) {
      return block_size ? CordBuffer::CreateWithCustomLimit(block_size, capacity)
                        : CordBuffer::CreateWithDefaultLimit(capacity);
    }
    return GetAppendBufferSlowPath(block_size, capacity, min_capacity);
  }

  // Makes the bytes contiguous and returns them.
  std::string_view Flatten();
  // The bytes when they are already contiguous.
  bool TryFlat(std::string_view* out) const;

  explicit operator std::string() const;

  // Iterates over the cord's contiguous chunks.
  class ChunkIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    ChunkIterator() = default;
    ChunkIterator& operator++();
    ChunkIterator operator++(int) {
      ChunkIterator tmp(*this);
      operator++();
      return tmp;
    }
    bool operator==(const ChunkIterator& other) const {
      return bytes_remaining_ == other.bytes_remaining_;
    }
    bool operator!=(const ChunkIterator& other) const { return !(*this == other); }
    reference operator*() const { return current_chunk_; }
    pointer operator->() const { return &current_chunk_; }

   private:
    friend class Cord;
    explicit ChunkIterator(const Cord* cord);
    explicit ChunkIterator(cord_internal::CordRep* tree);
    void InitTree(cord_internal::CordRep* tree);
    void AdvanceBytes(size_t n);
    void AdvanceBytesBtree(size_t n);
    ChunkIterator& AdvanceBtree();
    Cord AdvanceAndReadBytes(size_t n);

    std::string_view current_chunk_;
    cord_internal::CordRep* current_leaf_ = nullptr;
    size_t bytes_remaining_ = 0;
    cord_internal::CordRepBtreeReader btree_reader_;
  };

  ChunkIterator chunk_begin() const { return ChunkIterator(this); }
  ChunkIterator chunk_end() const { return ChunkIterator(); }

  class ChunkRange {
   public:
    explicit ChunkRange(const Cord* cord) : cord_(cord) {}
    ChunkIterator begin() const { return cord_->chunk_begin(); }
    ChunkIterator end() const { return cord_->chunk_end(); }

   private:
    const Cord* cord_;
  };
  ChunkRange Chunks() const { return ChunkRange(this); }

  // The next n bytes of the iteration as a cord (sharing nodes), and advances past them.
  static Cord AdvanceAndRead(ChunkIterator* it, size_t n) { return it->AdvanceAndReadBytes(n); }
  // Advances n bytes (n must not exceed what is left).
  static void Advance(ChunkIterator* it, size_t n) { it->AdvanceBytes(n); }

 private:
  friend class strings::CordByteSink;
  friend class strings::CordReader;
  friend void CopyCordToString(const Cord& src, std::string* dst);
  friend void AppendCordToString(const Cord& src, std::string* dst);
  friend class CordTestPeer;

  Cord(std::string_view src, MethodIdentifier method);

  class InlineRep {
   public:
    static constexpr size_t kMaxInline = cord_internal::InlineData::kMaxInline;

    constexpr InlineRep() : data_() {}
    InlineRep(const InlineRep& src) = delete;
    InlineRep(InlineRep&& src) noexcept : data_(src.data_) { src.ResetToEmpty(); }
    InlineRep& operator=(const InlineRep&) = delete;
    InlineRep& operator=(InlineRep&& src) noexcept {
      if (is_tree()) UnrefTree();
      data_ = src.data_;
      src.ResetToEmpty();
      return *this;
    }

    bool is_tree() const { return data_.is_tree(); }
    bool is_profiled() const { return data_.is_profiled(); }
    cord_internal::CordRep* tree() const { return is_tree() ? data_.as_tree() : nullptr; }
    cord_internal::CordRep* as_tree() const { return data_.as_tree(); }
    size_t inline_size() const { return data_.inline_size(); }
    size_t size() const { return data_.size(); }
    bool empty() const { return size() == 0; }
    const char* data() const { return data_.as_chars(); }
    char* data() { return data_.as_chars(); }
    cord_internal::CordzInfo* cordz_info() const {
      return is_profiled() ? cord_internal::CordzInfo::From(data_) : nullptr;
    }
    cord_internal::InlineData& inline_data() { return data_; }
    const cord_internal::InlineData& inline_data() const { return data_; }

    void ResetToEmpty() { data_.clear(); }
    void set_inline_size(size_t size) { data_.set_inline_size(size); }

    // Installs the first tree of a cord that held none, then takes the sampling step.
    void EmplaceTree(cord_internal::CordRep* rep, MethodIdentifier method);
    // The same for a copy of `parent`'s tree: sampled when the parent is.
    void EmplaceTree(cord_internal::CordRep* rep, const cord_internal::InlineData& parent,
                     MethodIdentifier method);
    // Stores a tree cord's new root under the sampling scope.
    void SetTree(cord_internal::CordRep* rep, const cord_internal::CordzUpdateScope& scope);
    // The same, or becomes the empty cord for a null root.
    void SetTreeOrEmpty(cord_internal::CordRep* rep,
                        const cord_internal::CordzUpdateScope& scope);
    // Commits a new root: stored when the cord held a tree, emplaced otherwise.
    void CommitTree(const cord_internal::CordRep* old_rep, cord_internal::CordRep* rep,
                    const cord_internal::CordzUpdateScope& scope, MethodIdentifier method);

    void AppendArray(std::string_view src, MethodIdentifier method);
    void AppendTree(cord_internal::CordRep* tree, MethodIdentifier method);
    void AppendTreeToInlined(cord_internal::CordRep* tree, MethodIdentifier method);
    void AppendTreeToTree(cord_internal::CordRep* tree, MethodIdentifier method);

    void AssignSlow(const InlineRep& src);
    void UnrefTree();
    // Stops sampling when sampled.
    void MaybeUntrack() {
      if (CORE_PREDICT_FALSE(is_profiled())) cordz_info()->Untrack();
    }
    // A root of length 0 (an empty checksum node) is released and the cord becomes empty.
    void MaybeRemoveEmptyCrcNode() {
      if (CORE_PREDICT_FALSE(is_tree() && as_tree()->length == 0)) RemoveEmptyCrcNode();
    }
    void RemoveEmptyCrcNode();

    void CopyTo(std::string* dst) const;
    void CopyToArray(char* dst) const;

    cord_internal::InlineData data_;
  };

  void DestroyCordSlow();
  template <typename C>
  void AppendImpl(C&& src);
  template <bool kMoved, typename C>
  static cord_internal::CordRep* TakeTree(C& src);
  void AppendPrecise(std::string_view src, MethodIdentifier method);
  void AppendString(std::string&& src);
  CordBuffer GetAppendBufferSlowPath(size_t block_size, size_t capacity, size_t min_capacity);
  std::string_view FlattenSlowPath();
  void CopyToArraySlowPath(char* dst) const;
  static bool GetFlatAux(cord_internal::CordRep* rep, std::string_view* fragment);

  InlineRep contents_;
};

// Replaces *dst with the cord's bytes.
void CopyCordToString(const Cord& src, std::string* dst);
// Appends the cord's bytes to *dst.
void AppendCordToString(const Cord& src, std::string* dst);

}  // namespace core

#endif  // CORE_STRINGS_CORD_H_
