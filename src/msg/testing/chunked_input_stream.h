// A test ZeroCopyInputStream that hands out given bytes in chunks of scripted sizes (0 gives an
// empty chunk; the script repeats until the bytes are used up) and counts its Next calls. Each
// chunk is copied into a buffer of its own, so reading past a chunk is caught by the address
// sanitizer. Test-only; one thread.
#ifndef MSG_TESTING_CHUNKED_INPUT_STREAM_H_
#define MSG_TESTING_CHUNKED_INPUT_STREAM_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "msg/io/zero_copy_stream.h"

namespace vtest {

class ChunkedInputStream final : public msg::io::ZeroCopyInputStream {
 public:
  ChunkedInputStream(std::string_view data, std::vector<int> script)
      : data_(data), script_(std::move(script)) {}

  bool Next(const void** data, int* size) override {
    ++next_calls_;
    if (position_ >= data_.size()) return false;
    int n = script_.empty() ? 1 : script_[step_++ % script_.size()];
    n = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), data_.size() - position_));
    chunk_ = std::make_unique<char[]>(static_cast<size_t>(std::max(n, 1)));
    std::copy_n(data_.data() + position_, n, chunk_.get());
    position_ += static_cast<size_t>(n);
    *data = chunk_.get();
    *size = n;
    return true;
  }
  void BackUp(int count) override {
    // Backed-up bytes are handed out again from their place in the data.
    position_ -= static_cast<size_t>(count);
    backed_up_ += count;
  }
  bool Skip(int count) override {
    const size_t n = std::min<size_t>(static_cast<size_t>(count), data_.size() - position_);
    position_ += n;
    return n == static_cast<size_t>(count);
  }
  int64_t ByteCount() const override { return static_cast<int64_t>(position_); }

  int next_calls() const { return next_calls_; }
  const char* last_chunk() const { return chunk_.get(); }
  int backed_up() const { return backed_up_; }
  size_t position() const { return position_; }

 private:
  std::string_view data_;
  std::vector<int> script_;
  size_t step_ = 0;
  size_t position_ = 0;
  int next_calls_ = 0;
  int backed_up_ = 0;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace vtest

#endif  // MSG_TESTING_CHUNKED_INPUT_STREAM_H_
