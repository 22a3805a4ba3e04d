/*
 * Extends DataBuffer with an owned second position and the skipping of one awaited line feed.
 * AppendRawBlock and AppendStringDestructive let the base store the bytes first and then run
 * SnarfLineFeed, which looks at the read position and so needs the data in place. Moved strings
 * travel as heap blocks that ReleaseMemBlock deletes.
 */
#include "util/iobuffer/iobuffer.h"

#include <string_view>
#include <utility>

IOBuffer::IOBuffer(int32_t max_block_size, int32_t headroom, int32_t initial_block_size)
    : DataBuffer(max_block_size, headroom, initial_block_size), read_position_(this) {}

IOBuffer::~IOBuffer() {
  delete second_position_;
  second_position_ = nullptr;
  // The read position unregisters itself as a member; the string and the base follow.
}

void IOBuffer::set_second_position(TrackingDataPosition* position) {
  // Passing the position already held must change nothing: deleting it first would leave a
  // dangling pointer stored.
  if (position == second_position_) return;
  delete second_position_;
  second_position_ = position;
}

void IOBuffer::Clear() {
  delete second_position_;
  second_position_ = nullptr;
  DataBuffer::Clear();
  pending_line_feed_ = false;
  consumed_ = 0;
  if (aux_string_.capacity() > kMaxKeptStringCapacity) {
    std::string().swap(aux_string_);
  } else {
    aux_string_.clear();
  }
}

void IOBuffer::SnarfLineFeed() {
  if (!pending_line_feed_) return;
  const std::string_view next = read_position_.PeekFast();
  // With nothing to look at the flag stays set, so a later append decides.
  if (next.empty()) return;
  pending_line_feed_ = false;
  if (next[0] == '\n') {
    read_position_.Skip(1);
    ++consumed_;
  }
}

void IOBuffer::AppendRawBlock(const char* bytes, size_t n) {
  DataBuffer::AppendRawBlock(bytes, n);
  SnarfLineFeed();
}

void IOBuffer::AppendStringDestructive(std::string* str) {
  auto* owned = new std::string(std::move(*str));
  // A moved-from string has unspecified contents; clearing it makes the promised empty string
  // certain.
  str->clear();
  AppendMemBlock(new strings::StringDataMemBlock(owned));
  SnarfLineFeed();
}

void IOBuffer::AppendMemBlock(strings::MemBlock* block) {
  AppendExternalMemory(std::string_view(block->data(), block->length()), block, &ReleaseMemBlock);
}

void IOBuffer::ReleaseMemBlock(void* block) { delete static_cast<strings::MemBlock*>(block); }
