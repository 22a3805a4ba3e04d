// Cleanup nodes of the message arena: destructors recorded in arena blocks and run when the arena
// dies.
//
// A node sits at 8-byte alignment inside a block; the low 2 bits of its first word are its tag:
//   0 general  16 bytes  object address (low bits 0), destructor taking the object address
//   1 string    8 bytes  address of a std::string, plus 1
//   2 cord      8 bytes  address of a core::Cord, plus 2
// The tag follows from the destructor: ArenaDestructObject<std::string> gives 1, the same for
// core::Cord gives 2, any other 0. Nodes are pushed downwards from a block's limit, so walking a
// block's nodes upwards runs the newest first. Nothing here allocates or locks.
#ifndef MSG_INTERNAL_ARENA_CLEANUP_H_
#define MSG_INTERNAL_ARENA_CLEANUP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/strings/cord.h"

namespace msg {
namespace internal {
namespace cleanup {

// The destructor the arena records for an object of type T.
template <typename T>
void arena_destruct_object(void* object) {
  static_cast<T*>(object)->~T();
}

enum class Tag : uintptr_t { kDynamic = 0, kString = 1, kCord = 2 };

inline constexpr size_t kNodeSizes[] = {16, 8, 8};

inline Tag TypeToTag(void (*destructor)(void*)) {
  if (destructor == &arena_destruct_object<std::string>) return Tag::kString;
  if (destructor == &arena_destruct_object<core::Cord>) return Tag::kCord;
  return Tag::kDynamic;
}

inline size_t Size(Tag tag) { return kNodeSizes[static_cast<uintptr_t>(tag)]; }

// Writes a node of `tag` at `pos`.
void CreateNode(Tag tag, void* pos, const void* object, void (*destructor)(void*));

// Runs the node at `pos` and returns its size.
size_t DestroyNode(const void* pos);

// The size of the node at `pos`, and the object it names (for prefetching).
inline size_t PeekSize(const void* pos) {
  return (*static_cast<const uintptr_t*>(pos) & 3) == 0 ? 16 : 8;
}
inline const void* NodeObject(const void* pos) {
  return reinterpret_cast<const void*>(*static_cast<const uintptr_t*>(pos) & ~uintptr_t{3});
}

}  // namespace cleanup
}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_ARENA_CLEANUP_H_
