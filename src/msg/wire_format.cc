/*
 * Reads, writes and measures unknown-field records, working from tags alone. SkipField decodes one
 * value by its wire type and calls itself for the fields inside a group, while SkipMessage repeats
 * it up to a terminator. Two writers put a set back out, plainly or as message-set items, and each
 * has a size function that must select the same records and count the same bytes.
 */
#include "msg/wire_format.h"

#include <climits>

#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/unknown_field_set.h"

namespace msg {
namespace internal {
namespace {

// The wire type sits in the low three bits of the first varint byte, so leaving it zero does not
// change the size. Field 15 gives 120 and one byte, field 16 gives 128 and two.
size_t UnknownTagSize(int number) {
  return io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(number) << 3);
}

}  // namespace

bool WireFormat::SkipField(io::CodedInputStream* input, uint32_t tag, UnknownFieldSet* unknown) {
  const int number = static_cast<int>(tag >> 3);
  if (number == 0) return false;
  switch (tag & 7) {
    case 0: {
      uint64_t value;
      if (!input->ReadVarint64(&value)) return false;
      if (unknown != nullptr) unknown->AddVarint(number, value);
      return true;
    }
    case 1: {
      uint64_t value;
      if (!input->ReadLittleEndian64(&value)) return false;
      if (unknown != nullptr) unknown->AddFixed64(number, value);
      return true;
    }
    case 2: {
      // Read whole: as a 32-bit varint a length of 2^32 or more would lose its high bits and
      // pass for a small one.
      uint64_t length;
      if (!input->ReadVarint64(&length)) return false;
      // Skip and ReadString are handed an int; 2147483648 would not fit and is refused before the
      // casts.
      if (length > static_cast<uint64_t>(INT_MAX)) return false;
      if (unknown == nullptr) return input->Skip(static_cast<int>(length));
      // The record is added before its bytes are read, so a failed read leaves it in the set.
      return input->ReadString(unknown->AddLengthDelimited(number), static_cast<int>(length));
    }
    case 3: {
      // Each nested group costs one more call of this function, so the stream's depth limit also
      // bounds the stack.
      if (!input->IncrementRecursionDepth()) return false;
      UnknownFieldSet* group = unknown == nullptr ? nullptr : unknown->AddGroup(number);
      while (true) {
        const uint32_t field_tag = input->ReadTag();
        if (field_tag == 0 || (field_tag & 7) == 4) {
          input->DecrementRecursionDepth();
          // Reached on an end-group tag and at the end of input alike. Group 3 opens with tag 27
          // and must close with 28; a zero tag or another group's end tag makes the field
          // malformed.
          return input->LastTagWas((static_cast<uint32_t>(number) << 3) | 4);
        }
        if (!SkipField(input, field_tag, group)) return false;
      }
    }
    case 5: {
      uint32_t value;
      if (!input->ReadLittleEndian32(&value)) return false;
      if (unknown != nullptr) unknown->AddFixed32(number, value);
      return true;
    }
    default:  // a stray end-group tag, or wire types 6 and 7
      return false;
  }
}

bool WireFormat::SkipMessage(io::CodedInputStream* input, UnknownFieldSet* unknown) {
  while (true) {
    const uint32_t tag = input->ReadTag();
    // An end-group tag counts as success, so a caller that expects the end of input has to look at
    // the stream's last tag.
    if (tag == 0 || (tag & 7) == 4) return true;
    if (!SkipField(input, tag, unknown)) return false;
  }
}

uint8_t* WireFormat::InternalSerializeUnknownFieldsToArray(const UnknownFieldSet& unknown,
                                                           uint8_t* target,
                                                           io::EpsCopyOutputStream* stream) {
  using Out = io::EpsCopyOutputStream;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    const uint32_t number = static_cast<uint32_t>(field.number());
    // Makes room for a tag of up to 5 bytes and a scalar of up to 10, stored below without further
    // checks.
    target = stream->EnsureSpace(target);
    switch (field.type()) {
      case UnknownField::kVarint:
        target = Out::WriteTag(number, 0, target);
        target = Out::UnsafeVarint(field.varint(), target);
        break;
      case UnknownField::kFixed32:
        target = Out::WriteTag(number, 5, target);
        target = io::CodedOutputStream::WriteLittleEndian32ToArray(field.fixed32(), target);
        break;
      case UnknownField::kFixed64:
        target = Out::WriteTag(number, 1, target);
        target = io::CodedOutputStream::WriteLittleEndian64ToArray(field.fixed64(), target);
        break;
      case UnknownField::kLengthDelimited:
        // Short values go in place through the stream's slop; longer ones across chunks.
        target = stream->WriteString(number, field.length_delimited(), target);
        break;
      case UnknownField::kGroup:
        target = Out::WriteTag(number, 3, target);
        target = InternalSerializeUnknownFieldsToArray(field.group(), target, stream);
        // The nested call may have used up the room reserved above, so it is reserved again before
        // the end tag.
        target = stream->EnsureSpace(target);
        target = Out::WriteTag(number, 4, target);
        break;
    }
  }
  return target;
}

