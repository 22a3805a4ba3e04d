#include "msg/repeated_ptr_field.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/base/internal/size_returning_new.h"
#include "msg/arena.h"
#include "msg/internal/string_piece_field.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

namespace {
constexpr size_t kPointerSize = sizeof(void*);
// The largest capacity of a heap array allocated without asking for its usable size.
constexpr int kSmallHeapCapacity = 7;

size_t RepBytes(int total) {
  return RepeatedPtrFieldBase::kRepHeaderSize + kPointerSize * static_cast<size_t>(total);
}
}  // namespace

void** RepeatedPtrFieldBase::InternalExtend(int n, bool with_blocks) {
  const int new_size = current_size_ + n;
  // A heap array that owns element blocks keeps their head after its last element.
  const bool had_blocks = HasBlocks();
  const bool with_head = arena_ == nullptr && (with_blocks || had_blocks);
  if (total_size_ >= new_size && with_head == had_blocks) return &rep_->elements[current_size_];
  int capacity;
  if (new_size < 1) {
    capacity = 1;
  } else if (total_size_ > kMaxDoubledTotal) {
    capacity = INT_MAX;
  } else if (total_size_ >= new_size) {
    capacity = total_size_;  // only the head of the blocks is new
  } else {
    capacity = std::max(2 * total_size_ + 1, new_size);
  }
  const size_t head = with_head ? kPointerSize : 0;
  Rep* rep;
  if (arena_ != nullptr) {
    rep = static_cast<Rep*>(arena_->AllocateForArray(RepBytes(capacity)));
  } else if (capacity <= kSmallHeapCapacity) {
    // A small array takes the allocator's fast path at a capacity whose bytes fill a size
    // class (16, 32 or 64 bytes); the size-returning allocation is the slow path.
    capacity = capacity <= 1 ? 1 : capacity <= 3 ? 3 : kSmallHeapCapacity;
    rep = static_cast<Rep*>(::operator new(RepBytes(capacity) + head));
  } else {
    const pcmalloc_sized_ptr_t sized =
        pcmalloc_size_returning_operator_new(RepBytes(capacity) + head);
    rep = static_cast<Rep*>(sized.p);
    capacity = static_cast<int>(std::min<size_t>((sized.n - head) / kPointerSize - 1, INT_MAX));
  }
  Rep* old = rep_;
  const int old_total = total_size_;
  ElementBlock* const block_list = had_blocks ? blocks() : nullptr;
  rep_ = rep;
  total_size_ = capacity;
  if (arena_ == nullptr) {
    rep->has_blocks = with_head ? 1 : 0;
    if (with_head) blocks() = block_list;
  }
  if (old != nullptr) {
    std::memcpy(rep->elements, old->elements, kPointerSize * static_cast<size_t>(old->allocated_size));
    rep->allocated_size = old->allocated_size;
    if (arena_ == nullptr) {
      // An array lying in a block goes with the block.
      if (old->has_blocks != kArrayInBlock) {
        ::operator delete(old, RepBytes(old_total) + (had_blocks ? kPointerSize : 0));
      }
    } else {
      arena_->RecycleArrayBlock(old, RepBytes(old_total));
    }
  } else {
    rep->allocated_size = 0;
  }
  return &rep_->elements[current_size_];
}

void* RepeatedPtrFieldBase::ExtendWithBlock(int n, size_t slot_bytes) {
  const size_t slots_bytes = sizeof(ElementBlock) + slot_bytes * static_cast<size_t>(n);
  if (rep_ == nullptr) {
    // The first array and the first block in one allocation: the slots, then the array with
    // room for n elements and the block list's head.
    const size_t bytes = slots_bytes + RepBytes(n) + kPointerSize;
    auto* block = static_cast<ElementBlock*>(::operator new(bytes));
    block->next = nullptr;
    block->bytes = bytes;
    auto* rep = reinterpret_cast<Rep*>(reinterpret_cast<char*>(block) + slots_bytes);
    rep->allocated_size = 0;
    rep->has_blocks = kArrayInBlock;
    rep_ = rep;
    total_size_ = n;
    blocks() = block;
    return block->slots();
  }
  InternalExtend(n, true);
  ElementBlock*& head = blocks();
  int count = 0;
  for (const ElementBlock* b = head; b != nullptr; b = b->next) ++count;
  if (count == kMaxBlocks) return nullptr;
  auto* block = static_cast<ElementBlock*>(::operator new(slots_bytes));
  block->next = head;
  block->bytes = slots_bytes;
  head = block;
  return block->slots();
}

