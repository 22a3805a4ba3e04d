// Sets and maps of small integers with constant-time clear.
//
// SparseSetT holds integers below a capacity fixed at construction; SparseArray maps such
// integers to values. Both keep a dense array of members in insertion order and a sparse array
// from member to its position in the dense array; i is a member exactly when sparse[i] is below
// the member count and the dense entry there names i. The sparse array is zeroed when it is
// allocated, so no read ever sees an indeterminate value; its contents never decide membership.
//
// Not thread-safe. Construction and Resize allocate; nothing else does.
#ifndef REX_SPARSE_SET_H_
#define REX_SPARSE_SET_H_

#include <algorithm>
#include <memory>
#include <utility>

namespace rex {

template <typename Value>
class SparseSetT {
 public:
  typedef int* iterator;
  typedef const int* const_iterator;

  SparseSetT() = default;
  explicit SparseSetT(int max_size) { Resize(max_size); }

  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int max_size() const { return max_size_; }

  iterator begin() { return dense_.get(); }
  iterator end() { return dense_.get() + size_; }
  const_iterator begin() const { return dense_.get(); }
  const_iterator end() const { return dense_.get() + size_; }

  void clear() { size_ = 0; }

  bool contains(int i) const {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(max_size_)) return false;
    return static_cast<unsigned>(sparse_[i]) < static_cast<unsigned>(size_) && dense_[sparse_[i]] == i;
  }

  // Adds i unless it is present; a value outside [0, capacity) is ignored.
  void insert(int i) {
    if (contains(i)) return;
    insert_new(i);
  }
  // Adds i, which must not be present; a value outside [0, capacity) is ignored.
  void insert_new(int i) {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(max_size_)) return;
    sparse_[i] = size_;
    dense_[size_++] = i;
  }

  // Changes the capacity, keeping the members below the new one.
  void Resize(int new_max_size) {
    if (new_max_size < 0) new_max_size = 0;
    std::unique_ptr<int[]> sparse(new int[new_max_size]());
    std::unique_ptr<int[]> dense(new int[new_max_size]());
    int n = 0;
    for (int k = 0; k < size_; k++) {
      int v = dense_[k];
      if (v < new_max_size) {
        sparse[v] = n;
        dense[n++] = v;
      }
    }
    sparse_ = std::move(sparse);
    dense_ = std::move(dense);
    size_ = n;
    max_size_ = new_max_size;
  }

 private:
  int size_ = 0;
  int max_size_ = 0;
  std::unique_ptr<int[]> sparse_;
  std::unique_ptr<int[]> dense_;
};

typedef SparseSetT<void> SparseSet;

template <typename Value>
class SparseArray {
 public:
  struct IndexValue {
    int index_;
    Value value_;
    int index() const { return index_; }
    const Value& value() const { return value_; }
    Value& value() { return value_; }
  };
  typedef IndexValue* iterator;
  typedef const IndexValue* const_iterator;

  SparseArray() = default;
  explicit SparseArray(int max_size) { resize(max_size); }

  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int max_size() const { return max_size_; }
  iterator begin() { return dense_.get(); }
  iterator end() { return dense_.get() + size_; }
  const_iterator begin() const { return dense_.get(); }
  const_iterator end() const { return dense_.get() + size_; }

  void clear() { size_ = 0; }

  bool has_index(int i) const {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(max_size_)) return false;
    return static_cast<unsigned>(sparse_[i]) < static_cast<unsigned>(size_) &&
           dense_[sparse_[i]].index_ == i;
  }

  // Sets a new index i (not present) to v; an index outside [0, capacity) is ignored.
  iterator set_new(int i, const Value& v) {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(max_size_)) return end();
    sparse_[i] = size_;
    dense_[size_].index_ = i;
    dense_[size_].value_ = v;
    return &dense_[size_++];
  }
  // Sets index i to v, adding it when absent.
  iterator set(int i, const Value& v) {
    if (has_index(i)) {
      dense_[sparse_[i]].value_ = v;
      return &dense_[sparse_[i]];
    }
    return set_new(i, v);
  }

  // The value of a present index.
  const Value& get_existing(int i) const { return dense_[sparse_[i]].value_; }
  Value& get_existing(int i) { return dense_[sparse_[i]].value_; }

  // Changes the capacity, keeping the entries below the new one.
  void resize(int new_max_size) {
    if (new_max_size < 0) new_max_size = 0;
    std::unique_ptr<int[]> sparse(new int[new_max_size]());
    std::unique_ptr<IndexValue[]> dense(new IndexValue[new_max_size]());
    int n = 0;
    for (int k = 0; k < size_; k++) {
      if (dense_[k].index_ < new_max_size) {
        sparse[dense_[k].index_] = n;
        dense[n++] = dense_[k];
      }
    }
    sparse_ = std::move(sparse);
    dense_ = std::move(dense);
    size_ = n;
    max_size_ = new_max_size;
  }

  // Orders entries by index.
  static bool less(const IndexValue& a, const IndexValue& b) { return a.index_ < b.index_; }

 private:
  int size_ = 0;
  int max_size_ = 0;
  std::unique_ptr<int[]> sparse_;
  std::unique_ptr<IndexValue[]> dense_;
};

}  // namespace rex

#endif  // REX_SPARSE_SET_H_
