/*
 * Writes the C++ text that ties a file's generated classes to their descriptors.
 * GenerateFileReflection first lists the messages and enums in a fixed post-order; a type's place
 * in its list is its index in the emitted arrays. AppendMessageRun then lays out each class and
 * appends its numbers to one shared offsets array, while a schema entry records where that run
 * starts. The arrays, the table that points to them, the getters and the enum accessors are
 * emitted from the same lists, so changing the order in one place means changing it in all of
 * them.
 */
#include "msg/compiler/cpp_reflection.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/strings/str_cat.h"
#include "msg/compiler/class_layout.h"
#include "msg/compiler/cpp_fields.h"
#include "msg/compiler/table_facts.h"
#include "msg/internal/parse_table.h"

namespace msg::compiler::cpp_internal {

namespace {

// A missing offset, has-bit or inlined-string index.
constexpr const char* kNoWord = "0xFFFFFFFFu";
// Offset-word flags: an inlined string or eagerly verified lazy field; a field of the split part.
constexpr uint32_t kInlinedOrEagerWordBit = 1;
constexpr uint32_t kSplitWordBit = 0x80000000u;
// The metadata word follows the virtual-table pointer of MessageLite.
constexpr uint32_t kMetadataWordOffset = 8;
// Number of the file option that FileOptionSet looks up to decide whether the table gets a service
// array.
constexpr int kFileCcGenericServices = 16;

// Messages in assignment order: nested types before the type that holds them.
void PostOrderMessages(const std::vector<std::unique_ptr<MessageModel>>& messages,
                       std::vector<const MessageModel*>* out) {
  for (const auto& m : messages) {
    // Recursing before the push puts holders last: A { B { C } D } gives C, B, D, A.
    PostOrderMessages(m->nested, out);
    out->push_back(m.get());
  }
}

// Enums in assignment order: each message's own enums right after its nested types', the file's
// top-level enums last.
void PostOrderEnums(const std::vector<std::unique_ptr<MessageModel>>& messages,
                    std::vector<const EnumModel*>* out) {
  for (const auto& m : messages) {
    // If A declares enum E and its nested B declares F, the result is F, E. Top-level enums are
    // not reached from here; GenerateFileReflection appends them.
    PostOrderEnums(m->nested, out);
    for (const auto& e : m->enums) out->push_back(e.get());
  }
}

// The name with its namespace, as a declarator (without the leading "::" that would join it to
// the return type before it).
std::string Declarator(const std::string& full_name, const FileModel& file) {
  const std::string ns = Namespace(file.package);
  // With an empty package the name gets no prefix, so Qualified still yields a single leading
  // "::".
  return core::StrCat(ns.empty() ? "" : ns + "::", LocalName(full_name, file.package));
}

// For expressions in the generated source, such as sizeof and address-of, where the leading "::"
// makes lookup start at global scope. Declarations need Declarator instead.
std::string Qualified(const std::string& full_name, const FileModel& file) {
  return "::" + Declarator(full_name, file);
}

// False when the file has no options, the option is absent or it holds no scalar value.
bool FileOptionSet(const Compiler& compiler, const FileModel& file, int number) {
  const OptionValues* values = compiler.FindOptions(file.options);
  if (values == nullptr) return false;
  const auto it = values->fields.find(number);
  // Of repeated settings the last one counts. A value of exactly one zero byte means false; every
  // other value means true.
  return it != values->fields.end() && !it->second.scalars.empty() &&
         it->second.scalars.back() != std::string(1, '\0');
}

// The suffix keeps the literal unsigned, which matters once kSplitWordBit is set: offset 24 with
// that flag prints as 2147483672u.
std::string Word(uint32_t value) { return core::StrCat(value, "u"); }

// One message's run: eight special words, a word per field (declaration order) and per real
// oneof, then its has-bit indices and, when it has inlined strings, their indices. Returns the
// run's length and sets the positions of the index runs within it.
int AppendMessageRun(const Compiler& compiler, const MessageModel& message, std::string* words,
                     int* has_bit_run, int* inlined_run) {
  const MessageTableFacts facts = GetMessageTableFacts(compiler, message);
  ClassLayout layout;
  std::string error;
  LayoutClass(facts, message, &layout, &error, /*with_descriptors=*/true);
  const internal::MessagePlacement& p = layout.placement;
  const auto& fields = facts.facts.fields;
  // Facts are in number order; the words follow the declaration.
  std::vector<int> by_declaration(message.fields.size(), -1);
  bool has_bits = false, inlined = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The fact's field pointer points into message.fields, so the subtraction gives its
    // declaration index. Fields declared with numbers 5, 2 come as facts 2, 5 and give {1, 0}.
    // Every declared field needs a fact, since an entry left at -1 would become a huge index in
    // the loops below.
    by_declaration[static_cast<size_t>(facts.fields[i] - message.fields.data())] =
        static_cast<int>(i);
    has_bits = has_bits || fields[i].hasbit_idx >= 0;
    inlined = inlined || fields[i].options.is_string_inlined;
  }
  uint32_t oneof_case = 0;
  bool has_oneof = false;
  std::vector<std::string> oneof_slots(message.oneofs.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // A field outside a real oneof leaves its slot alone, so a synthetic oneof's slot stays empty
    // and adds no word to the run.
    if (!fields[i].in_real_oneof) continue;
    const int o = facts.fields[i]->oneof_index;
    // Each member overwrites the slot, leaving one word per oneof. This relies on the members of a
    // oneof sharing one offset.
    oneof_slots[static_cast<size_t>(o)] = Word(p.field_offsets[i]);
    // The smallest offset is where the case words begin: members with case offsets 28 and 24 give
    // 24.
    if (!has_oneof || p.oneof_case_offsets[i] < oneof_case) oneof_case = p.oneof_case_offsets[i];
    has_oneof = true;
  }
  // These positions are fixed, so an absent part still takes its word. A message without fields or
  // extension ranges gives 0xFFFFFFFFu, 8u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, 0xFFFFFFFFu,
  // 0xFFFFFFFFu, 0u.
  std::vector<std::string> run = {
      has_bits ? Word(p.has_bits_offset) : kNoWord,
      Word(kMetadataWordOffset),
      message.extension_ranges.empty() ? kNoWord : Word(p.extension_offset),
      has_oneof ? Word(oneof_case) : kNoWord,
      "0u",
      inlined ? Word(p.inlined_string_donated_offset) : kNoWord,
      layout.split_order.empty() ? kNoWord : Word(p.split_offset),
      layout.split_order.empty() ? "0u" : Word(p.split_sizeof),
  };
  for (int i : by_declaration) {
    const internal::TcFieldFacts& f = fields[static_cast<size_t>(i)];
    uint32_t word = p.field_offsets[static_cast<size_t>(i)];
    // The flag shares the word with the offset and takes its lowest bit, so these fields must sit
    // at even offsets: 24 becomes 25.
    if (f.options.is_string_inlined || f.options.lazy_opt == internal::field_layout::kTvEager) {
      word |= kInlinedOrEagerWordBit;
    }
    if (f.options.should_split) word |= kSplitWordBit;
    run.push_back(Word(word));
  }
  for (const std::string& slot : oneof_slots) {
    if (!slot.empty()) run.push_back(slot);
  }
  *has_bit_run = static_cast<int>(run.size());
  // This run has one word per field even when the message has no has-bits; then each word is
  // kNoWord.
  for (int i : by_declaration) {
    const int bit = fields[static_cast<size_t>(i)].hasbit_idx;
    run.push_back(bit >= 0 ? Word(static_cast<uint32_t>(bit)) : kNoWord);
  }
  *inlined_run = *has_bit_run;
  // Without inlined strings the position repeats that of the has-bit run. Three fields and one
  // real oneof put the has-bit run at 8 + 3 + 1 = 12 and end at 15; with an inlined string the
  // third run starts at 15 and ends at 18.
  if (inlined) {
    *inlined_run = static_cast<int>(run.size());
    for (int i : by_declaration) {
      const internal::TcFieldFacts& f = fields[static_cast<size_t>(i)];
      run.push_back(f.options.is_string_inlined
                        ? Word(static_cast<uint32_t>(f.inlined_string_idx))
                        : kNoWord);
    }
  }
  core::StrAppend(words, "    // ", message.full_name, "\n   ");
  for (size_t w = 0; w < run.size(); ++w) core::StrAppend(words, " ", run[w], ",");
  *words += "\n";
  // The words exist only as text by now, so the caller needs this count to place the next
  // message's run.
  return static_cast<int>(run.size());
}

}  // namespace

