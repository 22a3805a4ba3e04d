// The shared record behind an error status that carries more than its code, and the process-wide
// settings of the status library.
//
// A StatusRep is created with `ref` 1 and changed only while `ref` is 1, i.e. while it is
// reachable from one status alone; shared records are immutable and copies of a status share
// them. `ref` changes with atomic read-modify-write operations.
#ifndef CORE_STATUS_INTERNAL_STATUS_INTERNAL_H_
#define CORE_STATUS_INTERNAL_STATUS_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/internal/atomic_hook.h"
#include "core/base/internal/size_returning_new.h"
#include "core/container/inlined_vector.h"
#include "core/strings/cord.h"
#include "core/types/source_location.h"

namespace core {
namespace status_internal {

// One payload: bytes keyed by a type URL (compared byte for byte, at most one per URL).
struct Payload {
  std::string type_url;
  Cord payload;
};

// Allocates the payload vector's heap blocks through the size-returning allocation, so that the
// vector takes the whole block the allocator hands out as its capacity.
template <typename T>
struct SizeReturningAllocator {
  using value_type = T;
  struct Allocation {
    T* ptr;
    size_t count;
  };

  SizeReturningAllocator() = default;
  template <typename U>
  SizeReturningAllocator(const SizeReturningAllocator<U>&) {}  // NOLINT: rebinding

  Allocation allocate_at_least(size_t n) {
    const pcmalloc_sized_ptr_t block = pcmalloc_size_returning_operator_new(n * sizeof(T));
    return {static_cast<T*>(block.p), block.n / sizeof(T)};
  }
  T* allocate(size_t n) { return allocate_at_least(n).ptr; }
  // Unsized: the capacity may leave the tail of the block uncounted, so n * sizeof(T) can differ
  // from the size the block was allocated with.
  void deallocate(T* p, size_t) { ::operator delete(p); }

  friend bool operator==(const SizeReturningAllocator&, const SizeReturningAllocator&) {
    return true;
  }
};

using Payloads = InlinedVector<Payload, 1, SizeReturningAllocator<Payload>>;

// The stack-trace payload: records of kStackTraceRecordSize bytes in host byte order, a signed
// 64-bit depth (0 to kStackTraceMaxDepth) followed by kStackTraceMaxDepth 64-bit return
// addresses of which the first `depth` are meaningful.
inline constexpr char kStackTraceUrl[] = "CoreStatusStackTracePayload";
inline constexpr int kStackTraceMaxDepth = 20;
struct StackTraceRecord {
  int64_t depth;
  uint64_t frames[kStackTraceMaxDepth];
};
inline constexpr size_t kStackTraceRecordSize = sizeof(StackTraceRecord);
static_assert(kStackTraceRecordSize == 168);

struct StatusRep {
  StatusRep(int code_arg, std::string_view message_arg) : code(code_arg), message(message_arg) {}

  std::atomic<int32_t> ref{1};
  int32_t code;
  std::string message;
  std::vector<SourceLocation> source_locations;  // in the order added
  std::unique_ptr<Payloads> payloads;            // null until the first payload
};

// Raw codes outside 0 to 16 read as 2 (UNKNOWN).
constexpr int MapToLocalCode(int value) { return value >= 0 && value <= 16 ? value : 2; }

// Set by core::StatusSavesStackTrace; read by every error-status constructor.
extern std::atomic<bool> g_save_stack_trace;

// Renders a payload for the text of a status; no value means "print the escaped bytes".
using StatusPayloadPrinter = std::optional<std::string> (*)(std::string_view type_url,
                                                             const Cord& payload);
// Only the first installation takes effect.
void SetStatusPayloadPrinter(StatusPayloadPrinter printer);
// The installed printer, or null when none is.
StatusPayloadPrinter GetStatusPayloadPrinter();

}  // namespace status_internal
}  // namespace core

#endif  // CORE_STATUS_INTERNAL_STATUS_INTERNAL_H_
