/*
 * Writes and runs the arena's destructor records: CreateNode packs the tag into the low bits of
 * the object address, and DestroyNode reads that word back, calls the matching destructor and
 * returns the node's size, with which a caller can step to the next node.
 */
#include "msg/internal/arena_cleanup.h"

#include <cstring>

#include "core/base/internal/raw_logging.h"

namespace msg {
namespace internal {
namespace cleanup {

namespace {
constexpr uintptr_t kTagMask = 3;

struct DynamicNode {
  uintptr_t object;
  void (*destructor)(void*);
};
}  // namespace

void CreateNode(Tag tag, void* pos, const void* object, void (*destructor)(void*)) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(object);
  switch (tag) {
    case Tag::kDynamic: {
      // The address is stored unchanged, so its low two bits must already be 0; one ending in
      // binary 01 would be read back as a string node.
      DynamicNode node{address, destructor};
      std::memcpy(pos, &node, sizeof(node));
      return;
    }
    case Tag::kString:
    case Tag::kCord: {
      const uintptr_t word = address + static_cast<uintptr_t>(tag);
      std::memcpy(pos, &word, sizeof(word));
      return;
    }
  }
  RAW_LOG(FATAL, "Corrupted cleanup tag: %d", static_cast<int>(tag));
}

size_t DestroyNode(const void* pos) {
  uintptr_t word;
  std::memcpy(&word, pos, sizeof(word));
  switch (static_cast<Tag>(word & kTagMask)) {
    case Tag::kDynamic: {
      DynamicNode node;
      std::memcpy(&node, pos, sizeof(node));
      node.destructor(reinterpret_cast<void*>(node.object));
      return sizeof(DynamicNode);
    }
    case Tag::kString:
      reinterpret_cast<std::string*>(word - 1)->~basic_string();
      return 8;
    case Tag::kCord:
      reinterpret_cast<core::Cord*>(word - 2)->~Cord();
      return 8;
  }
  RAW_LOG(FATAL, "Corrupted cleanup tag: %d", static_cast<int>(word & kTagMask));
  return 0;
}

}  // namespace cleanup
}  // namespace internal
}  // namespace msg
