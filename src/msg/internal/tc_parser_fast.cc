// The fast-path parsers: one handler per (value kind, cardinality, tag width), reached through a
// table's fast entries with everything it needs in the entry's data word. A handler takes only
// its narrow common case; anything else goes to MiniParse with the arguments unchanged.
//
// `data` arrives XORed with the two bytes at `ptr`, so the tag test is a zero test of its low 8
// (one-byte tags) or 16 bits (two-byte tags). Repeated and packed forms of the scalar kinds take
// the other encoding of their field too when the mismatch is exactly the wire-type difference.
#include <cstring>
#include <new>
#include <type_traits>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/string_layout.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/varint_parse.h"
#include "msg/message_lite.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/utf8_range.h"

namespace msg {
namespace internal {

namespace fl = field_layout;

namespace {

// Wire-type differences between the unpacked encodings and the packed one (2).
constexpr uint32_t kVarintPackedFlip = 0 ^ 2;
constexpr uint32_t kFixed32PackedFlip = 5 ^ 2;
constexpr uint32_t kFixed64PackedFlip = 1 ^ 2;
// Cords of up to this many bytes lying in the buffer are assigned directly.
constexpr int kMaxDirectCordBytes = 512;
// Aux entry of the inlined-string donation words.
constexpr size_t kInlinedDonationAux = 0;

template <typename T>
T Load(const char* ptr) {
  T v;
  std::memcpy(&v, ptr, sizeof(T));
  return v;
}

template <typename TagType>
bool TagMatches(TcFieldData data) {
  return data.coded_tag<TagType>() == 0;
}

uint64_t HasBit(TcFieldData data) { return uint64_t{1} << (data.hasbit_idx() & 63); }

// A decoded varint as the value of a field of type FieldType.
template <typename FieldType, bool kZigZag>
FieldType Convert(uint64_t raw) {
  if constexpr (std::is_same_v<FieldType, bool>) {
    return raw != 0;
  } else if constexpr (kZigZag && sizeof(FieldType) == 4) {
    return static_cast<FieldType>(ZigZagDecode32(static_cast<uint32_t>(raw)));
  } else if constexpr (kZigZag) {
    return static_cast<FieldType>(ZigZagDecode64(raw));
  } else {
    return static_cast<FieldType>(raw);
  }
}

template <uint16_t kXform>
bool EnumValid(int32_t value, const TcParseTableBase::FieldAux& aux) {
  if constexpr (kXform == fl::kTvRange) {
    const int64_t start = aux.enum_range.start;
    return value >= start && value < start + aux.enum_range.length;
  } else {
    return aux.enum_validator(value);
  }
}

template <uint8_t kMin>
bool SmallRangeValid(uint8_t byte, uint8_t max) {
  if constexpr (kMin == 0) {
    return byte <= max;
  } else {
    return static_cast<uint8_t>(byte - 1) < max;
  }
}

}  // namespace

#define MSG_TC_PARAMS                                                              \
  MessageLite *msg, const char *ptr, ParseContext *ctx, TcFieldData data, \
      const TcParseTableBase *table, uint64_t hasbits
#define MSG_TC_ARGS msg, ptr, ctx, data, table, hasbits

struct TcParser::FastBodies {
  // -------------------------------------------------------------------------------------------
  // Varints

  template <typename TagType, typename FieldType, bool kZigZag>
  static const char* SingularVarint(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    ptr += sizeof(TagType);
    hasbits |= HasBit(data);
    constexpr bool kWholeInline = sizeof(TagType) == 1 && !kZigZag;
    if constexpr (kWholeInline) {
      const auto [next, raw] = VarintParse64(ptr);
      if (next == nullptr) return Error(MSG_TC_ARGS);
      RefAt<FieldType>(msg, data.offset()) = Convert<FieldType, kZigZag>(raw);
      return ToTagDispatch(msg, next, ctx, table, hasbits);
    } else {
      const uint8_t first = static_cast<uint8_t>(*ptr);
      if (first & 0x80) {
        return SingularVarBigint<FieldType, TagType, kZigZag>(MSG_TC_ARGS);
      }
      RefAt<FieldType>(msg, data.offset()) = Convert<FieldType, kZigZag>(first);
      return ToTagDispatch(msg, ptr + 1, ctx, table, hasbits);
    }
  }

  // A one-byte tag and a value byte of 0 or 1, tested together.
  static const char* SingularBool1(MSG_TC_PARAMS) {
    if ((data.data & 0xFEFF) != 0) return MiniParse(MSG_TC_ARGS);
    RefAt<bool>(msg, data.offset()) = ((data.data >> 8) & 1) != 0;
    return ToTagDispatch(msg, ptr + 2, ctx, table, hasbits | HasBit(data));
  }

