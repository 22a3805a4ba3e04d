/*
 * Turns one linked message into the flat facts the parse-table generator works from, reading
 * option values out of the compiler's interpreted options. A first pass over the fields in
 * declaration order hands out has-bit and inlined-string indices; a second, in field-number order,
 * fills the facts and picks those indices up by declaration position. Small helpers decode an
 * option, find the enclosing message and decide what the split part can take. The result points
 * into the model, so the model must outlive it.
 */
#include "msg/compiler/table_facts.h"

#include <algorithm>
#include <cstdint>

#include "core/log/check.h"
#include "msg/internal/field_rules.h"
#include "msg/internal/parse_table.h"

namespace msg::compiler {

namespace {

using internal::TcFieldFacts;

// Option field numbers.
constexpr int kFieldCtype = 1, kFieldLazy = 5, kFieldWeak = 10, kFieldEnforceUtf8 = 13,
              kFieldOpenEnum = 14, kFieldUnverifiedLazy = 15;
constexpr int kFileOptimizeFor = 9, kFileUtf8Verification = 24;
constexpr int64_t kOptimizeLiteRuntime = 3;

// The last value an option statement list set for `number`, as a varint; `fallback` when unset.
int64_t OptionInt(const Compiler& compiler, const std::vector<OptionStatement>& statements,
                  int number, int64_t fallback) {
  const OptionValues* values = compiler.FindOptions(statements);
  if (values == nullptr) return fallback;
  auto it = values->fields.find(number);
  if (it == values->fields.end() || it->second.scalars.empty()) return fallback;
  // Scalars are kept as varint bytes, seven bits each with the low group first, so AC 02 gives
  // 0x2C + (2 << 7) = 300. Taking the last scalar lets a later setting override the earlier ones.
  uint64_t v = 0;
  int shift = 0;
  for (char c : it->second.scalars.back()) {
    v |= uint64_t{static_cast<uint8_t>(c) & 0x7Fu} << shift;
    shift += 7;
    if ((static_cast<uint8_t>(c) & 0x80) == 0) break;
  }
  return static_cast<int64_t>(v);
}

// The message whose nested types include `message`, or null at file level.
const MessageModel* FindContaining(const std::vector<std::unique_ptr<MessageModel>>& scope,
                                   const MessageModel& message) {
  // Messages are compared by address, not by name. A top-level message is nested in nothing, so
  // the search runs out and returns null for it.
  for (const auto& m : scope) {
    for (const auto& nested : m->nested) {
      if (nested.get() == &message) return m.get();
    }
    if (const MessageModel* found = FindContaining(m->nested, message)) return found;
  }
  return nullptr;
}

bool InRealOneof(const MessageModel& message, const FieldModel& field) {
  return field.oneof_index >= 0 && !message.oneofs[field.oneof_index].synthetic;
}

int OneofFieldCount(const MessageModel& message, int oneof_index) {
  return static_cast<int>(std::count_if(message.fields.begin(), message.fields.end(),
                                        [&](const FieldModel& f) {
                                          return f.oneof_index == oneof_index;
                                        }));
}

constexpr int kSplitCtypeString = 0, kSplitCtypeCord = 1;

// Whether the split part can hold `t`: see the header.
bool SplitPartHolds(const TcFieldFacts& t) {
  if (t.repeated || t.is_map || t.in_real_oneof || t.options.is_string_inlined) return false;
  if (t.type == kTypeMessage || t.type == kTypeGroup) return t.options.lazy_opt == 0;
  if (t.type == kTypeString || t.type == kTypeBytes) {
    return t.ctype == kSplitCtypeString || t.ctype == kSplitCtypeCord;
  }
  return true;
}

}  // namespace

MessageTableFacts GetMessageTableFacts(const Compiler& compiler, const MessageModel& message) {
  const FileModel& file = *message.file;
  const bool is_lite =
      OptionInt(compiler, file.options, kFileOptimizeFor, 1) == kOptimizeLiteRuntime;
  const bool file_utf8 = OptionInt(compiler, file.options, kFileUtf8Verification, 1) != 0;

  MessageTableFacts out;
  out.facts.full_name = message.full_name;
  // A group's message is nested beside the field that declares it, so that field is looked for in
  // the enclosing message: for `optional group G = 2 {}` in P, the facts of P.G get group number
  // 2.
  if (const MessageModel* parent = FindContaining(file.messages, message)) {
    for (const FieldModel& f : parent->fields) {
      if (f.type == kTypeGroup && f.message_type == &message) {
        out.facts.group_number = f.number;
        break;
      }
    }
  }

  // Both are indexed by declaration position. -1 marks a field without a has-bit and 0 a string
  // that is not inlined, which is why inlined indices start at 1.
  std::vector<int> hasbit(message.fields.size(), -1);
  std::vector<int> inlined(message.fields.size(), 0);
  int next_hasbit = 0, next_inlined = 1;
  for (size_t i = 0; i < message.fields.size(); ++i) {
    const FieldModel& f = message.fields[i];
    // Here a synthetic oneof counts as a oneof as well, unlike in InRealOneof; the member count
    // and proto3_optional are passed along with it.
    const bool in_oneof = f.oneof_index >= 0;
    const bool weak = OptionInt(compiler, f.options, kFieldWeak, 0) != 0;
    if (internal::HasHasbit(f.label, f.type, in_oneof,
                            in_oneof ? OneofFieldCount(message, f.oneof_index) : 0,
                            f.proto3_optional, file.syntax, weak)) {
      hasbit[i] = next_hasbit++;
    }
    if (f.inlined && (f.type == kTypeString || f.type == kTypeBytes) &&
        f.label != kLabelRepeated && !InRealOneof(message, f)) {
      inlined[i] = next_inlined++;
    }
  }
  out.facts.has_inlined_strings = next_inlined > 1;

  std::vector<size_t> order(message.fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting positions rather than the fields keeps hasbit[i] and inlined[i] usable. Field numbers
  // are unique in a message that compiled, so the unstable sort has only one outcome.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return message.fields[a].number < message.fields[b].number;
  });

