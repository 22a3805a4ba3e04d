/*
 * Stores a byte stream as a linked list of records, each describing a span of memory that is
 * owned, borrowed or shared, and reads it through positions that walk the list. Bytes enter at the
 * tail, either copied into spare room or linked as a record over existing memory. Copies between
 * buffers share large pieces through an atomic holder count and copy the rest. Records let go of
 * memory through ReleaseHolder, and the last holder frees it.
 */
#include "util/iobuffer/databuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/base/internal/size_returning_new.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"

VORNEL_DEFINE_int64(databuffer_copy_threshold_percent, 75,
                    "Copy rather than share DataBufferBlocks that are using (sharing) less than "
                    "this percent of capacity.");
CORE_RETIRED_FLAG(bool, databuffer_expensive_check);

namespace {

constexpr int32_t kMinMaxBlockSize = 128;

// Whether `len` bytes of `block` are better copied than shared: borrowed memory is always
// copied, and so is a piece using less than the threshold percentage of its block's memory.
bool ShouldCopy(const DataBufferBlock& block, size_t len) {
  if (block.release == &DataBufferBlock::ReleaseRaw) return true;
  const int64_t capacity = static_cast<int64_t>(block.capacity());
  // At the default of 75, a 4096-byte block is shared for pieces of 3072 bytes or more, while 3071
  // bytes are copied.
  return static_cast<int64_t>(len) < capacity * FLAGS_databuffer_copy_threshold_percent / 100;
}

// Makes `record` a second holder of [start, start + len) of `source`'s memory.
void ShareInto(DataBufferBlock* source, char* start, size_t len, DataBufferBlock* record) {
  // Memory with a single holder has no count. Threads sharing the same block at once may both find
  // null, so the pointer is installed by compare-and-swap.
  std::atomic_ref<std::atomic<int64_t>*> installed(source->shared_count);
  std::atomic<int64_t>* count = installed.load(std::memory_order_acquire);
  if (count == nullptr) {
    // Starts at 2, for the source and the new record.
    auto* fresh = new std::atomic<int64_t>(2);
    if (installed.compare_exchange_strong(count, fresh, std::memory_order_acq_rel)) {
      count = fresh;
    } else {
      delete fresh;  // another holder installed one first; `count` is that one
      count->fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    // Relaxed order is enough, because the source's own hold keeps the count above zero during the
    // increment.
    count->fetch_add(1, std::memory_order_relaxed);
  }
  record->mem_begin = source->mem_begin;
  record->mem_end = source->mem_end;
  record->release = source->release;
  // A block from GetAppendBuffer passes its own record to the release function. The new holder
  // must name itself instead, since the source record may be gone by the time the last holder lets
  // go.
  record->arg = source->arg == source ? record : source->arg;
  record->shared_count = count;
  record->data_start = start;
  record->data_end = start + len;
  record->next = nullptr;
}

}  // namespace

// Takes the record rather than the memory, because the sized delete needs the capacity too.
void DataBufferBlock::ReleaseMemory(void* block) {
  auto* record = static_cast<DataBufferBlock*>(block);
  ::operator delete(record->mem_begin, record->capacity());
}

// Does nothing, but its address marks borrowed memory, which ShouldCopy and ReleaseHolder test
// for.
void DataBufferBlock::ReleaseRaw(void*) {}

// Drops this record's hold and frees the memory if it was the last; the record itself is left to
// the caller. fetch_sub returns the earlier value: of two holders, the first sees 2 and returns,
// the second sees 1 and goes on to free.
void DataBufferBlock::ReleaseHolder() {
  if (shared_count != nullptr) {
    if (shared_count->fetch_sub(1, std::memory_order_acq_rel) > 1) return;
    delete shared_count;
    shared_count = nullptr;
  }
  if (release == nullptr) {
    ::operator delete(mem_begin, capacity());
  } else if (release == &ReleaseMemory) {
    ReleaseMemory(arg);
  } else if (release != &ReleaseRaw) {
    release(arg);
  }
}

DataBuffer::DataBuffer(int32_t max_block_size, int32_t headroom, int32_t initial_block_size)
    : max_block_size_(std::max(max_block_size, kMinMaxBlockSize)),
      cur_block_size_(initial_block_size),
      headroom_(std::max(headroom, 0)) {
  // A first size outside 1 to maximum - 1 means that blocks have the maximum size from the start
  // and do not grow.
  if (cur_block_size_ < 1 || cur_block_size_ > max_block_size_ - 1) {
    cur_block_size_ = max_block_size_;
  }
}

DataBuffer::~DataBuffer() {
  // Tracked positions may outlive the buffer. Clearing their buffer pointer makes their
  // destructors skip RemovePosition, which would otherwise touch a destroyed list. The ring's
  // start stays in `positions_` until the walk returns to it.
  if (positions_ != nullptr) {
    TrackingDataPosition* p = positions_;
    do {
      TrackingDataPosition* next = p->next_;
      p->next_ = p->prev_ = nullptr;
      p->buffer_ = nullptr;
      p->block_ = nullptr;
      p->ptr_ = nullptr;
      p->offset_ = 0;
      p = next;
    } while (p != positions_);
    positions_ = nullptr;
  }
  for (DataBufferBlock* b = head_; b != nullptr;) {
    DataBufferBlock* next = b->next;
    b->ReleaseHolder();
    delete b;
    b = next;
  }
  while (spare_ != nullptr) {
    DataBufferBlock* next = spare_->next;
    delete spare_;
    spare_ = next;
  }
}

DataBufferBlock* DataBuffer::NewRecord() {
  if (spare_ == nullptr) return new DataBufferBlock;
  DataBufferBlock* record = spare_;
  spare_ = record->next;
  --spare_count_;
  record->next = nullptr;
  return record;
}

// The memory must have been released and `next` read before this call, since resetting the record
// forgets both without freeing anything.
void DataBuffer::RecycleRecord(DataBufferBlock* record) {
  if (spare_count_ >= kMaxSpareRecords) {
    delete record;
    return;
  }
  *record = DataBufferBlock();
  record->next = spare_;
  spare_ = record;
  ++spare_count_;
}

void DataBuffer::LinkAtTail(DataBufferBlock* record) {
  if (head_ != nullptr) {
    tail_->next = record;
  } else {
    head_ = record;
  }
  record->next = nullptr;
  tail_ = record;
}

// The positions form a ring, so the walk ends when it is back at its start.
void DataBuffer::UpdatePositionsWithoutBlock() {
  if (positions_ == nullptr || head_ == nullptr) return;
  TrackingDataPosition* p = positions_;
  do {
    if (p->block_ == nullptr) {
      p->block_ = head_;
      p->ptr_ = head_->data_start;
    }
    p = p->next_;
  } while (p != positions_);
}

DataBufferBlock* DataBuffer::NewOwnedBlock() {
  size_t request;
  size_t headroom = 0;
  // Only a first block gets headroom: it is added to the request, and the data starts behind it.
  if (head_ == nullptr) {
    headroom = static_cast<size_t>(headroom_);
    request = static_cast<size_t>(cur_block_size_) + headroom;
  } else {
    if (cur_block_size_ < max_block_size_ && tail_->appendable()) {
      // Doubles up to the maximum: from 512 with a limit of 4096, the sizes are 1024, 2048 and
      // 4096. The 64-bit product cannot overflow before it is capped.
      cur_block_size_ = static_cast<int32_t>(
          std::min<int64_t>(int64_t{2} * cur_block_size_, max_block_size_));
    }
    request = static_cast<size_t>(cur_block_size_);
  }
  const pcmalloc_sized_ptr_t memory = pcmalloc_size_returning_operator_new(request);
  DataBufferBlock* record = NewRecord();
  record->mem_begin = static_cast<char*>(memory.p);
  // The end comes from the size the allocator reports, not from the request, so extra bytes become
  // room.
  record->mem_end = record->mem_begin + memory.n;
  record->data_start = record->data_end = record->mem_begin + headroom;
  LinkAtTail(record);
  return record;
}

void DataBuffer::Append(const char* bytes, size_t n) {
  if (n == 0) return;
  DataBufferBlock* tail = tail_;
  if (tail != nullptr && tail->appendable() && tail->room() >= n) {
    // A caller that filled the space from GetAppendBuffer passes that same pointer back. The bytes
    // are then already in place and only the end moves.
    if (bytes != tail->data_end) memcpy(tail->data_end, bytes, n);
    tail->data_end += n;
    size_ += static_cast<int64_t>(n);
    if (positions_ != nullptr) UpdatePositionsWithoutBlock();
    return;
  }
  InternalAppendFallback(bytes, n);
}

void DataBuffer::InternalAppendFallback(const char* bytes, size_t n) {
  if (tail_ != nullptr && tail_->appendable()) {
    // The tail is filled before a block is added: 100 bytes with 30 of room put 30 here and 70
    // into new blocks.
    const size_t k = std::min(n, tail_->room());
    if (k > 0) {
      if (bytes != tail_->data_end) memcpy(tail_->data_end, bytes, k);
      tail_->data_end += k;
      bytes += k;
      n -= k;
      size_ += static_cast<int64_t>(k);
    }
  }
  while (n > 0) {
    DataBufferBlock* block = NewOwnedBlock();
    const size_t k = std::min(n, block->room());
    memcpy(block->data_end, bytes, k);
    block->data_end += k;
    bytes += k;
    n -= k;
    size_ += static_cast<int64_t>(k);
  }
  UpdatePositionsWithoutBlock();
}

void DataBuffer::AppendRawBlock(const char* bytes, size_t n) {
  if (n <= kMaxCopiedRawBlock) {
    Append(bytes, n);
    return;
  }
  // Longer runs are referenced, not copied, so the caller's bytes must stay valid while this
  // buffer holds them. The record spans exactly those bytes and leaves no room behind them.
  DataBufferBlock* record = NewRecord();
  record->mem_begin = record->data_start = const_cast<char*>(bytes);
  record->mem_end = record->data_end = const_cast<char*>(bytes) + n;
  record->release = &DataBufferBlock::ReleaseRaw;
  LinkAtTail(record);
  size_ += static_cast<int64_t>(n);
  UpdatePositionsWithoutBlock();
}

void DataBuffer::AppendExternalMemory(std::string_view data, void* arg, void (*release)(void*)) {
  // Empty data gets no record that could run the release later, so it runs now.
  if (data.empty()) {
    if (release != nullptr) release(arg);
    return;
  }
  // A null release function would read as memory this buffer owns; the caller's memory is never
  // freed by us unless the caller says how.
  if (release == nullptr) release = &DataBufferBlock::ReleaseRaw;
  DataBufferBlock* record = NewRecord();
  record->mem_begin = record->data_start = const_cast<char*>(data.data());
  record->mem_end = record->data_end = const_cast<char*>(data.data()) + data.size();
  record->release = release;
  record->arg = arg;
  LinkAtTail(record);
  size_ += static_cast<int64_t>(data.size());
  UpdatePositionsWithoutBlock();
}

size_t DataBuffer::MinAppendExternalMemoryLength() const {
  // Anything that fits the tail's room can simply be copied: with 100 bytes of room the answer is
  // 101.
  if (tail_ != nullptr && tail_->appendable()) return tail_->room() + 1;
  return 1;
}

// Offers the tail's room, the caller's scratch space or a new empty block, in that order. Nothing
// counts as data until the caller appends it, so `size_` does not change here.
char* DataBuffer::GetAppendBuffer(size_t min_capacity, size_t desired_capacity, char* scratch,
                                  size_t scratch_capacity, size_t* allocated) {
  CHECK_GE(min_capacity, 1u);
  CHECK_GE(scratch_capacity, min_capacity);
  if (tail_ != nullptr && tail_->appendable() && tail_->room() >= min_capacity) {
    *allocated = tail_->room();
    return tail_->data_end;
  }
  // No block may be this large, and the check above ensures that scratch is big enough.
  if (static_cast<size_t>(max_block_size_) < min_capacity) {
    *allocated = scratch_capacity;
    return scratch;
  }
  const size_t current = static_cast<size_t>(cur_block_size_);
  // With a current size of 512 and a maximum of 4096, a wish for 400 bytes gets 512 and one for
  // 600 gets 4096. A wish above the maximum also gets 4096, which still covers the minimum.
  const size_t request = current >= std::max(min_capacity, desired_capacity)
                             ? current
                             : static_cast<size_t>(max_block_size_);
  const pcmalloc_sized_ptr_t memory = pcmalloc_size_returning_operator_new(request);
  DataBufferBlock* record = NewRecord();
  record->mem_begin = record->data_start = record->data_end = static_cast<char*>(memory.p);
  record->mem_end = record->mem_begin + memory.n;
  record->release = &DataBufferBlock::ReleaseMemory;
  record->arg = record;
  LinkAtTail(record);
  UpdatePositionsWithoutBlock();
  *allocated = record->capacity();
  return record->data_start;
}

void DataBuffer::CopyFrom(DataPositionBase* position, size_t n) {
  if (n < kMinSharedCopy) {
    InternalCopySmallRegion(position, n);
    return;
  }
  size_t taken = 0;
  while (taken < n) {
    if (!position->FindUnread()) {
      LOG(ERROR) << "DataBuffer::CopyFrom() overran input";
      break;
    }
    DataBufferBlock* source = position->block_;
    const size_t len =
        std::min(n - taken, static_cast<size_t>(source->data_end - position->ptr_));
    if (ShouldCopy(*source, len)) {
      Append(position->ptr_, len);
    } else {
      DataBufferBlock* record = NewRecord();
      ShareInto(source, position->ptr_, len, record);
      LinkAtTail(record);
      size_ += static_cast<int64_t>(len);
    }
    position->ptr_ += len;
    taken += len;
  }
  // Counts what was really consumed, so the offset agrees with the pointer even after an overrun.
  position->offset_ += static_cast<int64_t>(taken);
  UpdatePositionsWithoutBlock();
}

void DataBuffer::InternalCopySmallRegion(DataPositionBase* position, size_t n) {
  while (n > 0) {
    if (!position->FindUnread()) {
      LOG(ERROR) << "DataBuffer::CopyFrom() overran input";
      return;
    }
    const size_t len =
        std::min(n, static_cast<size_t>(position->block_->data_end - position->ptr_));
    Append(position->ptr_, len);
    position->ptr_ += len;
    position->offset_ += static_cast<int64_t>(len);
    n -= len;
  }
}

void DataBuffer::Clear() {
  // The list is detached first, so release functions called in the loop find the buffer already
  // empty.
  DataBufferBlock* b = head_;
  head_ = tail_ = nullptr;
  size_ = 0;
  while (b != nullptr) {
    DataBufferBlock* next = b->next;
    b->ReleaseHolder();
    RecycleRecord(b);
    b = next;
  }
  // Tracked positions go back to the start and stay registered, so the next append binds them
  // again. Positions not on the list are not reset and must not be read after this.
  if (positions_ == nullptr) return;
  TrackingDataPosition* p = positions_;
  do {
    p->block_ = nullptr;
    p->ptr_ = nullptr;
    p->offset_ = 0;
    p = p->next_;
  } while (p != positions_);
}

// Inserts into a circular list and makes the newcomer its start. A lone position links to itself,
// which is how RemovePosition knows the list becomes empty; a null link means not listed.
void DataBuffer::AddPosition(TrackingDataPosition* position) const {
  if (positions_ == nullptr) {
    position->next_ = position->prev_ = position;
  } else {
    position->next_ = positions_;
    position->prev_ = positions_->prev_;
    positions_->prev_->next_ = position;
    positions_->prev_ = position;
  }
  positions_ = position;
}

void DataBuffer::RemovePosition(TrackingDataPosition* position) const {
  if (position->next_ == nullptr) return;  // not on the list
  if (position->next_ == position) {
    positions_ = nullptr;
  } else {
    position->prev_->next_ = position->next_;
    position->next_->prev_ = position->prev_;
    if (positions_ == position) positions_ = position->next_;
  }
  position->next_ = position->prev_ = nullptr;
}

DataPositionBase::DataPositionBase(const DataBuffer* buffer) : buffer_(buffer) { AttachToHead(); }

void DataPositionBase::AttachToHead() {
  if (block_ == nullptr && buffer_ != nullptr && buffer_->head_ != nullptr) {
    block_ = buffer_->head_;
    ptr_ = block_->data_start;
  }
}

// Steps over used-up and empty blocks; GetAppendBuffer can leave an empty one. At the end it stays
// on the last block, so bytes added there or in a later block are found by the next call.
bool DataPositionBase::FindUnread() {
  AttachToHead();
  if (block_ == nullptr) return false;
  while (ptr_ == block_->data_end) {
    if (block_->next == nullptr) return false;
    block_ = block_->next;
    ptr_ = block_->data_start;
  }
  return true;
}

size_t DataPositionBase::Available() const {
  if (buffer_ == nullptr) return 0;
  // Computed from totals without walking the blocks, so whatever moves the pointer must also keep
  // `offset_` in step.
  return static_cast<size_t>(buffer_->size_ - offset_);
}

// Gives only the rest of one block, which may be less than Available.
std::string_view DataPositionBase::PeekFast() {
  if (!FindUnread()) return {};
  return std::string_view(ptr_, static_cast<size_t>(block_->data_end - ptr_));
}

void DataPositionBase::Skip(size_t n) {
  CHECK_LE(n, Available());
  offset_ += static_cast<int64_t>(n);
  // Taking exactly the rest leaves the pointer at the block's end, and FindUnread moves on later.
  // The offset is already updated, so the fallback moves only the pointer.
  if (block_ != nullptr && n <= static_cast<size_t>(block_->data_end - ptr_)) {
    ptr_ += n;
    return;
  }
  InternalAdvanceFallback(n);
}

void DataPositionBase::InternalAdvanceFallback(size_t n) {
  while (n > 0) {
    CHECK(FindUnread()) << "read position ran past the end of its buffer's blocks";
    const size_t in_block = static_cast<size_t>(block_->data_end - ptr_);
    const size_t k = std::min(n, in_block);
    ptr_ += k;
    n -= k;
  }
}

void DataPositionBase::CopyTo(strings::ByteSink* sink, size_t n) {
  // Another DataBuffer can link shared records itself, without a release callback.
  if (sink->GetTypeId() == DataBuffer::TypeTag()) {
    static_cast<DataBuffer*>(sink)->CopyFrom(this, n);
    return;
  }
  if (n < sink->MinAppendExternalMemoryLength()) {
    ByteSource::CopyTo(sink, n);
    return;
  }
  size_t taken = 0;
  while (taken < n) {
    if (!FindUnread()) {
      LOG(ERROR) << "DataPosition::CopyTo() overran input";
      offset_ += static_cast<int64_t>(taken);
      return;
    }
    const size_t len = std::min(n - taken, static_cast<size_t>(block_->data_end - ptr_));
    // Checked for each piece, because a block may hold less than `n` and the sink's minimum may
    // change as it fills.
    if (ShouldCopy(*block_, len) || len < sink->MinAppendExternalMemoryLength()) {
      sink->Append(ptr_, len);
    } else {
      // This record belongs to no buffer. It carries one hold on the memory until the sink calls
      // DeleteBlock, which drops the hold and deletes the record.
      auto* record = new DataBufferBlock;
      ShareInto(block_, ptr_, len, record);
      sink->AppendExternalMemory(std::string_view(record->data_start, len), record, &DeleteBlock);
    }
    ptr_ += len;
    taken += len;
  }
  offset_ += static_cast<int64_t>(n);
}

void DataPositionBase::Clear() {
  buffer_ = nullptr;
  block_ = nullptr;
  ptr_ = nullptr;
  offset_ = 0;
}

void DataPositionBase::DeleteBlock(void* record) {
  auto* block = static_cast<DataBufferBlock*>(record);
  block->ReleaseHolder();
  delete block;
}

TrackingDataPosition::TrackingDataPosition(const DataBuffer* buffer) : DataPositionBase(buffer) {
  if (buffer != nullptr) buffer->AddPosition(this);
}

TrackingDataPosition::~TrackingDataPosition() {
  if (buffer() != nullptr) buffer()->RemovePosition(this);
}

void TrackingDataPosition::Clear() {
  // Must come before the base Clear, which forgets the buffer whose list holds this position.
  if (buffer() != nullptr) buffer()->RemovePosition(this);
  DataPositionBase::Clear();
}
