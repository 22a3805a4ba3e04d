// Where the members of a generated message class go. After the 16 bytes of the `MessageLite`
// base come the has-bit words, the extension set and the inlined-string donation words; then the
// fields (a real oneof as one union of its members) by falling size, in declaration order within
// a size; then the pointer to the split part, the oneof case words and the cached size. Split
// fields live in the split part, laid out by the same rule from offset 0.
//
// Offsets follow the sizes of the runtime's member types on x86-64; generated classes declare
// their members in this order, so the compiler places them where this layout says.
#ifndef MSG_COMPILER_CLASS_LAYOUT_H_
#define MSG_COMPILER_CLASS_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "msg/compiler/table_facts.h"
#include "msg/tablegen/parse_table_builder.h"

namespace msg::compiler {

struct ClassLayout {
  internal::MessagePlacement placement;
  // Indices into the facts' fields, in member order (a oneof's members together at its union).
  std::vector<int> member_order;
  std::vector<int> split_order;
  uint32_t size = 0;
};

// False, with `error` set, when the has-bit words or the extension set would lie past the 16-bit
// offsets that a parse table can hold. `with_descriptors`: the class is a msg::Message, whose map
// fields keep a repeated view beside the map.
bool LayoutClass(const MessageTableFacts& facts, const MessageModel& message, ClassLayout* out,
                 std::string* error, bool with_descriptors = false);

}  // namespace msg::compiler

#endif  // MSG_COMPILER_CLASS_LAYOUT_H_