  for (size_t i : order) {
    const FieldModel& f = message.fields[i];
    TcFieldFacts t;
    t.name = f.name;
    t.number = f.number;
    t.type = f.type;
    t.repeated = f.label == kLabelRepeated;
    t.packed = f.packed;
    t.in_real_oneof = InRealOneof(message, f);
    t.weak = OptionInt(compiler, f.options, kFieldWeak, 0) != 0;
    t.ctype = static_cast<int>(OptionInt(compiler, f.options, kFieldCtype, 0));
    const bool enforce_utf8 = OptionInt(compiler, f.options, kFieldEnforceUtf8, 1) != 0;
    t.utf8_mode = f.utf8_strict ? internal::Utf8CheckMode::kStrict
                                : internal::GetUtf8CheckMode(file.syntax, enforce_utf8, is_lite,
                                                             file_utf8);
    if (f.type == kTypeEnum && f.enum_type != nullptr) {
      // Openness follows the syntax of the file that declares the enum, which can differ from that
      // of this message's file.
      t.enum_open = internal::PreservesUnknownEnumValues(
          OptionInt(compiler, f.options, kFieldOpenEnum, 0) != 0, f.type,
          f.enum_type->file->syntax);
      for (const EnumValueModel& v : f.enum_type->values) t.enum_values.push_back(v.number);
    }
    if (t.repeated && f.message_type != nullptr && f.message_type->map_entry) {
      const MessageModel& entry = *f.message_type;
      CHECK(entry.fields.size() == 2);
      const FieldModel& key = entry.fields[0];
      const FieldModel& value = entry.fields[1];
      t.is_map = true;
      t.map_value_type = value.type;
      t.map_value_closed_enum = value.type == kTypeEnum && value.enum_type != nullptr &&
                                value.enum_type->file->syntax == 2;
      t.map_has_string = key.type == kTypeString || value.type == kTypeString;
    }
    t.hasbit_idx = hasbit[i];
    t.inlined_string_idx = inlined[i];
    t.options.is_string_inlined = inlined[i] != 0;
    t.options.is_lite = is_lite;
    t.options.uses_codegen = true;
    t.options.use_direct_tcparser_table = true;
    // The unverified_lazy option wins when both are set. Repeated messages and groups keep the
    // default lazy mode.
    if (f.type == kTypeMessage && !t.repeated) {
      if (OptionInt(compiler, f.options, kFieldUnverifiedLazy, 0) != 0) {
        t.options.lazy_opt = internal::field_layout::kTvLazy;
      } else if (OptionInt(compiler, f.options, kFieldLazy, 0) != 0) {
        t.options.lazy_opt = internal::field_layout::kTvEager;
      }
    }
    // Comes after the repeated, map, oneof, ctype, inlined and lazy facts because SplitPartHolds
    // reads them; an earlier call would see defaults and could accept a field that has to stay in
    // the message.
    t.options.should_split = f.split && SplitPartHolds(t);
    out.facts.fields.push_back(std::move(t));
    out.fields.push_back(&f);
  }
  return out;
}

}  // namespace msg::compiler
