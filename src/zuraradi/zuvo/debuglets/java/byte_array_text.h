// Text views of a captured byte[]: its bytes as standard Base64 and, when they
// are (nearly all) well-formed UTF-8, as a quoted string. A snapshot shows both
// views, "$utf8" and "$base64", ahead of the array's elements. Everything here
// is pure computation on the given bytes.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_ARRAY_TEXT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_ARRAY_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

// Standard Base64 (alphabet A-Z a-z 0-9 + /) of `length` bytes, padded with "="
// to a multiple of four characters.
std::string Base64Encode(const uint8_t* bytes, size_t length);

// The length of the longest prefix of `bytes` made of complete, well-formed
// UTF-8 characters: no overlong forms, no surrogates, nothing above U+10FFFF; a
// character cut off by the end of the input is not counted.
uint32_t ValidateUtf8(const uint8_t* bytes, size_t length);

// Appends the text views of a byte[] holding `bytes` to `out`: "$utf8" (type
// "String", the valid prefix between double quotes) when that prefix is not
// empty and leaves at most two bytes out, then "$base64" (type "String"). An
// empty array gets neither.
void AppendByteArrayTexts(const std::vector<uint8_t>& bytes,
                          std::vector<std::unique_ptr<VariableModel>>* out);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BYTE_ARRAY_TEXT_H_