  template <typename TagType, typename FieldType, bool kZigZag>
  static const char* RepeatedVarint(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return PackedVarint<TagType, FieldType, kZigZag>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    auto& field = RefAt<RepeatedField<FieldType>>(msg, data.offset());
    const TagType expected = Load<TagType>(ptr);
    do {
      const auto [next, raw] = VarintParse64(ptr + sizeof(TagType));
      if (next == nullptr) return Error(MSG_TC_ARGS);
      field.Add(Convert<FieldType, kZigZag>(raw));
      ptr = next;
      if (ptr >= ctx->limit_end()) break;
    } while (Load<TagType>(ptr) == expected);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, typename FieldType, bool kZigZag>
  static const char* PackedVarint(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return RepeatedVarint<TagType, FieldType, kZigZag>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    SyncHasbits(msg, hasbits, table);
    return TcParser::PackedVarint<TagType, FieldType, kZigZag>(msg, ptr, ctx, data, table);
  }

  // -------------------------------------------------------------------------------------------
  // Fixed-width values

  template <typename TagType, typename FieldType>
  static const char* SingularFixed(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    ptr += sizeof(TagType);
    std::memcpy(&RefAt<FieldType>(msg, data.offset()), ptr, sizeof(FieldType));
    return ToTagDispatch(msg, ptr + sizeof(FieldType), ctx, table, hasbits | HasBit(data));
  }

  template <typename FieldType>
  static constexpr uint32_t FixedFlip() {
    return sizeof(FieldType) == 4 ? kFixed32PackedFlip : kFixed64PackedFlip;
  }

  template <typename TagType, typename FieldType>
  static const char* RepeatedFixed(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == FixedFlip<FieldType>()) {
        data.data ^= FixedFlip<FieldType>();
        return PackedFixed<TagType, FieldType>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    auto& field = RefAt<RepeatedField<FieldType>>(msg, data.offset());
    const TagType expected = Load<TagType>(ptr);
    do {
      field.Add(Load<FieldType>(ptr + sizeof(TagType)));
      ptr += sizeof(TagType) + sizeof(FieldType);
      if (ptr >= ctx->limit_end()) break;
    } while (Load<TagType>(ptr) == expected);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, typename FieldType>
  static const char* PackedFixed(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == FixedFlip<FieldType>()) {
        data.data ^= FixedFlip<FieldType>();
        return RepeatedFixed<TagType, FieldType>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    SyncHasbits(msg, hasbits, table);
    int size;
    ptr = ReadSize(ptr + sizeof(TagType), &size);
    if (ptr == nullptr) return nullptr;
    return ctx->ReadPackedFixed(ptr, size, &RefAt<RepeatedField<FieldType>>(msg, data.offset()));
  }

  // -------------------------------------------------------------------------------------------
  // Enums

  template <typename TagType, uint16_t kXform>
  static const char* SingularEnum(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    const auto [next, raw] = VarintParse64(ptr + sizeof(TagType));
    if (next == nullptr) return Error(MSG_TC_ARGS);
    const int32_t value = static_cast<int32_t>(raw);
    if (!EnumValid<kXform>(value, *table->field_aux(data.aux_idx()))) {
      return FastUnknownEnumFallback(MSG_TC_ARGS);
    }
    RefAt<int32_t>(msg, data.offset()) = value;
    return ToTagDispatch(msg, next, ctx, table, hasbits | HasBit(data));
  }

  template <typename TagType, uint16_t kXform>
  static const char* RepeatedEnum(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return PackedEnum<TagType, kXform>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    auto& field = RefAt<RepeatedField<int32_t>>(msg, data.offset());
    const TcParseTableBase::FieldAux aux = *table->field_aux(data.aux_idx());
    const TagType expected = Load<TagType>(ptr);
    do {
      const auto [next, raw] = VarintParse64(ptr + sizeof(TagType));
      if (next == nullptr) return Error(MSG_TC_ARGS);
      const int32_t value = static_cast<int32_t>(raw);
      // The element becomes an unknown field; parsing goes on from the fast entries.
      if (!EnumValid<kXform>(value, aux)) return FastUnknownEnumFallback(MSG_TC_ARGS);
      field.Add(value);
      ptr = next;
      if (ptr >= ctx->limit_end()) break;
    } while (Load<TagType>(ptr) == expected);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, uint16_t kXform>
  static const char* PackedEnum(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return RepeatedEnum<TagType, kXform>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    SyncHasbits(msg, hasbits, table);
    return TcParser::PackedEnum<TagType, kXform>(msg, ptr, ctx, data, table);
  }

  // Enums valid from kMin to the largest value in data's aux byte; a value byte is tested with
  // the tag, and anything else (a multi-byte value too) goes to MiniParse.
  template <typename TagType, uint8_t kMin>
  static const char* SingularEnumSmallRange(MSG_TC_PARAMS) {
    const uint8_t byte = static_cast<uint8_t>(ptr[sizeof(TagType)]);
    if (!TagMatches<TagType>(data) || !SmallRangeValid<kMin>(byte, data.aux_idx())) {
      return MiniParse(MSG_TC_ARGS);
    }
    RefAt<int32_t>(msg, data.offset()) = byte;
    return ToTagDispatch(msg, ptr + sizeof(TagType) + 1, ctx, table, hasbits | HasBit(data));
  }

  template <typename TagType, uint8_t kMin>
  static const char* RepeatedEnumSmallRange(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return PackedEnumSmallRange<TagType, kMin>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    auto& field = RefAt<RepeatedField<int32_t>>(msg, data.offset());
    const uint8_t max = data.aux_idx();
    const TagType expected = Load<TagType>(ptr);
    do {
      const uint8_t byte = static_cast<uint8_t>(ptr[sizeof(TagType)]);
      // MiniParse validates this element through the field entry; the ones before it stay.
      if (!SmallRangeValid<kMin>(byte, max)) return MiniParse(MSG_TC_ARGS);
      field.Add(byte);
      ptr += sizeof(TagType) + 1;
      if (ptr >= ctx->limit_end()) break;
    } while (Load<TagType>(ptr) == expected);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, uint8_t kMin>
  static const char* PackedEnumSmallRange(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) {
      if (data.coded_tag<TagType>() == kVarintPackedFlip) {
        data.data ^= kVarintPackedFlip;
        return RepeatedEnumSmallRange<TagType, kMin>(MSG_TC_ARGS);
      }
      return MiniParse(MSG_TC_ARGS);
    }
    SyncHasbits(msg, hasbits, table);
    return TcParser::PackedEnumSmallRange<TagType, kMin>(msg, ptr, ctx, data, table);
  }

  // -------------------------------------------------------------------------------------------
  // Strings

  // Checks text a field requires to be valid UTF-8; reports it when it is not.
  template <typename TagType>
  static bool Utf8Ok(std::string_view text, uint32_t tag, const TcParseTableBase* table) {
    if (utf8_range::IsStructurallyValid(text)) return true;
    ReportFastUtf8Error(tag, table);
    return false;
  }

  template <typename TagType, bool kUtf8>
  static const char* SingularString(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    ptr += sizeof(TagType);
    hasbits |= HasBit(data);
    auto& field = RefAt<ArenaStringPtr>(msg, data.offset());
    Arena* arena = msg->GetArena();
    ptr = arena != nullptr ? ctx->ReadArenaString(ptr, &field, arena)
                           : ctx->ReadHeapString(ptr, &field);
    if (ptr == nullptr) return Error(MSG_TC_ARGS);
    if (kUtf8 && !Utf8Ok<TagType>(field.Get(), tag, table)) return Error(MSG_TC_ARGS);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, bool kUtf8>
  static const char* SingularInlinedString(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    ptr += sizeof(TagType);
    hasbits |= HasBit(data);
    auto& field = RefAt<InlinedStringField>(msg, data.offset());
    Arena* arena = msg->GetArena();
    if (arena != nullptr) {
      const uint32_t words = table->field_aux(kInlinedDonationAux)->offset;
      ptr = ctx->ReadArenaString(ptr, &field, arena, &RefAt<uint32_t>(msg, words),
                                 data.aux_idx(), msg);
    } else {
      ptr = InlineGreedyStringParser(field.UnsafeMutablePointer(), ptr, ctx);
    }
    if (ptr == nullptr) return Error(MSG_TC_ARGS);
    if (kUtf8 && !Utf8Ok<TagType>(field.Get(), tag, table)) return Error(MSG_TC_ARGS);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, bool kUtf8>
  static const char* SingularCord(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    hasbits |= HasBit(data);
    int size;
    ptr = ReadSize(ptr + sizeof(TagType), &size);
    if (ptr == nullptr) return Error(MSG_TC_ARGS);
    auto& cord = RefAt<core::Cord>(msg, data.offset());
    const int direct = std::min<int>(kMaxDirectCordBytes,
                                     static_cast<int>(ctx->buffer_end() + 16 - ptr));
    if (size <= direct) {
      cord = std::string_view(ptr, static_cast<size_t>(size));
      ptr += size;
    } else {
      ptr = ctx->ReadCord(ptr, size, &cord);
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
    }
    if (kUtf8 && !UniLib::IsStructurallyValid(cord)) {
      ReportFastUtf8Error(tag, table);
      return Error(MSG_TC_ARGS);
    }
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  template <typename TagType, bool kUtf8>
  static const char* RepeatedString(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    auto& field = RefAt<RepeatedPtrFieldBase>(msg, data.offset());
    Arena* arena = field.GetArena();
    if (arena != nullptr) {
      // Strings go straight into the string blocks of this thread's serial arena when the
      // thread's cache holds the field's arena and no cleared element waits for reuse.
      SerialArena* serial = arena->impl().CachedSerialArena();
      if (serial != nullptr &&
          (field.rep_ == nullptr || field.current_size_ == field.rep_->allocated_size)) {
        return RepeatedStringOnArena<TagType, kUtf8>(MSG_TC_ARGS, field, serial);
      }
    } else if (field.rep_ == nullptr || field.current_size_ == field.rep_->allocated_size) {
      return RepeatedStringOnHeap<TagType, kUtf8>(MSG_TC_ARGS, field);
    }
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    const TagType expected = Load<TagType>(ptr);
    do {
      auto* s = static_cast<std::string*>(field.TakeCleared());
      if (s == nullptr) {
        // A full array grows once for the run of elements in sight, not one step at a time.
        if (field.rep_ == nullptr || field.rep_->allocated_size == field.total_size_) {
          field.InternalExtend(StringRunAhead(ptr, ctx->limit_end(), expected));
        }
        // On an arena a new string is a slot of the arena's string blocks.
        s = arena != nullptr ? new (arena->AllocateFromStringBlock()) std::string()
                             : new std::string();
        field.AddOutOfLineHelper(s);
      }
      ptr = InlineGreedyStringParser(s, ptr + sizeof(TagType), ctx);
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
      if (kUtf8 && !Utf8Ok<TagType>(*s, tag, table)) return Error(MSG_TC_ARGS);
      if (ptr >= ctx->limit_end()) break;
    } while (Load<TagType>(ptr) == expected);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  // A short string is built in place in a string slot by one fixed copy of the whole inline
  // buffer, characters and whatever input follows them, before its length and terminator are
  // written. The copy may reach up to kSlopBytes past the buffer end, which is always readable,
  // so it needs the characters to start at least kShortStringMargin bytes before the limit end
  // (which never lies past the buffer end). Characters that run past the limit leave the
  // position past it, which the parse loop reports.
  static constexpr size_t kShortStringCopy = string_layout::kInlineCapacity + 1;
  static constexpr ptrdiff_t kShortStringMargin =
      static_cast<ptrdiff_t>(kShortStringCopy) - ParseContext::kSlopBytes;
  static_assert(kShortStringCopy == string_layout::kObjectSize - string_layout::kCapacityOffset,
                "the copy fills exactly the inline buffer");

  // Builds the short string of `length` characters at `chars` in `slot`.
  static std::string* BuildShortString(void* slot, const char* chars, size_t length) {
    return string_layout::ConstructInlineFromReadable(slot, chars, length);
  }

  // The number of elements, at least 1, of the run of `expected` tags starting at `ptr` whose
  // tags start before `end` (the limit end, which is never past the buffer end, so a tag and a
  // one-byte length there are readable), stopping after the first length longer than one byte
  // and at kMaxRunAhead. Lets a field grow once for the elements in sight instead of step by
  // step; elements past them grow it as usual.
  static constexpr int kMaxRunAhead = 256;
  template <typename TagType>
  static int StringRunAhead(const char* ptr, const char* end, TagType expected) {
    int n = 0;
    do {
      const uint8_t length = static_cast<uint8_t>(ptr[sizeof(TagType)]);
      ++n;
      if (length >= 0x80) break;
      ptr += sizeof(TagType) + 1 + length;
    } while (n < kMaxRunAhead && ptr < end && Load<TagType>(ptr) == expected);
    return n;
  }

  // How many length-delimited elements with the tag `expected` follow one another from `ptr` (at
  // the first one's tag) before `end`, the first counted always, up to kMaxRunAhead; a length of
  // three varint bytes or more ends the count after its element.
  template <typename TagType>
  static int MessageRunAhead(const char* ptr, const char* end, TagType expected) {
    int n = 0;
    do {
      const auto* p = reinterpret_cast<const uint8_t*>(ptr + sizeof(TagType));
      size_t length = p[0];
      ++n;
      if (length >= 0x80) {
        if (p[1] >= 0x80) break;
        length = (length & 0x7F) | size_t{p[1]} << 7;
        ++p;
      }
      ptr = reinterpret_cast<const char*>(p + 1) + length;
    } while (n < kMaxRunAhead && ptr < end && Load<TagType>(ptr) == expected);
    return n;
  }

  template <typename TagType, bool kUtf8>
  static const char* RepeatedStringOnArena(MSG_TC_PARAMS, RepeatedPtrFieldBase& field,
                                           SerialArena* serial) {
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    const TagType expected = Load<TagType>(ptr);
    while (true) {
      if (field.current_size_ == field.total_size_) {
        if (field.rep_ == nullptr) {
          // A first array, taken from the serial arena at hand, of 64 bytes: room for seven
          // strings, without a look ahead at the run, whose own pass over the few strings of a
          // common run cost more than the array it would save. A longer run grows it once.
          constexpr int kFirstCapacity = 7;
          auto* rep = static_cast<RepeatedPtrFieldBase::Rep*>(
              serial->AllocateForArray(RepeatedPtrFieldBase::kRepHeaderSize +
                                       sizeof(void*) * static_cast<size_t>(kFirstCapacity)));
          rep->allocated_size = 0;
          field.rep_ = rep;
          field.total_size_ = kFirstCapacity;
        } else {
          field.InternalExtend(StringRunAhead(ptr, ctx->limit_end(), expected));
        }
      }
      // Short strings while the array has room, with the field's counts held here: the stores
      // into the string slots would otherwise have them reloaded for every element.
      RepeatedPtrFieldBase::Rep* const rep = field.rep_;
      int size = field.current_size_;
      const int total = field.total_size_;
      const char* const limit_end = ctx->limit_end();
      do {
        const char* chars = ptr + sizeof(TagType) + 1;
        const size_t length = static_cast<uint8_t>(chars[-1]);
        void* slot;
        if (length > string_layout::kInlineCapacity || limit_end - chars < kShortStringMargin ||
            (slot = serial->TryAllocateFromStringBlock()) == nullptr) {
          break;
        }
        std::string* s = BuildShortString(slot, chars, length);
        rep->elements[size++] = s;
        ptr = chars + length;
        const bool bad = kUtf8 && !Utf8Ok<TagType>(*s, tag, table);
        if (bad || ptr >= limit_end || Load<TagType>(ptr) != expected) {
          rep->allocated_size = size;
          field.current_size_ = size;
          if (bad) return Error(MSG_TC_ARGS);
          return ToTagDispatch(msg, ptr, ctx, table, hasbits);
        }
      } while (size < total);
      rep->allocated_size = size;
      field.current_size_ = size;
      if (size == total) continue;
      // A longer string, or one near the limit, or the first of a new string block.
      int length;
      const char* p = ReadSize(ptr + sizeof(TagType), &length);
      if (p == nullptr) return Error(MSG_TC_ARGS);
      std::string* s = new (serial->AllocateFromStringBlock()) std::string();
      ptr = ctx->ReadString(p, length, s);
      field.rep_->elements[field.current_size_++] = s;
      ++field.rep_->allocated_size;
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
      if (kUtf8 && !Utf8Ok<TagType>(*s, tag, table)) return Error(MSG_TC_ARGS);
      if (ptr >= ctx->limit_end() || Load<TagType>(ptr) != expected) {
        return ToTagDispatch(msg, ptr, ctx, table, hasbits);
      }
    }
  }

  // The heap form of RepeatedStringOnArena: the strings of a run in sight of two or more, or
  // of any run that starts the field's array, are slots of one string block the field owns
  // (one allocation for them all, and for a first array too, besides a long string's
  // characters); past the field's last block each string is an allocation of its own, a short
  // one built in place.
  template <typename TagType, bool kUtf8>
  static const char* RepeatedStringOnHeap(MSG_TC_PARAMS, RepeatedPtrFieldBase& field) {
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    const TagType expected = Load<TagType>(ptr);
    std::string* slot = nullptr;  // the free slots of the current block: [slot, slots_end)
    std::string* slots_end = nullptr;
    bool blocks_left = true;
    while (true) {
      if (slot == slots_end) {
        const bool full = field.current_size_ == field.total_size_;
        if (full || blocks_left) {
          const int run = StringRunAhead(ptr, ctx->limit_end(), expected);
          if (blocks_left && (run >= 2 || field.rep_ == nullptr)) {
            slot = static_cast<std::string*>(field.ExtendWithBlock(run, sizeof(std::string)));
            blocks_left = slot != nullptr;
            slots_end = slot == nullptr ? nullptr : slot + run;
          } else if (full) {
            field.InternalExtend(run);
          }
        }
      }
      void* memory = slot != slots_end ? static_cast<void*>(slot++) : nullptr;
      const char* chars = ptr + sizeof(TagType) + 1;
      const size_t length = static_cast<uint8_t>(chars[-1]);
      std::string* s;
      if (length <= string_layout::kInlineCapacity &&
          ctx->limit_end() - chars >= kShortStringMargin) {
        if (memory == nullptr) memory = ::operator new(string_layout::kObjectSize);
        s = BuildShortString(memory, chars, length);
        ptr = chars + length;
      } else if (memory != nullptr) {
        s = new (memory) std::string();
        ptr = InlineGreedyStringParser(s, ptr + sizeof(TagType), ctx);
      } else {
        ptr = ctx->ReadNewHeapString(ptr + sizeof(TagType), &s);
      }
      field.rep_->elements[field.current_size_++] = s;
      ++field.rep_->allocated_size;
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
      if (kUtf8 && !Utf8Ok<TagType>(*s, tag, table)) return Error(MSG_TC_ARGS);
      if (ptr >= ctx->limit_end() || Load<TagType>(ptr) != expected) {
        return ToTagDispatch(msg, ptr, ctx, table, hasbits);
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  // Sub-messages and groups

  template <bool kTable>
  static const MessageLite* Prototype(const TcParseTableBase* table, TcFieldData data) {
    const TcParseTableBase::FieldAux& aux = *table->field_aux(data.aux_idx());
    if constexpr (kTable) {
      return aux.table->default_instance;
    } else {
      return aux.message_default;
    }
  }

  // Parses one element into `sub`; `ptr` is after the tag `tag`.
  template <bool kGroup, bool kTable>
  static const char* ParseSub(MessageLite* sub, const char* ptr, ParseContext* ctx,
                              TcFieldData data, const TcParseTableBase* table, uint32_t tag) {
    if constexpr (!kGroup && !kTable) {
      return ctx->ParseMessage(sub, ptr);
    } else if constexpr (!kGroup) {
      ParseContext::LimitToken token;
      ptr = ctx->ReadSizeAndPushLimitAndDepthInlined(ptr, &token);
      if (ptr == nullptr) return nullptr;
      ptr = ParseLoop(sub, ptr, ctx, table->field_aux(data.aux_idx())->table);
      ctx->IncrementDepth();
      if (!ctx->PopLimit(token)) return nullptr;
      return ptr;
    } else {
      if (!ctx->DecrementDepth()) return nullptr;
      ctx->IncrementGroupDepth();
      if constexpr (kTable) {
        ptr = ParseLoop(sub, ptr, ctx, table->field_aux(data.aux_idx())->table);
      } else {
        ptr = sub->_InternalParse(ptr, ctx);
      }
      ctx->IncrementDepth();
      ctx->DecrementGroupDepth();
      if (!ctx->ConsumeEndGroup(tag)) return nullptr;
      return ptr;
    }
  }

  template <typename TagType, bool kGroup, bool kTable>
  static const char* SingularMessage(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    // Written back at once: the nested parse may take long and may fail.
    hasbits |= HasBit(data);
    SyncHasbits(msg, hasbits, table);
    MessageLite*& field = RefAt<MessageLite*>(msg, data.offset());
    if (field == nullptr) field = Prototype<kTable>(table, data)->New(msg->GetArena());
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    return ParseSub<kGroup, kTable>(field, ptr + sizeof(TagType), ctx, data, table, tag);
  }

  template <typename TagType, bool kGroup, bool kTable>
  static const char* RepeatedMessage(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    SyncHasbits(msg, hasbits, table);
    auto& field = RefAt<RepeatedPtrFieldBase>(msg, data.offset());
    if constexpr (!kGroup) {
      if (field.GetArena() == nullptr) {
        return RepeatedMessageOnHeap<TagType, kTable>(MSG_TC_ARGS, field);
      }
    }
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    const TagType expected = Load<TagType>(ptr);
    while (true) {
      auto* sub = static_cast<MessageLite*>(field.TakeCleared());
      if (sub == nullptr) {
        sub = NewFromPrototypeHelper(Prototype<kTable>(table, data), field.GetArena());
        if (field.rep_ != nullptr && field.current_size_ < field.total_size_) {
          // Room in the array, and no cleared element after the current size: append here.
          field.rep_->elements[field.current_size_++] = sub;
          ++field.rep_->allocated_size;
        } else {
          field.AddOutOfLineHelper(sub);
        }
      }
      ptr = ParseSub<kGroup, kTable>(sub, ptr + sizeof(TagType), ctx, data, table, tag);
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
      if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
      if (Load<TagType>(ptr) != expected) return ToTagDispatch(msg, ptr, ctx, table, hasbits);
    }
  }

  // The heap form of RepeatedMessage for length-delimited elements: the messages of a run in
  // sight of two or more, or of any run that starts the field's array, are built in the slots of
  // one block the field owns, when their class allows it; past the field's last block each is a
  // New of its own.
  template <typename TagType, bool kTable>
  static const char* RepeatedMessageOnHeap(MSG_TC_PARAMS, RepeatedPtrFieldBase& field) {
    const uint32_t tag = DecodeFastTag<TagType>(ptr);
    const TagType expected = Load<TagType>(ptr);
    char* slot = nullptr;  // the free slots of the current block: [slot, slots_end)
    char* slots_end = nullptr;
    size_t slot_bytes = 0;
    bool blocks_left = true;
    while (true) {
      auto* sub = static_cast<MessageLite*>(field.TakeCleared());
      if (sub == nullptr && blocks_left && slot == slots_end) {
        slot_bytes = Prototype<kTable>(table, data)->InPlaceSize();
        const int run = slot_bytes == 0 ? 0 : MessageRunAhead(ptr, ctx->limit_end(), expected);
        if (run >= 2 || (run == 1 && field.rep_ == nullptr)) {
          slot = static_cast<char*>(field.ExtendWithBlock(run, slot_bytes));
          slots_end = slot == nullptr ? nullptr : slot + slot_bytes * static_cast<size_t>(run);
        }
        blocks_left = slot_bytes != 0 && (run < 2 || slot != nullptr);
      }
      if (sub == nullptr && slot != slots_end) {
        // The block's array room was made with it.
        sub = Prototype<kTable>(table, data)->NewInPlace(slot);
        slot += slot_bytes;
        field.rep_->elements[field.current_size_++] = sub;
        ++field.rep_->allocated_size;
      } else if (sub == nullptr) {
        sub = NewFromPrototypeHelper(Prototype<kTable>(table, data), nullptr);
        if (field.rep_ != nullptr && field.current_size_ < field.total_size_) {
          field.rep_->elements[field.current_size_++] = sub;
          ++field.rep_->allocated_size;
        } else {
          field.AddOutOfLineHelper(sub);
        }
      }
      ptr = ParseSub<false, kTable>(sub, ptr + sizeof(TagType), ctx, data, table, tag);
      if (ptr == nullptr) return Error(MSG_TC_ARGS);
      if (ptr >= ctx->limit_end()) return ToParseLoop(msg, ptr, ctx, table, hasbits);
      if (Load<TagType>(ptr) != expected) return ToTagDispatch(msg, ptr, ctx, table, hasbits);
    }
  }

  template <typename TagType>
  static const char* LazyMessage(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    const TcParseTableBase::FieldAux* aux = table->field_aux(data.aux_idx());
    ctx->set_verify_function(aux[1].verify_func);
    hasbits |= HasBit(data);
    ParseContext::LimitToken token;
    ptr = ctx->ReadSizeAndPushLimitAndDepth(ptr + sizeof(TagType), &token);
    if (ptr == nullptr) {
      ctx->set_verify_function(nullptr);
      return Error(MSG_TC_ARGS);
    }
    ptr = RefAt<LazyField>(msg, data.offset())
              ._InternalParse(aux[0].message_default, msg->GetArena(), 1, ptr, ctx);
    ctx->IncrementDepth();
    const bool at_limit = ctx->PopLimit(token);
    ctx->set_verify_function(nullptr);
    if (!at_limit || ptr == nullptr) return Error(MSG_TC_ARGS);
    return ToTagDispatch(msg, ptr, ctx, table, hasbits);
  }

  // The end-group tag of the group this table parses: data bits 16-31 hold it decoded.
  template <typename TagType>
  static const char* EndGroup(MSG_TC_PARAMS) {
    if (!TagMatches<TagType>(data)) return MiniParse(MSG_TC_ARGS);
    ctx->SetLastTag(static_cast<uint16_t>(data.data >> 16));
    return ToParseLoop(msg, ptr + sizeof(TagType), ctx, table, hasbits);
  }
};

// ---------------------------------------------------------------------------------------------
// The handlers

#define MSG_TC_FAST(name, ...)                                  \
  const char* TcParser::name(MSG_TC_PARAMS) {                   \
    return FastBodies::__VA_ARGS__(MSG_TC_ARGS);                \
  }
// The six forms of a varint kind.
#define MSG_TC_FAST_VARINT(code, FieldType, kZigZag)                                         \
  MSG_TC_FAST(Fast##code##S2, SingularVarint<uint16_t, FieldType, kZigZag>)                  \
  MSG_TC_FAST(Fast##code##R1, RepeatedVarint<uint8_t, FieldType, kZigZag>)                   \
  MSG_TC_FAST(Fast##code##R2, RepeatedVarint<uint16_t, FieldType, kZigZag>)                  \
  MSG_TC_FAST(Fast##code##P1, PackedVarint<uint8_t, FieldType, kZigZag>)                     \
  MSG_TC_FAST(Fast##code##P2, PackedVarint<uint16_t, FieldType, kZigZag>)

MSG_TC_FAST(FastV8S1, SingularBool1)
MSG_TC_FAST_VARINT(V8, bool, false)
MSG_TC_FAST(FastV32S1, SingularVarint<uint8_t, uint32_t, false>)
MSG_TC_FAST_VARINT(V32, uint32_t, false)
MSG_TC_FAST(FastV64S1, SingularVarint<uint8_t, uint64_t, false>)
MSG_TC_FAST_VARINT(V64, uint64_t, false)
MSG_TC_FAST(FastZ32S1, SingularVarint<uint8_t, int32_t, true>)
MSG_TC_FAST_VARINT(Z32, int32_t, true)
MSG_TC_FAST(FastZ64S1, SingularVarint<uint8_t, int64_t, true>)
MSG_TC_FAST_VARINT(Z64, int64_t, true)

#define MSG_TC_FAST_FIXED(code, FieldType)                              \
  MSG_TC_FAST(Fast##code##S1, SingularFixed<uint8_t, FieldType>)        \
  MSG_TC_FAST(Fast##code##S2, SingularFixed<uint16_t, FieldType>)       \
  MSG_TC_FAST(Fast##code##R1, RepeatedFixed<uint8_t, FieldType>)        \
  MSG_TC_FAST(Fast##code##R2, RepeatedFixed<uint16_t, FieldType>)       \
  MSG_TC_FAST(Fast##code##P1, PackedFixed<uint8_t, FieldType>)          \
  MSG_TC_FAST(Fast##code##P2, PackedFixed<uint16_t, FieldType>)
MSG_TC_FAST_FIXED(F32, uint32_t)
MSG_TC_FAST_FIXED(F64, uint64_t)

#define MSG_TC_FAST_ENUM(code, S, R, P, arg)          \
  MSG_TC_FAST(Fast##code##S1, S<uint8_t, arg>)        \
  MSG_TC_FAST(Fast##code##S2, S<uint16_t, arg>)       \
  MSG_TC_FAST(Fast##code##R1, R<uint8_t, arg>)        \
  MSG_TC_FAST(Fast##code##R2, R<uint16_t, arg>)       \
  MSG_TC_FAST(Fast##code##P1, P<uint8_t, arg>)        \
  MSG_TC_FAST(Fast##code##P2, P<uint16_t, arg>)
MSG_TC_FAST_ENUM(Ev, SingularEnum, RepeatedEnum, PackedEnum, fl::kTvEnum)
MSG_TC_FAST_ENUM(Er, SingularEnum, RepeatedEnum, PackedEnum, fl::kTvRange)
MSG_TC_FAST_ENUM(Er0, SingularEnumSmallRange, RepeatedEnumSmallRange, PackedEnumSmallRange, 0)
MSG_TC_FAST_ENUM(Er1, SingularEnumSmallRange, RepeatedEnumSmallRange, PackedEnumSmallRange, 1)

#define MSG_TC_FAST_STRING(code, kUtf8)                              \
  MSG_TC_FAST(Fast##code##S1, SingularString<uint8_t, kUtf8>)        \
  MSG_TC_FAST(Fast##code##S2, SingularString<uint16_t, kUtf8>)       \
  MSG_TC_FAST(Fast##code##R1, RepeatedString<uint8_t, kUtf8>)        \
  MSG_TC_FAST(Fast##code##R2, RepeatedString<uint16_t, kUtf8>)
MSG_TC_FAST_STRING(B, false)
MSG_TC_FAST_STRING(S, false)
MSG_TC_FAST_STRING(U, true)

#define MSG_TC_FAST_SINGULAR(code, body, ...)                \
  MSG_TC_FAST(Fast##code##S1, body<uint8_t, __VA_ARGS__>)    \
  MSG_TC_FAST(Fast##code##S2, body<uint16_t, __VA_ARGS__>)
MSG_TC_FAST_SINGULAR(Bi, SingularInlinedString, false)
MSG_TC_FAST_SINGULAR(Si, SingularInlinedString, false)
MSG_TC_FAST_SINGULAR(Ui, SingularInlinedString, true)
MSG_TC_FAST_SINGULAR(Bc, SingularCord, false)
MSG_TC_FAST_SINGULAR(Sc, SingularCord, false)
MSG_TC_FAST_SINGULAR(Uc, SingularCord, true)

#define MSG_TC_FAST_MESSAGE(code, kGroup, kTable)                               \
  MSG_TC_FAST_SINGULAR(code, SingularMessage, kGroup, kTable)                   \
  MSG_TC_FAST(Fast##code##R1, RepeatedMessage<uint8_t, kGroup, kTable>)         \
  MSG_TC_FAST(Fast##code##R2, RepeatedMessage<uint16_t, kGroup, kTable>)
MSG_TC_FAST_MESSAGE(Gd, true, false)
MSG_TC_FAST_MESSAGE(Gt, true, true)
MSG_TC_FAST_MESSAGE(Md, false, false)
MSG_TC_FAST_MESSAGE(Mt, false, true)

MSG_TC_FAST(FastMlS1, LazyMessage<uint8_t>)
MSG_TC_FAST(FastMlS2, LazyMessage<uint16_t>)
MSG_TC_FAST(FastEndG1, EndGroup<uint8_t>)
MSG_TC_FAST(FastEndG2, EndGroup<uint16_t>)

#undef MSG_TC_FAST_MESSAGE
#undef MSG_TC_FAST_SINGULAR
#undef MSG_TC_FAST_STRING
#undef MSG_TC_FAST_ENUM
#undef MSG_TC_FAST_FIXED
#undef MSG_TC_FAST_VARINT
#undef MSG_TC_FAST

namespace {

#define MSG_TC_FAST_ADDRESS(name) &TcParser::name,
constexpr TailCallParseFunc kFastParsers[] = {nullptr, MSG_TC_FAST_PARSERS(MSG_TC_FAST_ADDRESS)};
#undef MSG_TC_FAST_ADDRESS
static_assert(std::size(kFastParsers) == TcParser::kFastParserCount + 1);

}  // namespace

TailCallParseFunc TcParser::FastParser(size_t index) {
  return index < std::size(kFastParsers) ? kFastParsers[index] : nullptr;
}

#undef MSG_TC_ARGS
#undef MSG_TC_PARAMS

}  // namespace internal
}  // namespace msg
