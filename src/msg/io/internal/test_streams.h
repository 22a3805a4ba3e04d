// Zero-copy streams with scripted chunk sizes, for the tests of the stream layers above them.
//
// ScriptedInputStream hands out its data in chunks whose sizes cycle through a list (a size of
// 0 hands out an empty chunk), counting every Next. ChunkedOutputStream hands out fresh chunks
// of one size, each in its own allocation so that ASan sees a write past a chunk, and refuses
// Next once a byte budget would be exceeded; it can be told to accept aliased writes, which it
// records and copies.
#ifndef MSG_IO_INTERNAL_TEST_STREAMS_H_
#define MSG_IO_INTERNAL_TEST_STREAMS_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "msg/io/zero_copy_stream.h"

namespace msg {
namespace io {
namespace internal {

class ScriptedInputStream final : public ZeroCopyInputStream {
 public:
  ScriptedInputStream(std::string_view data, std::vector<int> sizes)
      : data_(data), sizes_(std::move(sizes)) {
    CHECK(!sizes_.empty());
  }

  bool Next(const void** data, int* size) override {
    ++next_calls_;
    last_size_ = 0;
    if (position_ == static_cast<int>(data_.size())) return false;
    const int wanted = sizes_[chunk_index_++ % sizes_.size()];
    last_size_ = std::min(wanted, static_cast<int>(data_.size()) - position_);
    *data = data_.data() + position_;
    *size = last_size_;
    position_ += last_size_;
    return true;
  }
  void BackUp(int count) override {
    CHECK(count >= 0 && count <= last_size_);
    position_ -= count;
    last_size_ = 0;
  }
  bool Skip(int count) override {
    CHECK_GE(count, 0);
    last_size_ = 0;
    if (static_cast<int>(data_.size()) - position_ < count) {
      position_ = static_cast<int>(data_.size());
      return false;
    }
    position_ += count;
    return true;
  }
  int64_t ByteCount() const override { return position_; }

  int next_calls() const { return next_calls_; }

 private:
  const std::string_view data_;
  const std::vector<int> sizes_;
  size_t chunk_index_ = 0;
  int position_ = 0;
  int last_size_ = 0;
  int next_calls_ = 0;
};

class ChunkedOutputStream final : public ZeroCopyOutputStream {
 public:
  explicit ChunkedOutputStream(int chunk_size, int64_t byte_budget = INT64_MAX)
      : chunk_size_(chunk_size), byte_budget_(byte_budget) {}

  bool Next(void** data, int* size) override {
    if (handed_out_ + chunk_size_ > byte_budget_) return false;
    chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(chunk_size_)));
    used_.push_back(chunk_size_);
    handed_out_ += chunk_size_;
    *data = chunks_.back().get();
    *size = chunk_size_;
    return true;
  }
  void BackUp(int count) override {
    CHECK(!used_.empty() && count >= 0 && count <= used_.back());
    used_.back() -= count;
    backed_up_.push_back(count);
  }
  int64_t ByteCount() const override {
    int64_t count = 0;
    for (int used : used_) count += used;
    return count;
  }
  bool AllowsAliasing() const override { return allow_aliasing_; }
  bool WriteAliasedRaw(const void* data, int size) override {
    CHECK(allow_aliasing_);
    aliased_sizes_.push_back(size);
    chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(size)));
    std::memcpy(chunks_.back().get(), data, static_cast<size_t>(size));
    used_.push_back(size);
    return true;
  }

  void set_allow_aliasing(bool value) { allow_aliasing_ = value; }
  const std::vector<int>& aliased_sizes() const { return aliased_sizes_; }

  // Everything written, in order.
  std::string Contents() const {
    std::string out;
    for (size_t i = 0; i < chunks_.size(); ++i) out.append(chunks_[i].get(), used_[i]);
    return out;
  }
  const std::vector<int>& backed_up() const { return backed_up_; }
  size_t chunk_count() const { return chunks_.size(); }

 private:
  const int chunk_size_;
  const int64_t byte_budget_;
  int64_t handed_out_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<int> used_;
  std::vector<int> backed_up_;
  bool allow_aliasing_ = false;
  std::vector<int> aliased_sizes_;
};

}  // namespace internal
}  // namespace io
}  // namespace msg

#endif  // MSG_IO_INTERNAL_TEST_STREAMS_H_