uint8_t* WireFormat::InternalSerializeUnknownMessageSetItemsToArray(
    const UnknownFieldSet& unknown, uint8_t* target, io::EpsCopyOutputStream* stream) {
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    if (field.type() != UnknownField::kLengthDelimited) continue;
    target = stream->EnsureSpace(target);
    *target++ = 0x0B;  // start of item (group 1)
    *target++ = 0x10;  // type id (field 2, varint)
    // The field number becomes the type id: number 5 with the bytes "ab" comes out as 0B 10 05 1A
    // 02 61 62 0C.
    target = io::EpsCopyOutputStream::UnsafeVarint(static_cast<uint32_t>(field.number()), target);
    *target++ = 0x1A;  // message (field 3, length-delimited)
    target = field.InternalSerializeLengthDelimitedNoTag(target, stream);
    target = stream->EnsureSpace(target);
    *target++ = 0x0C;  // end of item
  }
  return target;
}

size_t WireFormat::ComputeUnknownFieldsSize(const UnknownFieldSet& unknown) {
  size_t size = 0;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    const size_t tag_size = UnknownTagSize(field.number());
    switch (field.type()) {
      case UnknownField::kVarint:
        size += tag_size + io::CodedOutputStream::VarintSize64(field.varint());
        break;
      case UnknownField::kFixed32:
        size += tag_size + 4;
        break;
      case UnknownField::kFixed64:
        size += tag_size + 8;
        break;
      case UnknownField::kLengthDelimited: {
        const size_t length = field.length_delimited().size();
        size += tag_size + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length)) +
                length;
        break;
      }
      case UnknownField::kGroup:
        // A group has no length prefix; its start and end tags carry the same number and so take
        // equal space.
        size += 2 * tag_size + ComputeUnknownFieldsSize(field.group());
        break;
    }
  }
  return size;
}

size_t WireFormat::ComputeUnknownMessageSetItemsSize(const UnknownFieldSet& unknown) {
  size_t size = 0;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    if (field.type() != UnknownField::kLengthDelimited) continue;
    size_t length;
    // A value held as a Cord is measured under the lock, which spares converting it to a string.
    if (field.LockLengthDelimitedAsCordSlow()) {
      length = field.locked_cord().size();
      field.UnlockLengthDelimited(UnknownField::kCordFree);
    } else {
      length = field.length_delimited().size();
    }
    // The 4 counts the one-byte tags 0B, 10, 1A and 0C. Type id 5 with two payload bytes gives 4 +
    // 1 + 1 + 2 = 8.
    size += 4 + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(field.number())) +
            io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length)) + length;
  }
  return size;
}

}  // namespace internal
}  // namespace msg
