/*
 * Walks a cord from front to back, keeping the unread part of the current chunk in chunk_ and the
 * cord offset of that chunk's end in chunk_end_. The position is the difference of the two, so
 * trimming chunk_ alone moves the reader forward. ResetInternal picks the shape, inline bytes, one
 * leaf or a B-tree, and only a B-tree has further chunks to advance to. CopyTo then chooses
 * between copying bytes, ReadCord and lending nodes piece by piece.
 */
#include "core/strings/cord_reader.h"

#include <algorithm>
#include <cstring>

#include "core/base/internal/raw_logging.h"
#include "core/strings/cord_byte_sink.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cordz_update_tracker.h"

namespace strings {
namespace {

using core::cord_internal::CordRep;
using core::cord_internal::CordRepSubstring;
using core::cord_internal::CordzUpdateTracker;

constexpr char kCordFile[] = "core/strings/cord";
constexpr int kReadCordOverrunLine = 1632;
constexpr int kCopyToOverrunLine = 1675;

// Logs and returns, so callers carry on: ReadCord shortens its request, CopyToWithSharing stops
// early.
void LogOverrun(int line, const char* message) {
  core::raw_log_internal::internal_log_function(core::LogSeverity::kError, kCordFile, line,
                                                message);
}

// Has the deleter signature a sink expects, and drops the one reference taken for each lent piece.
void ReleaseNode(void* node) { CordRep::Unref(static_cast<CordRep*>(node)); }

}  // namespace

void CordReader::ResetInternal(const core::Cord& cord) {
  cord_ = &cord;
  size_ = cord.size();
  btree_reader_.Reset();
  leaf_ = nullptr;
  CordRep* tree = cord.contents_.tree();
  if (tree == nullptr) {
    chunk_ = std::string_view(cord.contents_.data(), size_);
    chunk_end_ = size_;
    return;
  }
  // Leaving before the CRC check means the child of a zero-length CRC node is never looked at.
  if (tree->length == 0) {
    chunk_ = std::string_view();
    chunk_end_ = 0;
    return;
  }
  if (tree->IsCrc()) tree = tree->crc()->child;
  if (tree->IsBtree()) {
    chunk_ = btree_reader_.Init(tree->btree());
  } else {
    leaf_ = tree;
    chunk_ = core::cord_internal::EdgeData(tree);
  }
  chunk_end_ = chunk_.size();
}

bool CordReader::BtreeAdvance() {
  if (chunk_end_ == size_) return false;
  if (btree_reader_.remaining() != 0) {
    chunk_ = btree_reader_.Next();
    chunk_ = chunk_.substr(0, std::min(chunk_.size(), size_ - chunk_end_));
  } else {
    chunk_ = std::string_view();
  }
  chunk_end_ += chunk_.size();
  return true;
}

std::string_view CordReader::Peek() {
  if (!chunk_.empty()) return chunk_;
  if (btree() && BtreeAdvance()) return chunk_;
  return std::string_view();
}

void CordReader::Skip(size_t n) {
  if (n <= chunk_.size()) {
    chunk_.remove_prefix(n);
    return;
  }
  // Outside a B-tree the single chunk holds everything available, so this branch is reached only
  // with more chunks ahead. Skipping exactly to the end, or past it, needs no tree walk and is
  // handled below.
  if (n < Available()) {
    if (btree()) BtreeSkipSlowPath(n);
    return;
  }
  chunk_end_ = size_;
  chunk_ = std::string_view();
}

void CordReader::BtreeSkipSlowPath(size_t n) {
  chunk_ = btree_reader_.Skip(n - chunk_.size(), chunk_.size());
  // The end offset is derived from what the tree reader still has ahead: with 4000 bytes in all
  // and 1000 remaining, the current chunk ends at 3000.
  chunk_end_ = size_ - btree_reader_.remaining();
}

void CordReader::CopyTo(ByteSink* sink, size_t n) {
  if (static_cast<int64_t>(n) <
      core::cord_internal::copy_sharing_threshold.load(std::memory_order_relaxed)) {
    ByteSource::CopyTo(sink, n);
    return;
  }
  if (sink->GetTypeId() != TypeId::For<CordByteSink>()) {
    CopyToWithSharing(sink, n);
    return;
  }
  static_cast<CordByteSink*>(sink)->dest_->Append(ReadCord(n));
}

void CordReader::CopyToWithSharing(ByteSink* sink, size_t n) {
  const size_t min_external = sink->MinAppendExternalMemoryLength();
  while (n > 0) {
    if (chunk_.empty() && !(btree() && BtreeAdvance())) {
      LogOverrun(kCopyToOverrunLine, "CordReader::CopyTo() overran input.");
      return;
    }
    if (chunk_.empty()) continue;
    const size_t take = std::min(chunk_.size(), n);
    CordRep* owner = btree() ? btree_reader_.Current() : leaf_;
    if (take >= min_external && owner != nullptr) {
      // The reference must be taken before the call, because the sink may run the deleter before
      // it returns.
      CordRep::Ref(owner);
      sink->AppendExternalMemory(chunk_.substr(0, take), owner, &ReleaseNode);
    } else {
      sink->Append(chunk_.data(), take);
    }
    chunk_.remove_prefix(take);
    n -= take;
  }
}

core::Cord CordReader::ReadCord(size_t n) {
  core::Cord result;
  if (n == 0) return result;
  if (n > Available()) {
    LogOverrun(kReadCordOverrunLine, "CordReader::ReadCord() overran input.");
    n = Available();
    if (n == 0) return result;
  }
  // Since n is at most Available() here, equality with the full size means nothing has been read
  // yet, so the whole cord can be assigned.
  if (n == size_) {
    result = *cord_;
    chunk_end_ = size_;
    chunk_ = std::string_view();
    return result;
  }
  constexpr size_t kMaxInline = core::cord_internal::InlineData::kMaxInline;
  if (n > kMaxInline && btree()) {
    CordRep* tree;
    chunk_ = btree_reader_.Read(n, chunk_.size(), &tree);
    result.contents_.EmplaceTree(tree, CordzUpdateTracker::kCordReader);
    chunk_end_ = size_ - btree_reader_.remaining();
    return result;
  }
  if (n > kMaxInline) {
    CordRep* rep;
    if (n == leaf_->length) {
      rep = CordRep::Ref(leaf_);
    } else {
      // A substring leaf is looked through, so the new substring points at the payload itself. The
      // offset is measured from the payload's first byte: a leaf starting at 100, with 20 bytes
      // already read, gives 120.
      CordRep* payload = leaf_->IsSubstring() ? leaf_->substring()->child : leaf_;
      const std::string_view data = core::cord_internal::EdgeData(payload);
      const size_t offset = static_cast<size_t>(chunk_.data() - data.data());
      rep = CordRepSubstring::Create(CordRep::Ref(payload), offset, n);
    }
    result.contents_.EmplaceTree(rep, CordzUpdateTracker::kCordReader);
    chunk_.remove_prefix(n);
    return result;
  }
  char* dest = result.contents_.data();
  size_t left = n;
  while (left > 0) {
    // A short read can cross chunks: for 10 bytes with 4 left in the chunk, 4 are copied, the
    // reader advances, and the other 6 follow.
    if (chunk_.empty()) BtreeAdvance();
    const size_t take = std::min(left, chunk_.size());
    memcpy(dest, chunk_.data(), take);
    dest += take;
    left -= take;
    chunk_.remove_prefix(take);
  }
  result.contents_.set_inline_size(n);
  return result;
}

}  // namespace strings