bool RepeatedPtrFieldBase::InBlock(const void* element) {
  // Compared as addresses: the element may lie in no block at all. No element lies in the array
  // a block may hold after its slots.
  const auto at = reinterpret_cast<uintptr_t>(element);
  for (ElementBlock* b = blocks(); b != nullptr; b = b->next) {
    const auto begin = reinterpret_cast<uintptr_t>(b->slots());
    if (at >= begin && at < reinterpret_cast<uintptr_t>(b) + b->bytes) return true;
  }
  return false;
}

void RepeatedPtrFieldBase::FreeRepAndBlocks() {
  // The list is read before the array goes, and the array before the block it may lie in.
  ElementBlock* b = blocks();
  FreeRep();
  while (b != nullptr) {
    ElementBlock* next = b->next;
    ::operator delete(b, b->bytes);
    b = next;
  }
}

void* RepeatedPtrFieldBase::AddOutOfLineHelper(void* element) {
  if (rep_ == nullptr || rep_->allocated_size == total_size_) InternalExtend(1);
  ++rep_->allocated_size;
  rep_->elements[current_size_++] = element;
  return element;
}

void RepeatedPtrFieldBase::UnsafeArenaAddAllocated(void* element, void (*delete_cleared)(void*)) {
  if (rep_ == nullptr || current_size_ == total_size_) {
    // Full of live elements (or no array): one more slot.
    InternalExtend(1);
    ++rep_->allocated_size;
  } else if (rep_->allocated_size == total_size_) {
    // Full of live and cleared elements: the cleared one in the slot gives way.
    if (arena_ == nullptr) delete_cleared(rep_->elements[current_size_]);
  } else if (current_size_ < rep_->allocated_size) {
    // A free slot beyond the cleared elements: the first cleared one moves there.
    rep_->elements[rep_->allocated_size++] = rep_->elements[current_size_];
  } else {
    ++rep_->allocated_size;
  }
  rep_->elements[current_size_++] = element;
}

void RepeatedPtrFieldBase::FreeRep() {
  if (rep_ != nullptr && arena_ == nullptr && rep_->has_blocks != kArrayInBlock) {
    ::operator delete(rep_, RepBytes(total_size_) + (HasBlocks() ? kPointerSize : 0));
  }
  rep_ = nullptr;
  total_size_ = 0;
  current_size_ = 0;
}

}  // namespace internal

RepeatedPtrField<std::string>::~RepeatedPtrField() {
  if (arena_ != nullptr || rep_ == nullptr) return;
  if (HasBlocks()) {
    DestroyElementsAndBlocks<std::string>([](std::string* s) { delete s; });
    return;
  }
  for (int i = 0; i < rep_->allocated_size; ++i) delete static_cast<std::string*>(element(i));
  FreeRep();
}

std::string* RepeatedPtrField<std::string>::Add() {
  if (void* cleared = TakeCleared()) return static_cast<std::string*>(cleared);
  return static_cast<std::string*>(AddOutOfLineHelper(Arena::Create<std::string>(arena_)));
}

namespace {

void DeleteHeapString(void* s) { delete static_cast<std::string*>(s); }
void DeleteHeapStringPiece(void* p) { delete static_cast<internal::StringPieceField*>(p); }
void DeleteHeapMessage(void* m) { delete static_cast<MessageLite*>(m); }

}  // namespace

void RepeatedPtrField<std::string>::AddAllocated(std::string* value) {
  if (arena_ != nullptr) arena_->AddCleanup(value, &DeleteHeapString);
  MakeRoomBesideCleared();
  UnsafeArenaAddAllocated(value, &DeleteHeapString);
}

void RepeatedPtrField<std::string>::Swap(RepeatedPtrField* other) {
  if (this == other) return;
  if (arena_ == other->arena_) {
    InternalSwap(other);
    return;
  }
  // Different arenas: copies, each side's on its own arena.
  RepeatedPtrField copy(other->arena_);
  for (int i = 0; i < size(); ++i) *copy.Add() = Get(i);
  Clear();
  for (int i = 0; i < other->size(); ++i) *Add() = other->Get(i);
  other->InternalSwap(&copy);
}