// For example, "msg/any.schema" becomes msg_file_msg_any_schema. Importing files build the same
// name to refer to this file's table, so the rule must be the same for both.
std::string FileTableId(const std::string& file_name) {
  std::string id = "msg_file_";
  for (char c : file_name) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast.
    id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return id;
}

// Replaces header_prelude but appends to header and source, so text already in those two is kept.
// imports_with_tables is indexed in step with file.imports and needs an entry for each import.
void GenerateFileReflection(const Compiler& compiler, const FileModel& file,
                            const std::vector<bool>& imports_with_tables,
                            const std::string& bytes_array, size_t bytes_size,
                            ReflectionOutput* out) {
  const std::string id = FileTableId(file.name);
  const std::string table = id + "_descriptor_table";
  std::vector<const MessageModel*> messages;
  // Positions in these two lists become the indices of the generated _schemas, _defaults,
  // _metadata and _enums arrays. Later loops must walk the same lists in the same order.
  PostOrderMessages(file.messages, &messages);
  std::vector<const EnumModel*> enums;
  PostOrderEnums(file.messages, &enums);
  for (const auto& e : file.enums) enums.push_back(e.get());
  // Without the option a file's services get no array, and the table holds nullptr in its place.
  const bool services =
      !file.services.empty() && FileOptionSet(compiler, file, kFileCcGenericServices);

  out->header_prelude = core::StrCat(
      "namespace msg {\nclass EnumDescriptor;\nnamespace internal {\nstruct DescriptorTable;\n}"
      "  // namespace internal\n}  // namespace msg\n\n"
      "// The descriptor table of ", file.name, ".\nextern ::msg::internal::DescriptorTable ",
      table, ";\n\n");

  std::string words, schemas, defaults, deps, getters;
  int at = 0;
  for (const MessageModel* m : messages) {
    int has_bit_run = 0, inlined_run = 0;
    const int length = AppendMessageRun(compiler, *m, &words, &has_bit_run, &inlined_run);
    const std::string cls = Qualified(m->full_name, file);
    // An entry holds three absolute positions in the offsets array and the class size. A first
    // message with two plain fields has 8 + 2 + 2 = 12 words and gives {0, 10, 10, ...}; the next
    // message starts at 12.
    core::StrAppend(&schemas, "    {", at, ", ", at + has_bit_run, ", ", at + inlined_run,
                    ", static_cast<int32_t>(sizeof(", cls, "))},\n");
    core::StrAppend(&defaults, "    &", cls, "_default_instance_,\n");
    at += length;
  }
  for (size_t i = 0; i < file.imports.size(); ++i) {
    if (imports_with_tables[i]) {
      const std::string dep = FileTableId(file.imports[i].name) + "_descriptor_table";
      // Goes to the source at once, ahead of the collected pieces, because the _deps array takes
      // this table's address.
      core::StrAppend(&out->source, "extern ::msg::internal::DescriptorTable ", dep, ";\n");
      core::StrAppend(&deps, "    &", dep, ",\n");
    } else {
      // The null entry keeps positions in _deps equal to positions in file.imports.
      deps += "    nullptr,\n";
    }
  }
  for (size_t k = 0; k < messages.size(); ++k) {
    // Index k must be the message's place in the list, as it picks the class's own metadata slot.
    core::StrAppend(&getters, "::msg::Metadata ", Declarator(messages[k]->full_name, file),
                    "::GetMetadata() const {\n  return ::msg::internal::AssignDescriptors(&",
                    id, "_table, &", id, "_once, ", id, "_metadata[", k, "]);\n}\n\n");
  }
  std::string enum_accessors;
  for (size_t k = 0; k < enums.size(); ++k) {
    const std::string local = LocalName(enums[k]->full_name, file.package);
    core::StrAppend(&out->header, "// The descriptor of ", enums[k]->full_name, ".\n",
                    "const ::msg::EnumDescriptor* ", local, "_descriptor();\n");
    // The assignment call has to come before the read: the _enums array is emitted without an
    // initializer, so its slots start out null.
    core::StrAppend(&enum_accessors, "const ::msg::EnumDescriptor* ",
                    Declarator(enums[k]->full_name, file), "_descriptor() {\n",
                    "  ::msg::internal::AssignDescriptors(&", table, ");\n  return ", id,
                    "_enums[", k, "];\n}\n\n");
  }
  if (!out->header.empty()) out->header += "\n";
  const int num_deps = static_cast<int>(file.imports.size());
  // C++ needs each name declared before use, so the arrays come first, then the table, its
  // accessor function and the runner, and last the getters and enum accessors. Enum, service and
  // dependency arrays are left out when there is nothing to hold, and the table then gets nullptr;
  // the condition on each array and on its table entry must stay the same. The table's initializer
  // is positional.
  core::StrAppend(
      &out->source, "\n// Descriptor assignment: offset words, schema entries and default "
      "instances in assignment order.\n",
      "static const uint32_t ", id, "_offsets[] = {\n", words, "};\n",
      "static const ::msg::internal::SchemaEntry ", id, "_schemas[] = {\n", schemas, "};\n",
      "static const ::msg::Message* const ", id, "_defaults[] = {\n", defaults, "};\n",
      "static ::msg::Metadata ", id, "_metadata[", messages.size(), "];\n",
      enums.empty() ? ""
                    : core::StrCat("static const ::msg::EnumDescriptor* ", id, "_enums[",
                                   enums.size(), "];\n"),
      services ? core::StrCat("static const ::msg::ServiceDescriptor* ", id, "_services[",
                              file.services.size(), "];\n")
               : "",
      "static ::core::once_flag ", id, "_once;\n",
      num_deps > 0 ? core::StrCat("static const ::msg::internal::DescriptorTable* const ", id,
                                  "_deps[] = {\n", deps, "};\n")
                   : "",
      "::msg::internal::DescriptorTable ", table, " = {\n    false,\n    false,\n    ",
      bytes_size, ",\n    ", bytes_array, ",\n    \"", file.name, "\",\n    &", id,
      "_once,\n    ", num_deps > 0 ? id + "_deps" : "nullptr", ",\n    ", num_deps, ",\n    ",
      messages.size(), ",\n    ", id, "_schemas,\n    ", id, "_defaults,\n    ", id,
      "_offsets,\n    ", id, "_metadata,\n    ", enums.empty() ? "nullptr" : id + "_enums",
      ",\n    ", services ? id + "_services" : "nullptr", ",\n};\n",
      // A file without messages has no getter that asks for its table.
      "[[maybe_unused]] static const ::msg::internal::DescriptorTable* ", id,
      "_table() { return &", table,
      "; }\n",
      "static const ::msg::internal::AddDescriptorsRunner ", id, "_runner(&", table, ");\n\n",
      getters, enum_accessors);
}

}  // namespace msg::compiler::cpp_internal
