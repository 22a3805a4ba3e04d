/*
 * Counts the messages of a message set by walking its raw unknown fields, collecting distinct
 * field numbers, and adding the extension set's own count.
 */
#include "msg/internal/generated_message_util.h"

#include <set>
#include <string_view>

#include "msg/internal/field_parsers.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/varint_parse.h"

namespace msg::internal {

int MessageSetNumMessages(const ExtensionSet& extensions, const std::string& unknown) {
  std::set<uint32_t> numbers;
  const char* ptr;
  ParseContext ctx(100, false, &ptr, std::string_view(unknown));
  while (!ctx.Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr || tag == 0) break;
    // Tag 26 gives field number 3 (26 >> 3); a repeated number counts once.
    numbers.insert(tag >> 3);
    ptr = UnknownFieldParse(tag, nullptr, ptr, &ctx);
    if (ptr == nullptr) break;
  }
  return static_cast<int>(numbers.size()) + extensions.NumExtensions();
}

}  // namespace msg::internal