void RepeatedPtrField<std::string>::Clear() {
  for (int i = 0; i < current_size_; ++i) Mutable(i)->clear();
  ClearNonDestructive();
}

RepeatedPtrField<internal::StringPieceField>::~RepeatedPtrField() {
  if (arena_ != nullptr || rep_ == nullptr) return;
  for (int i = 0; i < rep_->allocated_size; ++i) {
    delete static_cast<internal::StringPieceField*>(element(i));
  }
  FreeRep();
}

internal::StringPieceField* RepeatedPtrField<internal::StringPieceField>::Add() {
  if (void* cleared = TakeCleared()) return static_cast<internal::StringPieceField*>(cleared);
  return static_cast<internal::StringPieceField*>(
      AddOutOfLineHelper(Arena::Create<internal::StringPieceField>(arena_, arena_)));
}

void RepeatedPtrField<internal::StringPieceField>::AddAllocated(
    internal::StringPieceField* value) {
  if (arena_ != nullptr) arena_->AddCleanup(value, &DeleteHeapStringPiece);
  UnsafeArenaAddAllocated(value, &DeleteHeapStringPiece);
}

void RepeatedPtrField<internal::StringPieceField>::Swap(RepeatedPtrField* other) {
  if (this == other) return;
  if (arena_ == other->arena_) {
    InternalSwap(other);
    return;
  }
  RepeatedPtrField copy(other->arena_);
  for (int i = 0; i < size(); ++i) copy.Add()->CopyFrom(Get(i).Get());
  Clear();
  for (int i = 0; i < other->size(); ++i) Add()->CopyFrom(other->Get(i).Get());
  other->InternalSwap(&copy);
}

void RepeatedPtrField<internal::StringPieceField>::Clear() {
  // Each element is kept for reuse; a heap element's buffer is freed, so that a cleared field
  // holds no bytes.
  for (int i = 0; i < current_size_; ++i) Mutable(i)->Clear();
  ClearNonDestructive();
}

void RepeatedPtrField<internal::StringPieceField>::RemoveLast() {
  Mutable(--current_size_)->Clear();
}

RepeatedPtrField<MessageLite>::~RepeatedPtrField() {
  if (arena_ != nullptr || rep_ == nullptr) return;
  if (HasBlocks()) {
    DestroyElementsAndBlocks<MessageLite>([](MessageLite* m) { delete m; });
    return;
  }
  for (int i = 0; i < rep_->allocated_size; ++i) delete static_cast<MessageLite*>(element(i));
  FreeRep();
}

MessageLite* RepeatedPtrField<MessageLite>::Add(const MessageLite& prototype) {
  if (MessageLite* cleared = AddFromCleared()) return cleared;
  return static_cast<MessageLite*>(AddOutOfLineHelper(prototype.New(arena_)));
}

void RepeatedPtrField<MessageLite>::AddAllocated(MessageLite* message) {
  // Placed after the live elements whatever cleared ones are kept; appending past them would
  // overwrite a cleared element's pointer.
  MakeRoomBesideCleared();
  UnsafeArenaAddAllocated(message, &DeleteHeapMessage);
}

void RepeatedPtrField<MessageLite>::Swap(RepeatedPtrField* other) {
  if (this == other) return;
  if (arena_ == other->arena_) {
    InternalSwap(other);
    return;
  }
  RepeatedPtrField copy(other->arena_);
  for (int i = 0; i < size(); ++i) copy.Add(Get(i))->CheckTypeAndMergeFrom(Get(i));
  Clear();
  for (int i = 0; i < other->size(); ++i) Add(other->Get(i))->CheckTypeAndMergeFrom(other->Get(i));
  other->InternalSwap(&copy);
}

void RepeatedPtrField<MessageLite>::Clear() {
  for (int i = 0; i < current_size_; ++i) Mutable(i)->Clear();
  ClearNonDestructive();
}

void RepeatedPtrField<MessageLite>::RemoveLast() { Mutable(--current_size_)->Clear(); }

}  // namespace msg
