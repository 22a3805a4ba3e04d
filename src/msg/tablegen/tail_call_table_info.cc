/*
 * Turns the facts of a message's fields into the contents of its parse table. The constructor
 * appends the field entries and their aux entries in field order, then tries fast tables of
 * growing size and keeps the smallest that serves the most fields, and last builds the number
 * lookup and the name data. Whether a field may have a fast slot depends on its finished field
 * entry, so the entries must be complete before the fast table is filled. A field that gets no
 * slot still has its field entry.
 */
#include "msg/tablegen/tail_call_table_info.h"

#include <algorithm>

#include "core/log/check.h"
#include "msg/internal/fast_parser_list.h"
#include "msg/internal/parse_table.h"

namespace msg::internal {

namespace fl = field_layout;

namespace {

constexpr int kDouble = 1, kFloat = 2, kInt64 = 3, kUint64 = 4, kInt32 = 5, kFixed64 = 6,
              kFixed32 = 7, kBool = 8, kString = 9, kGroup = 10, kMessage = 11, kBytes = 12,
              kUint32 = 13, kEnum = 14, kSfixed32 = 15, kSfixed64 = 16, kSint32 = 17,
              kSint64 = 18;
constexpr int kCtypeString = 0, kCtypeCord = 1, kCtypeStringPiece = 2;

constexpr int kMaxTableSizeLog2 = 5;
// Lies above kLargestFastHasbit, so it can't be mistaken for a real has-bit index in a slot.
constexpr uint8_t kNoHasbitFast = 63;
constexpr int kLargestFastHasbit = 31;
constexpr int kLargestFastAux = 255;
// The tag of field 2047 is at most 2047 * 8 + 7 = 16383, the largest value of a two-byte varint; a
// slot's coded tag has 16 bits.
constexpr int kLargestFastFieldNumber = 2047;
// First tag that needs three varint bytes. Despite the name the bound is exclusive.
constexpr uint32_t kLargestEndGroupTag = 0x4000;
constexpr int kDirectNumbers = 32;
constexpr int kSkipGroupNumbers = 16;
constexpr uint32_t kNewBlockDistance = 97;
constexpr size_t kMaxNameLength = 255;
// 126 + 3 + 126 = 255, so a shortened message name still fits its length byte.
constexpr size_t kNameKeep = 126;

#define MSG_TC_NAME(name) #name,
// The position in the list is the function number, with the empty name at 0 standing for no
// parser. Reordering the list renumbers the parsers.
constexpr std::string_view kFunctionNames[kTcParseFunctionCount] = {
    "", MSG_TC_FAST_PARSERS(MSG_TC_NAME)};
#undef MSG_TC_NAME

// Linear search from 1, so that 0 is free to mean that no parser has this name.
int FunctionIndex(std::string_view name) {
  for (int i = 1; i < kTcParseFunctionCount; ++i) {
    if (kFunctionNames[i] == name) return i;
  }
  return 0;
}

// Wire type of each field type, indexed by type number.
constexpr uint32_t kWireTypeForFieldType[19] = {0, 1, 5, 0, 0, 0, 1, 5, 0, 2,
                                                3, 2, 2, 0, 0, 5, 1, 0, 0};
constexpr uint32_t kWireTypeLengthDelimited = 2;

bool IsStringType(int type) { return type == kString || type == kBytes; }
bool IsMessageType(int type) { return type == kMessage || type == kGroup; }
bool IsClosedEnum(const TcFieldFacts& f) { return f.type == kEnum && !f.enum_open; }
bool IsLazySingular(const TcFieldFacts& f) {
  return f.type == kMessage && !f.repeated && !f.is_map && f.options.lazy_opt != 0;
}

uint16_t TypeBits(const TcFieldFacts& f) {
  switch (f.type) {
    case kDouble: return 0x18C3;
    case kFloat: return 0x1883;
    case kInt64: return 0x10C1;
    case kUint64: return 0x08C1;
    case kInt32: return 0x1081;
    case kFixed64: return 0x08C3;
    case kFixed32: return 0x0883;
    case kBool: return 0x0001;
    case kUint32: return 0x0881;
    case kSfixed32: return 0x1083;
    case kSfixed64: return 0x10C3;
    case kSint32: return 0x1281;
    case kSint64: return 0x12C1;
    case kEnum: {
      if (f.enum_open) return 0x1881;
      int16_t first;
      uint16_t count;
      // A contiguous enum gets other bits than one with gaps. AddFieldAux and PickFunction make
      // the same choice from the same call, so that card, aux entry and fast parser agree.
      return GetEnumValidationRange(f.enum_values, &first, &count) ? 0x1E81 : 0x1C81;
    }
    case kString:
      switch (f.utf8_mode) {
        case Utf8CheckMode::kNone: return 0x0805;
        case Utf8CheckMode::kVerify: return 0x0A05;
        case Utf8CheckMode::kStrict: return 0x0C05;
      }
      return 0x0805;
    case kBytes: return 0x0805;
    case kGroup:
      return f.options.is_implicitly_weak          ? 0x0646
             : f.options.use_direct_tcparser_table ? 0x0446
                                                   : 0x0246;
    case kMessage:
      if (f.is_map) return 0x0007;
      if (IsLazySingular(f)) {
        CHECK(f.options.lazy_opt == fl::kTvEager || f.options.lazy_opt == fl::kTvLazy)
            << "options.lazy_opt == field_layout::kTvEager || "
               "options.lazy_opt == field_layout::kTvLazy";
        // The CHECK above limits lazy_opt to the two known values, since it is added to the bits
        // unmasked.
        return static_cast<uint16_t>(0x0086 + f.options.lazy_opt);
      }
      return f.options.is_implicitly_weak          ? 0x0606
             : f.options.use_direct_tcparser_table ? 0x0406
                                                   : 0x0206;
  }
  LOG(FATAL) << "unknown field type " << f.type;
  return 0;
}

uint16_t TypeCard(const TcFieldFacts& f) {
  // The first match wins: a field with a has-bit is marked optional before repeated or oneof is
  // looked at.
  uint16_t card = f.hasbit_idx >= 0  ? fl::kFcOptional
                  : f.repeated       ? fl::kFcRepeated
                  : f.in_real_oneof  ? fl::kFcOneof
                                     : fl::kFcSingular;
  uint16_t bits = TypeBits(f);
  // The packed form is the type's bits plus one: a repeated int32 goes from 0x1081 to 0x1082.
  if (f.repeated && f.packed && !f.is_map) ++bits;
  card |= bits;
  if (IsStringType(f.type)) {
    if (f.ctype == kCtypeString) {
      // Repeated is tested before inlined, so the inlined representation is only given to
      // non-repeated strings.
      card |= f.repeated                    ? fl::kRepSString
              : f.options.is_string_inlined ? fl::kRepIString
                                            : fl::kRepAString;
    } else if (f.ctype == kCtypeCord) {
      card |= fl::kRepCord;
    } else if (f.ctype == kCtypeStringPiece) {
      card |= fl::kRepSPiece;
    }
  }
  if (f.options.should_split) card |= fl::kSplitTrue;
  return card;
}

// The fast parser of a field that got a slot; `aux_idx` may be replaced by an enum's last value.
int PickFunction(const TcFieldFacts& f, uint8_t* aux_idx) {
  // The parser is found by composing its name: "Fast", a base for the type, a variant (singular,
  // packed or repeated) and the tag length. A singular int32 numbered 1 gives "FastV32S1", a
  // repeated bool numbered 20 "FastV8R2".
  const char* variant = !f.repeated ? "S" : f.packed ? "P" : "R";
  // Numbers up to 15 have tags up to 15 * 8 + 7 = 127, which take one byte.
  const char* size = f.number < 16 ? "1" : "2";
  std::string base;
  switch (f.type) {
    case kBool: base = "V8"; break;
    case kInt32:
    case kUint32: base = "V32"; break;
    case kInt64:
    case kUint64: base = "V64"; break;
    case kSint32: base = "Z32"; break;
    case kSint64: base = "Z64"; break;
    case kFloat:
    case kFixed32:
    case kSfixed32: base = "F32"; break;
    case kDouble:
    case kFixed64:
    case kSfixed64: base = "F64"; break;
    case kEnum: {
      if (f.enum_open) {
        base = "V32";
        break;
      }
      int16_t first;
      uint16_t count;
      if (!GetEnumValidationRange(f.enum_values, &first, &count)) {
        base = "Ev";
        break;
      }
      const int last = first + count - 1;
      // For a run from 0 or 1 that ends by 127, the slot carries the last value in place of the
      // aux index: values 0, 1, 2 give "Er0" with 2. A run of 5 to 9 gives "Er" and keeps the aux
      // index, which leads to the range entry.
      if ((first == 0 || first == 1) && last <= 127) {
        base = first == 0 ? "Er0" : "Er1";
        *aux_idx = static_cast<uint8_t>(last);
      } else {
        base = "Er";
      }
      break;
    }
    case kString:
    case kBytes: {
      const Utf8CheckMode mode = f.type == kBytes ? Utf8CheckMode::kNone : f.utf8_mode;
      const char* letter = mode == Utf8CheckMode::kNone     ? "B"
                           : mode == Utf8CheckMode::kVerify ? "S"
                                                            : "U";
      // Cords and inlined strings have only singular parsers here. Forcing "S" loses nothing, as
      // FillFastTable first passes each field through IsFastCandidate, which turns away repeated
      // cords and fails on repeated inlined strings.
      if (f.ctype == kCtypeCord) {
        base = std::string(letter) + "c";
        variant = "S";
      } else if (f.options.is_string_inlined) {
        base = std::string(letter) + "i";
        variant = "S";
      } else {
        base = letter;
      }
      break;
    }
    case kGroup: base = f.options.use_direct_tcparser_table ? "Gt" : "Gd"; break;
    case kMessage:
      // IsFastCandidate lets only eagerly verified fields of generated code get this far.
      if (IsLazySingular(f)) {
        base = "Ml";
      } else {
        base = f.options.use_direct_tcparser_table ? "Mt" : "Md";
      }
      break;
  }
  const int picked = FunctionIndex("Fast" + base + variant + size);
  // A composed name that is not in the list is fatal, so a new combination here needs a parser of
  // that name in the list.
  CHECK(picked != 0) << "picked != TcParseFunction::kNone";
  return picked;
}

// The aux index a fast slot would carry, or -1 when the field cannot have a slot.
int FastAuxIndex(const TcFieldFacts& f, const TailCallTableInfo::FieldEntryInfo& entry) {
  if (IsStringType(f.type) && f.options.is_string_inlined) {
    CHECK(!f.repeated) << "!field->is_repeated()";
    // The slot of an inlined string carries the string's own index directly; its field entry
    // reaches the same number through an aux entry.
    return entry.inlined_string_idx;
  }
  return entry.aux_idx;
}

bool IsFastCandidate(const TcFieldFacts& f, const TailCallTableInfo::FieldEntryInfo& entry) {
  CHECK(!f.weak) << "!field->options().weak()";
  if (f.is_map || f.in_real_oneof) return false;
  if (f.options.is_implicitly_weak || f.options.should_split) return false;
  // A lazy field qualifies only with generated code and eager verification.
  if (IsLazySingular(f) && (!f.options.uses_codegen || f.options.lazy_opt == fl::kTvLazy)) {
    return false;
  }
  if (IsStringType(f.type)) {
    if (f.ctype != kCtypeString && f.ctype != kCtypeCord) return false;
    if (f.ctype == kCtypeCord && f.repeated) return false;
  }
  // Only a field with a has-bit is checked: the other fields carry the "none" marker.
  if (entry.hasbit_idx >= 0 && entry.hasbit_idx > kLargestFastHasbit) return false;
  // The slot stores this index in 8 bits. The test runs before PickFunction, so an enum whose aux
  // index would be replaced by its last value is held to the limit too.
  if (FastAuxIndex(f, entry) > kLargestFastAux) return false;
  return f.number <= kLargestFastFieldNumber;
}

void AppendAux(TailCallTableInfo& info, TailCallTableInfo::AuxType type, int field) {
  TailCallTableInfo::AuxEntry aux;
  aux.type = type;
  aux.field = field;
  info.aux_entries.push_back(aux);
}

void AddFieldAux(TailCallTableInfo& info, const TcMessageFacts& message, int index) {
  using T = TailCallTableInfo;
  const TcFieldFacts& f = message.fields[index];
  // Works on the last field entry, so it must run right after that field's entry is pushed. A
  // field that needs no aux entry keeps the index 0 it was pushed with.
  T::FieldEntryInfo& entry = info.field_entries.back();
  // Taken before anything is appended, so it is the index of the field's first aux entry; a second
  // one follows directly at index + 1.
  const uint16_t first_aux = static_cast<uint16_t>(info.aux_entries.size());
  if (f.is_map) {
    entry.aux_idx = first_aux;
    AppendAux(info, T::kAuxMapAuxInfo, index);
    if (f.options.uses_codegen) {
      if (f.map_value_type == kMessage) {
        AppendAux(info, T::kAuxCreateInArena, index);
      } else if (f.map_value_closed_enum) {
        AppendAux(info, T::kAuxEnumValidator, index);
      }
    }
  } else if (IsLazySingular(f)) {
    if (!f.options.uses_codegen) {
      // Without generated code there is no aux entry at all, and the marker says so, as 0 would be
      // a valid index.
      entry.aux_idx = TcParseTableBase::kNoAux;
      return;
    }
    entry.aux_idx = first_aux;
    AppendAux(info, T::kAuxSubMessage, index);
    // The second entry is appended even when there is nothing to verify, so a lazy field with
    // generated code takes two entries in both modes.
    AppendAux(info, f.options.lazy_opt == fl::kTvEager ? T::kAuxMessageVerifyFunc : T::kAuxNothing,
              f.options.lazy_opt == fl::kTvEager ? index : -1);
  } else if (IsMessageType(f.type)) {
    entry.aux_idx = first_aux;
    AppendAux(info,
              f.options.is_implicitly_weak          ? T::kAuxSubMessageWeak
              : f.options.use_direct_tcparser_table ? T::kAuxSubTable
                                                    : T::kAuxSubMessage,
              index);
  } else if (IsClosedEnum(f)) {
    entry.aux_idx = first_aux;
    T::AuxEntry aux;
    // A contiguous enum stores its range in the entry itself; otherwise the entry names the field
    // whose validator is to be used.
    if (GetEnumValidationRange(f.enum_values, &aux.enum_first, &aux.enum_count)) {
      aux.type = T::kAuxEnumRange;
    } else {
      aux.type = T::kAuxEnumValidator;
      aux.field = index;
    }
    info.aux_entries.push_back(aux);
  } else if (IsStringType(f.type) && f.options.is_string_inlined) {
    CHECK(!f.repeated) << "!field->is_repeated()";
    entry.aux_idx = first_aux;
    entry.inlined_string_idx = f.inlined_string_idx;
    T::AuxEntry aux;
    aux.type = T::kAuxNumericOffset;
    aux.number = static_cast<uint32_t>(f.inlined_string_idx);
    info.aux_entries.push_back(aux);
  }
}

uint32_t FieldTag(const TcFieldFacts& f) {
  // A packed field is sent as one length-delimited run, so its tag differs from the element's:
  // packed int32 number 4 has tag 34, unpacked 32.
  const uint32_t wire_type = f.repeated && f.packed ? kWireTypeLengthDelimited
                                                    : kWireTypeForFieldType[f.type];
  return static_cast<uint32_t>(f.number) << 3 | wire_type;
}

// The fast slots of a table of 2^log2 slots, and how many of them hold a field.
int FillFastTable(const TcMessageFacts& message, const TailCallTableInfo& info, int log2,
                  uint32_t end_tag, std::vector<TailCallTableInfo::FastFieldInfo>* slots) {
  const uint32_t n = 1u << log2;
  slots->assign(n, {});
  // The end tag is placed before the fields, so a field that maps to the same slot loses it. A tag
  // of three or more bytes gets no slot.
  if (end_tag != 0 && end_tag < kLargestEndGroupTag) {
    const uint32_t coded = CodedTag(end_tag);
    // The slot index is the coded tag without its wire type, cut to the table size. With 32 slots,
    // numbers 1 to 15 map to their own slot, and larger ones to 16 plus the number modulo 16,
    // because the first byte's continuation bit is set: 17 and 33 both map to slot 17.
    auto& slot = (*slots)[(coded >> 3) & (n - 1)];
    slot.function = FunctionIndex(end_tag < 128 ? "FastEndG1" : "FastEndG2");
    slot.func_name = std::string(kTcParserQualifier) + std::string(kFunctionNames[slot.function]);
    slot.coded_tag = static_cast<uint16_t>(coded);
    // The coded tag is kept beside the decoded one: for end tag 164 these are 420 and 164.
    slot.nonfield_info = static_cast<uint16_t>(end_tag);
  }
  int count = 0;
  for (size_t i = 0; i < info.field_entries.size(); ++i) {
    const TcFieldFacts& f = message.fields[i];
    const TailCallTableInfo::FieldEntryInfo& entry = info.field_entries[i];
    if (!IsFastCandidate(f, entry)) continue;
    const uint32_t coded = CodedTag(FieldTag(f));
    auto& slot = (*slots)[(coded >> 3) & (n - 1)];
    // The first taker keeps the slot. Fields come in ascending order, so on a collision the lowest
    // number wins.
    if (!slot.func_name.empty()) continue;
    // Must precede PickFunction, which may overwrite the index with an enum's last value.
    slot.aux_idx = static_cast<uint8_t>(FastAuxIndex(f, entry));
    slot.function = PickFunction(f, &slot.aux_idx);
    slot.func_name = std::string(kTcParserQualifier) + std::string(kFunctionNames[slot.function]);
    slot.field = static_cast<int>(i);
    slot.coded_tag = static_cast<uint16_t>(coded);
    slot.hasbit_idx = entry.hasbit_idx >= 0 ? static_cast<uint8_t>(entry.hasbit_idx)
                                            : kNoHasbitFast;
    // Counts fields only; the end-group slot does not make a size look better.
    ++count;
  }
  CHECK(slots->size() == n) << "split_fields.size() == try_size";
  return count;
}

}  // namespace

// Each group entry records the index of the first field at or after the group's start, so a
// field's index is that plus the count of clear bits below its own. For 1, 40, 43, 90 a block
// starts at 40; its group 0 has bits 0 and 3 clear and index 1, so 43 is field 1 + 1 = 2. Number
// 90 is 50 past the start: group 3, bit 2. Numbers must be ascending and at least 1.
TailCallTableInfo::NumToEntryTable BuildNumToEntryTable(const std::vector<int>& sorted_numbers) {
  TailCallTableInfo::NumToEntryTable table;
  uint32_t last_skip_entry_start = 0;
  bool start_new_block = true;
  for (size_t i = 0; i < sorted_numbers.size(); ++i) {
    const uint32_t fnum = static_cast<uint32_t>(sorted_numbers[i]);
    if (fnum <= kDirectNumbers) {
      table.skipmap32 &= ~(1u << (fnum - 1));
      continue;
    }
    CHECK(fnum > last_skip_entry_start) << "fnum > last_skip_entry_start";
    // The flag forces the first block: number 33 is less than 97 from the initial 0, yet there is
    // no block to extend. Later, a block is extended over at most five empty groups, and a wider
    // gap opens a new one.
    if (start_new_block || fnum - last_skip_entry_start >= kNewBlockDistance) {
      table.blocks.push_back({fnum, {}});
      start_new_block = false;
    }
    auto& block = table.blocks.back();
    const uint32_t d = fnum - block.first_fnum;
    // Fills the gap with groups that have no bit clear; they too get the index of the next
    // existing field.
    while (block.entries.size() <= d / kSkipGroupNumbers) {
      block.entries.push_back({0xFFFF, static_cast<uint16_t>(i)});
    }
    block.entries[d / kSkipGroupNumbers].skipmap &=
        static_cast<uint16_t>(~(1u << (d % kSkipGroupNumbers)));
    // Start of the group that holds this number, not the number itself: 90 in a block from 40
    // gives 88, so the next block would begin at 185 or later.
    last_skip_entry_start = fnum - d % kSkipGroupNumbers;
  }
  return table;
}

namespace {

// Only fields whose text is checked for UTF-8 keep a name; for a map, a string key or value is
// enough. Bytes fields have none.
bool HasCheckedName(const TcFieldFacts& f) {
  if (f.utf8_mode == Utf8CheckMode::kNone) return false;
  return f.is_map ? f.map_has_string : f.type == kString;
}

}  // namespace

std::vector<uint8_t> EncodeFieldNames(std::string_view full_name,
                                      const std::vector<std::string_view>& names) {
  std::vector<std::string_view> kept;
  bool any = false;
  for (std::string_view name : names) {
    kept.push_back(name.substr(0, std::min(name.size(), kMaxNameLength)));
    // The message name alone does not justify a name area; at least one field must have a name.
    any = any || !name.empty();
  }
  std::vector<uint8_t> out;
  if (!any) return out;
  std::string message_name(full_name);
  if (message_name.size() > kMaxNameLength) {
    message_name = message_name.substr(0, kNameKeep) + "..." +
                   message_name.substr(message_name.size() - kNameKeep);
  }
  // Message "t.M" with field names "ab" and "" gives lengths 3, 2, 0, five zero bytes, then
  // "t.Mab". A nameless field keeps its zero length, so that lengths stay aligned with field
  // indexes.
  out.push_back(static_cast<uint8_t>(message_name.size()));
  for (std::string_view name : kept) out.push_back(static_cast<uint8_t>(name.size()));
  while (out.size() % 8 != 0) out.push_back(0);
  out.insert(out.end(), message_name.begin(), message_name.end());
  for (std::string_view name : kept) out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::string_view TcParseFunctionName(int function) {
  CHECK(function >= 0 && function < kTcParseFunctionCount);
  return kFunctionNames[function];
}

// Order and duplicates don't matter: 2, 0, 1, 1 gives first 0 and count 3, while 0, 2 has a gap
// and fails. When it returns false, the outputs are left unwritten. An empty list is fatal.
bool GetEnumValidationRange(const std::vector<int>& values, int16_t* first, uint16_t* count) {
  CHECK(!values.empty()) << "enum_type->value_count() > 0";
  std::vector<int> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // 64-bit arithmetic keeps the sum below from overflowing for values near the int limits.
  const int64_t smallest = sorted.front();
  const int64_t n = static_cast<int64_t>(sorted.size());
  if (smallest < INT16_MIN || smallest > INT16_MAX || n > 0xFFFF) return false;
  if (smallest + n - 1 != sorted.back()) return false;
  *first = static_cast<int16_t>(smallest);
  *count = static_cast<uint16_t>(n);
  return true;
}

TailCallTableInfo::TailCallTableInfo(const TcMessageFacts& message) {
  // 1. Leading aux entries.
  if (message.has_inlined_strings) aux_entries.push_back({kAuxInlinedStringDonatedOffset});
  for (const TcFieldFacts& f : message.fields) {
    if (f.options.should_split) {
      // Split entries sit at fixed indexes 1 and 2. The resize keeps a donation entry at index 0,
      // or leaves an empty one there if the message has no inlined strings. Entries of the fields
      // are appended behind these.
      aux_entries.resize(3);
      aux_entries[1] = {kAuxSplitOffset};
      aux_entries[2] = {kAuxSplitSizeof};
      break;
    }
  }
  // 2. Field entries.
  for (size_t i = 0; i < message.fields.size(); ++i) {
    const TcFieldFacts& f = message.fields[i];
    field_entries.push_back({static_cast<int>(i), f.hasbit_idx, 0, 0, TypeCard(f)});
    AddFieldAux(*this, message, static_cast<int>(i));
  }
  CHECK(field_entries.size() == message.fields.size())
      << "field_entries.size() == ordered_fields.size()";

  // 3. End-of-group tag.
  const uint32_t end_tag =
      message.group_number > 0 ? static_cast<uint32_t>(message.group_number) * 8 + 4 : 0;
  const bool group_body = end_tag != 0;

  // 4. The fast table: the smallest size that serves the most fields.
  int best = -1;
  for (int log2 = 0; log2 <= kMaxTableSizeLog2; ++log2) {
    std::vector<FastFieldInfo> slots;
    const int count = FillFastTable(message, *this, log2, end_tag, &slots);
    // Strictly greater, so a tie keeps the smaller table. Starting from -1 lets the one-slot table
    // be taken even when it serves no field. Fields 1 and 2 collide in one slot, fit in two, and
    // gain nothing from four.
    if (count > best) {
      best = count;
      fast_path_fields = std::move(slots);
      table_size_log2 = log2;
    }
    // Stops once there are more slots than fields, even if some still collide. A group body tries
    // sizes up to 32, as its end tag takes a slot as well.
    if (!group_body && message.fields.size() < (size_t{1} << log2)) break;
  }

  // 6. Field-number lookup; 8. names.
  std::vector<int> numbers;
  // Positions here become field entry indexes in the lookup, so the order must be that of
  // field_entries.
  for (const TcFieldFacts& f : message.fields) numbers.push_back(f.number);
  num_to_entry_table = BuildNumToEntryTable(numbers);
  std::vector<std::string_view> names;
  for (const TcFieldFacts& f : message.fields) {
    names.push_back(HasCheckedName(f) ? std::string_view(f.name) : std::string_view());
  }
  field_name_data = EncodeFieldNames(message.full_name, names);
}

}  // namespace msg::internal
