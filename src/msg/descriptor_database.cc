/*
 * Indexes serialised file descriptors by file name, symbol and extension, and parses one in full
 * only when a query needs its contents. An add scans the buffer with a light wire reader, checks
 * that the strings to be indexed can be found again from integer offsets, and puts entries into
 * sorted pending sets. Lookups first merge the pending sets into sorted flat vectors, then
 * binary-search those and parse the buffer they land on. The index keeps pointers into the
 * caller's buffers and copies no bytes, so each buffer must stay in place and unchanged while the
 * database is in use.
 */
#include "msg/descriptor_database.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/container/btree_set.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/internal/helpers.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

DescriptorDatabase::~DescriptorDatabase() = default;

namespace {

constexpr char kInvalidData[] =
    "Invalid file descriptor data passed to EncodedDescriptorDatabase::Add().";

// ---- The light view: the few fields the index reads, with strings pointing into the input. ----

struct LightField {
  // A field missing from the input leaves its default here, an empty view or 0; one that occurs
  // twice keeps the last value.
  std::string_view name;
  std::string_view extendee;
  int32_t number = 0;
};

// Nested messages are kept so that the extensions declared inside them can be reached; their own
// names never enter the index, because a lookup finds them through the outermost message.
struct LightMessage {
  std::string_view name;
  std::vector<LightMessage> nested_types;
  std::vector<LightField> extensions;
};

struct LightFile {
  std::string_view name;
  std::string_view package;
  std::vector<LightMessage> message_types;
  std::vector<std::string_view> enum_types;  // names only
  std::vector<std::string_view> services;    // names only
  std::vector<LightField> extensions;
};

// The wire type is the low three bits of a tag and the field number is the rest: tag byte 0x0A is
// 10, so number 1 and type 2, length-delimited.
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLengthDelimited = 2;
constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
constexpr int kWireFixed32 = 5;

// Reads the wire format of a FileDescriptorProto and of the messages inside it that the index
// needs, over one flat buffer. Every other field is skipped after its framing is checked. A
// message's fields end at its limit; a group's at its end tag.
class LightScanner {
 public:
  LightScanner(const uint8_t* data, int size, int depth = 0)
      : data_(data), input_(data, size), depth_(depth) {}

  // The case labels are field numbers of FileDescriptorProto. Other length-delimited fields return
  // true, which means skipped, while false from a handler stops the whole scan.
  bool ScanFile(LightFile* file) {
    return ScanFields([&](int number, std::string_view bytes) {
      switch (number) {
        case 1: file->name = bytes; return true;
        case 2: file->package = bytes; return true;
        // The element is added inside the body, so a message refused for its depth adds nothing.
        // The pointer to back() holds because the nested scan ends before the next field can grow
        // this vector.
        case 4: return Nested(bytes, [&](LightScanner* s) {
            file->message_types.emplace_back();
            return s->ScanMessage(&file->message_types.back());
          });
        case 5: return Nested(bytes, [&](LightScanner* s) {
            file->enum_types.emplace_back();
            return s->ScanNameOnly(&file->enum_types.back());
          });
        case 6: return Nested(bytes, [&](LightScanner* s) {
            file->services.emplace_back();
            return s->ScanNameOnly(&file->services.back());
          });
        case 7: return Nested(bytes, [&](LightScanner* s) {
            file->extensions.emplace_back();
            return s->ScanField(&file->extensions.back());
          });
        default: return true;
      }
    }, nullptr);
  }

 private:
  // Calls `on_string(number, bytes)` for each length-delimited field and `on_varint(number,
  // value)` (when given) for each varint field, up to the end of the buffer (a message) or up to
  // the end tag of group `end_group` (when not 0).
  template <typename OnString, typename OnVarint = std::nullptr_t>
  bool ScanFields(OnString on_string, OnVarint on_varint, int end_group = 0) {
    while (true) {
      const uint32_t tag = input_.ReadTag();
      // ReadTag gives 0 both at the end of the input and for a bad tag, and ConsumedEntireMessage
      // tells the two apart. Inside a group, running out of input is a failure because the end tag
      // never came.
      if (tag == 0) return end_group == 0 && input_.ConsumedEntireMessage();
      const int number = static_cast<int>(tag >> 3);
      const int wire = static_cast<int>(tag & 7);
      if (number == 0) return false;
      switch (wire) {
        case kWireVarint: {
          uint64_t value;
          if (!input_.ReadVarint64(&value)) return false;
          // Decided at compile time, since a nullptr handler could not be called and the line
          // would not compile for callers that ignore varints.
          if constexpr (!std::is_same_v<OnVarint, std::nullptr_t>) on_varint(number, value);
          break;
        }
        case kWireFixed64: {
          uint64_t value;
          if (!input_.ReadLittleEndian64(&value)) return false;
          break;
        }
        case kWireFixed32: {
          uint32_t value;
          if (!input_.ReadLittleEndian32(&value)) return false;
          break;
        }
        case kWireLengthDelimited: {
          uint32_t length;
          // Skip and the nested scanner take an int, so a length above INT32_MAX would turn
          // negative in the cast.
          if (!input_.ReadVarint32(&length) || length > INT32_MAX) return false;
          // The view is formed before Skip moves the position, and is handed on only after Skip
          // has confirmed that this many bytes are left in the buffer.
          const std::string_view bytes(
              reinterpret_cast<const char*>(data_ + input_.CurrentPosition()), length);
          if (!input_.Skip(static_cast<int>(length))) return false;
          if (!on_string(number, bytes)) return false;
          break;
        }
        case kWireStartGroup:
          if (!SkipGroup(number)) return false;
          break;
        case kWireEndGroup:
          // An end tag is good only when it closes the group being read. In a plain message
          // end_group is 0, so a stray end tag fails the scan.
          return end_group != 0 && number == end_group;
        default:
          return false;
      }
    }
  }

  // Reads on with the same input, so the caller resumes just after the end tag. Fields inside the
  // group go to a handler that drops them and never reach the message around it. Groups share the
  // depth count with nested messages.
  bool SkipGroup(int number) {
    if (++depth_ > kMaxDepth) return false;
    const bool ok = ScanFields([](int, std::string_view) { return true; }, nullptr, number);
    --depth_;
    return ok;
  }

  // Scans `bytes`, which lie inside this scanner's buffer, as a nested message.
  template <typename Body>
  bool Nested(std::string_view bytes, Body body) {
    // The scanner for the file has depth 0, so messages may sit at depths 1 to 100, and a scanner
    // at depth 100 refuses to open another.
    if (depth_ + 1 > kMaxDepth) return false;
    // The nested scanner runs over the same memory, not a copy, so its views still point into the
    // caller's buffer. ComputePosition needs that, as it subtracts the file's first byte from
    // them.
    LightScanner nested(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int>(bytes.size()), depth_ + 1);
    return body(&nested);
  }

  // Enums, fields and oneofs inside the message are skipped, since a lookup of such a name is
  // answered by the message that encloses it. Extensions are collected because they are also found
  // by extendee and number.
  bool ScanMessage(LightMessage* message) {
    return ScanFields([&](int number, std::string_view bytes) {
      switch (number) {
        case 1: message->name = bytes; return true;
        case 3: return Nested(bytes, [&](LightScanner* s) {
            message->nested_types.emplace_back();
            return s->ScanMessage(&message->nested_types.back());
          });
        case 6: return Nested(bytes, [&](LightScanner* s) {
            message->extensions.emplace_back();
            return s->ScanField(&message->extensions.back());
          });
        default: return true;
      }
    }, nullptr);
  }

  bool ScanField(LightField* field) {
    return ScanFields(
        [&](int number, std::string_view bytes) {
          if (number == 1) field->name = bytes;
          if (number == 2) field->extendee = bytes;
          return true;
        },
        [&](int number, uint64_t value) {
          // The cast keeps the low 32 bits. A negative int32 is written as a sign-extended 64-bit
          // varint, so -1 arrives as 64 one bits and comes back as -1.
          if (number == 3) field->number = static_cast<int32_t>(value);
        });
  }

  // Used for enums and services: their values and methods are checked for framing at this level
  // but not opened.
  bool ScanNameOnly(std::string_view* name) {
    return ScanFields([&](int number, std::string_view bytes) {
      if (number == 1) *name = bytes;
      return true;
    }, nullptr);
  }

  // Nesting deeper than the parser's default recursion limit is refused, as the full parse would.
  static constexpr int kMaxDepth = 100;

  const uint8_t* data_;  // the first byte of the message being scanned
  io::CodedInputStream input_;
  int depth_;            // messages and groups around this one
};

// A position is the offset of a string's length prefix from the file's first byte; -1 is the
// empty string.
std::string_view DecodeString(const void* file_data, int position) {
  // Reads a base-128 varint, low seven bits first, then takes that many bytes after it. For the
  // bytes C8 01 the length is 0x48 + (1 << 7) = 72 + 128 = 200. There is no bound on the read, so
  // the position must be one that PositionDecodes has accepted for this buffer.
  if (position < 0) return {};
  const uint8_t* p = static_cast<const uint8_t*>(file_data) + position;
  uint32_t length = 0;
  int shift = 0;
  while (*p & 0x80) {
    length |= static_cast<uint32_t>(*p++ & 0x7F) << shift;
    shift += 7;
  }
  length |= static_cast<uint32_t>(*p++) << shift;
  return std::string_view(reinterpret_cast<const char*>(p), length);
}

// The position of `s` (a string of the light view of the file at `file_data`): the address of
// its first byte less the shortest varint of its length.
int ComputePosition(const void* file_data, std::string_view s) {
  // An empty view may have no address in the buffer, so it gets -1 before any pointer arithmetic.
  // Otherwise, with a tag at offset 0, a 5-byte string has its length at 1 and its text at 2,
  // giving 2 - 1 = 1; a 200-byte string has a two-byte length and its text at 3, giving 3 - 2 = 1.
  if (s.empty()) return -1;
  return static_cast<int>(s.data() -
                          static_cast<int>(io::CodedOutputStream::VarintSize32(
                              static_cast<uint32_t>(s.size()))) -
                          static_cast<const char*>(file_data));
}

// Whether the computed position of `s` reads back as `s` itself: true of every string of a
// canonical serialisation, false where a length prefix is longer than it needs to be.
bool PositionDecodes(const void* file_data, std::string_view s) {
  // With the padded prefix 85 00 for a 5-byte string, the computed position is that of the 00,
  // which decodes to length 0, so the sizes differ and the string is refused. The read stops in
  // time because the last byte of a prefix has no continuation bit.
  if (s.empty()) return true;
  const int position = ComputePosition(file_data, s);
  if (position < 0) return false;
  const std::string_view decoded = DecodeString(file_data, position);
  return decoded.data() == s.data() && decoded.size() == s.size();
}

// Extension names are left to the caller, because only those at file level become symbols.
// Relative extendees are checked too, although AddExtension later passes over them.
bool ExtensionPositionsDecode(const void* data, const std::vector<LightField>& fields) {
  for (const LightField& f : fields) {
    if (!PositionDecodes(data, f.extendee)) return false;
  }
  return true;
}

// Nested message names and the names of extensions inside messages are not checked, as no position
// is ever stored for them. The recursion is bounded by the scanner's depth limit.
bool NestedPositionsDecode(const void* data, const LightMessage& message) {
  for (const LightMessage& nested : message.nested_types) {
    if (!NestedPositionsDecode(data, nested)) return false;
  }
  return ExtensionPositionsDecode(data, message.extensions);
}

// Every position the index will compute for `file` decodes back to its string.
bool AllPositionsDecode(const void* data, const LightFile& file) {
  // Has to pass before AddFile runs, because the comparators decode stored positions without
  // checking them. A string that gets indexed from a new place must be added to this check.
  if (!PositionDecodes(data, file.name) || !PositionDecodes(data, file.package)) return false;
  for (const LightMessage& m : file.message_types) {
    if (!PositionDecodes(data, m.name) || !NestedPositionsDecode(data, m)) return false;
  }
  for (std::string_view name : file.enum_types) {
    if (!PositionDecodes(data, name)) return false;
  }
  for (std::string_view name : file.services) {
    if (!PositionDecodes(data, name)) return false;
  }
  for (const LightField& f : file.extensions) {
    if (!PositionDecodes(data, f.name)) return false;
  }
  return ExtensionPositionsDecode(data, file.extensions);
}

// Letters, digits, underscores and dots only; the empty name is valid.
bool ValidateSymbolName(std::string_view name) {
  // The symbol index depends on this set: the dot is its lowest character in ASCII, so names
  // inside "a.B" sort straight after "a.B" and before "a.B0" or "a.BC". Allowing a character below
  // the dot, such as '-', would break the neighbour tests in AddSymbol and FindSymbolOnlyFlat.
  for (char c : name) {
    if (c != '.' && c != '_' && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') &&
        !(c >= 'a' && c <= 'z')) {
      return false;
    }
  }
  return true;
}

// Whether `sub` names `super` itself or something inside it.
bool IsSubSymbol(std::string_view sub, std::string_view super) {
  // True when `super` equals `sub` or continues it after a dot: ("a.b", "a.b.c") gives true, while
  // ("a.b", "a.bc") and ("a.b.c", "a.b") give false. The order of the arguments therefore matters
  // to callers.
  return sub == super ||
         (super.size() > sub.size() && super.substr(0, sub.size()) == sub &&
          super[sub.size()] == '.');
}

}  // namespace

// Holds each index in two tiers, a pending set that is cheap to add to and a flat sorted vector
// that is compact to search, both in the order of one comparator. Entries carry a file number and
// offsets in place of strings, so comparing them means decoding through encoded_files_. The
// comparators refer back to this object, which must therefore stay at one address.
class EncodedDescriptorDatabase::DescriptorIndex {
 public:
  struct EncodedFileRecord {
    const void* data;
    int size;
    // Kept once per file and joined to a symbol's own name on demand, so symbol entries need not
    // repeat the package.
    int package_pos;
  };
  struct FileEntry {
    int file_index;
    int name_pos;
  };
  struct SymbolEntry {
    int file_index;
    int symbol_pos;
  };
  struct ExtensionEntry {
    int file_index;
    int extendee_pos;  // the extendee begins with a dot
    int number;
  };

  struct FileCompare {
    using is_transparent = void;
    // Entries hold only offsets, so the comparator needs the index to turn them into text. The
    // overloads taking a string_view let a search run without building an entry.
    const DescriptorIndex& index;
    bool operator()(const FileEntry& a, const FileEntry& b) const {
      return index.Name(a) < index.Name(b);
    }
    bool operator()(const FileEntry& a, std::string_view b) const { return index.Name(a) < b; }
    bool operator()(std::string_view a, const FileEntry& b) const { return a < index.Name(b); }
  };

  // Orders symbols as their full names would sort, but builds the joined strings only when the
  // parts cannot settle it.
  struct SymbolCompare {
    using is_transparent = void;
    const DescriptorIndex& index;

    // (package, own name), or (own name, "") without a package.
    std::pair<std::string_view, std::string_view> GetParts(const SymbolEntry& e) const {
      const std::string_view package = index.Package(e);
      if (package.empty()) return {index.OwnName(e), std::string_view()};
      return {package, index.OwnName(e)};
    }
    bool operator()(const SymbolEntry& a, const SymbolEntry& b) const {
      const auto pa = GetParts(a);
      const auto pb = GetParts(b);
      // With first parts of equal length the dot falls at the same place in both names, so
      // comparing part by part gives the full-name order. Equal first parts with "" against "bar"
      // put "foo" before "foo.bar".
      if (pa.first.size() == pb.first.size()) {
        if (pa.first != pb.first) return pa.first < pb.first;
        return pa.second < pb.second;
      }
      // With unequal lengths a difference in the shared stretch decides. For "a" + "x" against
      // "a.b" + "y" the first character agrees, so "a.x" and "a.b.y" are built and compared, and
      // "a.b.y" comes first.
      const size_t n = std::min(pa.first.size(), pb.first.size());
      const int c = pa.first.substr(0, n).compare(pb.first.substr(0, n));
      if (c != 0) return c < 0;
      return index.FullName(a) < index.FullName(b);
    }
    bool operator()(const SymbolEntry& a, std::string_view b) const {
      return Compare(a, b) < 0;
    }
    bool operator()(std::string_view a, const SymbolEntry& b) const {
      return Compare(b, a) > 0;
    }
    // The order of the entry's full name against `name`: negative, zero or positive.
    int Compare(const SymbolEntry& e, std::string_view name) const {
      const auto parts = GetParts(e);
      const size_t n = std::min(parts.first.size(), name.size());
      const int c = parts.first.substr(0, n).compare(name.substr(0, n));
      if (c != 0) return c;
      // The name equals the first part here. Without a package that part is the entry's whole
      // name, so they match; with one, the entry has more text after it and sorts later.
      if (name.size() == parts.first.size()) return parts.second.empty() ? 0 : 1;
      return std::string_view(index.FullName(e)).compare(name);
    }
  };

  struct ExtensionCompare {
    using is_transparent = void;
    const DescriptorIndex& index;
    using Key = std::pair<std::string_view, int>;
    // Sorting by extendee and then number keeps the extensions of one type together in ascending
    // order, which FindAllExtensionNumbers walks as a run.
    Key KeyOf(const ExtensionEntry& e) const { return {index.ExtendeeKey(e), e.number}; }
    bool operator()(const ExtensionEntry& a, const ExtensionEntry& b) const {
      return KeyOf(a) < KeyOf(b);
    }
    bool operator()(const ExtensionEntry& a, const Key& b) const { return KeyOf(a) < b; }
    bool operator()(const Key& a, const ExtensionEntry& b) const { return a < KeyOf(b); }
  };

  DescriptorIndex()
      : names_pending_(FileCompare{*this}),
        symbols_pending_(SymbolCompare{*this}),
        extensions_pending_(ExtensionCompare{*this}) {}

  // Takes in the whole file or none of its entries: on false, what this call had put into the
  // pending sets is out again.
  bool AddFile(const LightFile& file, const void* data, int size);
  void EnsureFlat();
  std::pair<const void*, int> FindFile(std::string_view filename);
  // Sees just the flat vector, so EnsureFlat must have run since the last add or newer symbols are
  // missed.
  std::pair<const void*, int> FindSymbolOnlyFlat(std::string_view name) const;
  std::pair<const void*, int> FindExtension(std::string_view containing_type, int number);
  bool FindAllExtensionNumbers(std::string_view containing_type, std::vector<int>* output);
  void FindAllFileNames(std::vector<std::string>* output) const;
  const std::vector<FileEntry>& names_flat() const { return names_flat_; }
  const EncodedFileRecord& record(int file_index) const { return encoded_files_[file_index]; }

 private:
  // What one AddFile has put into the pending sets so far, so that a refused file can be taken
  // out again.
  struct Added {
    std::vector<FileEntry> names;
    std::vector<SymbolEntry> symbols;
    std::vector<ExtensionEntry> extensions;
  };

  std::string_view Name(const FileEntry& e) const {
    return DecodeString(encoded_files_[e.file_index].data, e.name_pos);
  }
  std::string_view Package(const SymbolEntry& e) const {
    const EncodedFileRecord& r = encoded_files_[e.file_index];
    return DecodeString(r.data, r.package_pos);
  }
  std::string_view OwnName(const SymbolEntry& e) const {
    return DecodeString(encoded_files_[e.file_index].data, e.symbol_pos);
  }
  // Builds a new string, unlike the accessors above that return views into the buffer, so the
  // comparators call it as a last resort.
  std::string FullName(const SymbolEntry& e) const {
    const std::string_view package = Package(e);
    if (package.empty()) return std::string(OwnName(e));
    return core::StrCat(package, ".", OwnName(e));
  }
  std::string_view Extendee(const ExtensionEntry& e) const {
    return DecodeString(encoded_files_[e.file_index].data, e.extendee_pos);
  }
  // Drops the leading dot so that keys match type names given without one. substr(1) needs at
  // least one character, which AddExtension ensures before it stores an entry.
  std::string_view ExtendeeKey(const ExtensionEntry& e) const { return Extendee(e).substr(1); }

  // Means the file being added, so it is valid only after AddFile has pushed that file's record.
  const EncodedFileRecord& current() const { return encoded_files_.back(); }
  int current_index() const { return static_cast<int>(encoded_files_.size()) - 1; }

  bool AddSymbol(std::string_view own_name, Added* added);
  bool AddNestedExtensions(std::string_view filename, const LightMessage& message, Added* added);
  bool AddExtension(std::string_view filename, const LightField& field, Added* added);
  void Remove(const Added& added);

  // Entries refer to a record by its index, so records may be appended but must not be removed or
  // reordered while entries point at them.
  std::vector<EncodedFileRecord> encoded_files_;
  // No file name is in both the set and the vector below; AddFile checks the two before it keeps
  // an entry. The symbol and extension pairs follow the same rule.
  core::btree_set<FileEntry, FileCompare> names_pending_;
  std::vector<FileEntry> names_flat_;
  core::btree_set<SymbolEntry, SymbolCompare> symbols_pending_;
  std::vector<SymbolEntry> symbols_flat_;
  core::btree_set<ExtensionEntry, ExtensionCompare> extensions_pending_;
  std::vector<ExtensionEntry> extensions_flat_;
};

bool EncodedDescriptorDatabase::DescriptorIndex::AddFile(const LightFile& file, const void* data,
                                                        int size) {
  // The record goes in first because inserting an entry compares it, and comparing decodes it
  // through this record. It stays after a refusal, with no entry left pointing to it.
  encoded_files_.push_back(EncodedFileRecord{data, size, 0});
  if (!ValidateSymbolName(file.package)) {
    LOG(ERROR) << "Invalid package name: " << internal::LoggedText(file.package);
    return false;
  }
  // Must be set before the first AddSymbol, since full names and the symbol order are worked out
  // from it.
  encoded_files_.back().package_pos = ComputePosition(data, file.package);

  Added added;
  const FileEntry name_entry{current_index(), ComputePosition(data, file.name)};
  const bool inserted = names_pending_.insert(name_entry).second;
  // Only an entry that really went in is noted. If the name was already pending, the set holds the
  // earlier file's entry, and Remove must leave that one alone.
  if (inserted) added.names.push_back(name_entry);
  if (!inserted || std::binary_search(names_flat_.begin(), names_flat_.end(), file.name,
                                      names_pending_.key_comp())) {
    LOG_FIRST_N(ERROR, 100) << "File already exists in database: "
                            << internal::LoggedText(file.name);
    Remove(added);
    return false;
  }

  // Once one step fails, ok short-circuits the rest, and the single Remove below undoes what came
  // before it.
  bool ok = true;
  for (const LightMessage& m : file.message_types) {
    ok = ok && AddSymbol(m.name, &added) && AddNestedExtensions(file.name, m, &added);
  }
  for (std::string_view name : file.enum_types) ok = ok && AddSymbol(name, &added);
  // A file-level extension goes in twice, as a symbol under its name and as an extendee with a
  // number. Extensions inside messages get just the second, from AddNestedExtensions.
  for (const LightField& f : file.extensions) {
    ok = ok && AddSymbol(f.name, &added) && AddExtension(file.name, f, &added);
  }
  for (std::string_view name : file.services) ok = ok && AddSymbol(name, &added);
  if (!ok) Remove(added);
  return ok;
}

// Only the pending sets need undoing, because nothing is merged during AddFile. Erasing compares
// entries, so the file's record must still be in encoded_files_.
void EncodedDescriptorDatabase::DescriptorIndex::Remove(const Added& added) {
  // Each entry was inserted only where no equal one was, so erasing by key takes out just it.
  for (const FileEntry& e : added.names) names_pending_.erase(e);
  for (const SymbolEntry& e : added.symbols) symbols_pending_.erase(e);
  for (const ExtensionEntry& e : added.extensions) extensions_pending_.erase(e);
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddSymbol(std::string_view own_name,
                                                          Added* added) {
  const SymbolEntry entry{current_index(), ComputePosition(current().data, own_name)};
  // Needed before validation for the log and after it for the conflict tests. The package was
  // validated by AddFile, so only the own name is checked here.
  const std::string full_name = FullName(entry);
  if (!ValidateSymbolName(own_name)) {
    LOG(ERROR) << "Invalid symbol name: " << internal::LoggedText(full_name);
    return false;
  }

  // The neighbours of the new name in a sorted range: the last entry not after it (P) and the
  // first entry after it (Q). P conflicts when it names the new symbol or something that holds
  // it; Q when the new symbol holds it.
  auto conflict = [&](const SymbolEntry* p, const SymbolEntry* q) {
    // Two neighbours are enough because no stored symbol encloses another. With "a.B" stored,
    // adding "a.B.c" finds it as P; with "a.B.c" stored, adding "a.B" finds it as Q. Anything
    // between the two would itself lie inside "a.B" and could not have been stored beside it.
    std::string other;
    if (p != nullptr) {
      std::string name = FullName(*p);
      if (IsSubSymbol(name, full_name)) other = std::move(name);
    }
    if (other.empty() && q != nullptr) {
      std::string name = FullName(*q);
      if (IsSubSymbol(full_name, name)) other = std::move(name);
    }
    if (other.empty()) return false;
    LOG(ERROR) << "Symbol name \"" << internal::LoggedText(full_name)
               << "\" conflicts with the existing symbol \"" << internal::LoggedText(other)
               << "\".";
    return true;
  };

  // upper_bound rather than lower_bound, so that an equal name already stored comes out as P and
  // counts as a conflict.
  const auto pending_q = symbols_pending_.upper_bound(entry);
  const SymbolEntry* pending_p =
      pending_q == symbols_pending_.begin() ? nullptr : &*std::prev(pending_q);
  if (conflict(pending_p, pending_q == symbols_pending_.end() ? nullptr : &*pending_q)) {
    return false;
  }
  // The same test on the merged symbols, with the same comparator. Each tier has its own
  // neighbours, so passing one says nothing about the other.
  const auto flat_q = std::upper_bound(symbols_flat_.begin(), symbols_flat_.end(), entry,
                                       symbols_pending_.key_comp());
  const SymbolEntry* flat_p = flat_q == symbols_flat_.begin() ? nullptr : &*std::prev(flat_q);
  if (conflict(flat_p, flat_q == symbols_flat_.end() ? nullptr : &*flat_q)) return false;

  // Nothing has changed the set since pending_q was found, so it still serves as the insertion
  // hint.
  symbols_pending_.insert(pending_q, entry);
  added->symbols.push_back(entry);
  return true;
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddNestedExtensions(std::string_view filename,
                                                                    const LightMessage& message,
                                                                    Added* added) {
  // Goes down to nested messages for their extensions alone and adds no symbols for them.
  for (const LightMessage& nested : message.nested_types) {
    if (!AddNestedExtensions(filename, nested, added)) return false;
  }
  for (const LightField& f : message.extensions) {
    if (!AddExtension(filename, f, added)) return false;
  }
  return true;
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddExtension(std::string_view filename,
                                                             const LightField& field,
                                                             Added* added) {
  // Relative extendee names are not indexed.
  if (field.extendee.empty() || field.extendee[0] != '.') return true;
  const ExtensionEntry entry{current_index(), ComputePosition(current().data, field.extendee),
                             field.number};
  const bool inserted = extensions_pending_.insert(entry).second;
  if (inserted) {
    // Noted before the flat search, so that if the search finds a clash and the function falls
    // through to the error, AddFile's Remove still takes this entry out.
    added->extensions.push_back(entry);
    // The key is built from the text without its dot, the form that ExtendeeKey gives for stored
    // entries.
    if (!std::binary_search(extensions_flat_.begin(), extensions_flat_.end(),
                            ExtensionCompare::Key(field.extendee.substr(1), field.number),
                            extensions_pending_.key_comp())) {
      return true;
    }
  }
  LOG_FIRST_N(ERROR, 100) << "Extension conflicts with extension already in database: extend "
                          << internal::LoggedText(field.extendee) << " { "
                          << internal::LoggedText(field.name) << " = " << field.number
                          << " } from: " << internal::LoggedText(filename);
  return false;
}

namespace {

// Merges `pending` into `flat`, pending entries first among equals, and empties `pending`.
template <typename Set, typename Vector>
void MergeInto(Set& pending, Vector& flat) {
  // With nothing pending the flat vector is left alone, so repeated lookups cost no merge.
  // Otherwise the whole vector is rebuilt, so mixing adds and lookups copies it again and again,
  // while adding in one batch merges once.
  if (pending.empty()) return;
  Vector merged;
  merged.reserve(pending.size() + flat.size());
  std::merge(pending.begin(), pending.end(), flat.begin(), flat.end(),
             std::back_inserter(merged), pending.key_comp());
  // The merged entries replace the flat ones before pending is emptied, as the merge reads from
  // both.
  flat.swap(merged);
  pending.clear();
}

}  // namespace

void EncodedDescriptorDatabase::DescriptorIndex::EnsureFlat() {
  // Shrinking may move the records, which is harmless because entries hold indexes and the data
  // pointers inside the records do not change. Lookups that call this function can modify the
  // index.
  if (encoded_files_.capacity() > encoded_files_.size()) encoded_files_.shrink_to_fit();
  MergeInto(names_pending_, names_flat_);
  MergeInto(symbols_pending_, symbols_flat_);
  MergeInto(extensions_pending_, extensions_flat_);
}

std::pair<const void*, int> EncodedDescriptorDatabase::DescriptorIndex::FindFile(
    std::string_view filename) {
  EnsureFlat();
  const auto it = std::lower_bound(names_flat_.begin(), names_flat_.end(), filename,
                                   names_pending_.key_comp());
  // lower_bound gives the first name not before the one asked for, which may be a different name,
  // so equality is tested separately.
  if (it == names_flat_.end() || Name(*it) != filename) return {nullptr, 0};
  const EncodedFileRecord& r = encoded_files_[it->file_index];
  return {r.data, r.size};
}

std::pair<const void*, int> EncodedDescriptorDatabase::DescriptorIndex::FindSymbolOnlyFlat(
    std::string_view name) const {
  // The last entry not after the name is either the name itself or the one candidate that could
  // enclose it. With "a.B" and "a.C" stored, "a.B.c.D" stops at "a.C", steps back to "a.B" and
  // gets that file. "a.B.nosuch" gets it too: what is inside the message is not looked at.
  const auto upper = std::upper_bound(symbols_flat_.begin(), symbols_flat_.end(), name,
                                      symbols_pending_.key_comp());
  if (upper == symbols_flat_.begin()) return {nullptr, 0};
  const SymbolEntry& p = *std::prev(upper);
  if (!IsSubSymbol(FullName(p), name)) return {nullptr, 0};
  const EncodedFileRecord& r = encoded_files_[p.file_index];
  return {r.data, r.size};
}

std::pair<const void*, int> EncodedDescriptorDatabase::DescriptorIndex::FindExtension(
    std::string_view containing_type, int number) {
  EnsureFlat();
  const ExtensionCompare::Key key(containing_type, number);
  const auto it = std::lower_bound(extensions_flat_.begin(), extensions_flat_.end(), key,
                                   extensions_pending_.key_comp());
  // Type and number must both match, since the search may stop at the next number of the same type
  // or at another type.
  if (it == extensions_flat_.end() || ExtendeeKey(*it) != containing_type ||
      it->number != number) {
    return {nullptr, 0};
  }
  const EncodedFileRecord& r = encoded_files_[it->file_index];
  return {r.data, r.size};
}

bool EncodedDescriptorDatabase::DescriptorIndex::FindAllExtensionNumbers(
    std::string_view containing_type, std::vector<int>* output) {
  EnsureFlat();
  bool found = false;
  // Starts at number 0 of the type and moves up until the type changes, so numbers are appended in
  // ascending order after whatever `output` already held.
  const ExtensionCompare::Key key(containing_type, 0);
  for (auto it = std::lower_bound(extensions_flat_.begin(), extensions_flat_.end(), key,
                                  extensions_pending_.key_comp());
       it != extensions_flat_.end() && ExtendeeKey(*it) == containing_type; ++it) {
    output->push_back(it->number);
    found = true;
  }
  return found;
}

void EncodedDescriptorDatabase::DescriptorIndex::FindAllFileNames(
    std::vector<std::string>* output) const {
  // Replaces the old contents of `output`, unlike FindAllExtensionNumbers. Both tiers are read
  // without merging, so the list is sorted within each tier but not across the two.
  output->resize(names_pending_.size() + names_flat_.size());
  size_t i = 0;
  for (const FileEntry& e : names_pending_) (*output)[i++] = std::string(Name(e));
  for (const FileEntry& e : names_flat_) (*output)[i++] = std::string(Name(e));
}

// ---- The database. ----

EncodedDescriptorDatabase::EncodedDescriptorDatabase()
    : index_(std::make_unique<DescriptorIndex>()) {}

// Defined here because DescriptorIndex is a complete type only in this source, and freeing index_
// needs the complete type.
EncodedDescriptorDatabase::~EncodedDescriptorDatabase() = default;

bool EncodedDescriptorDatabase::Add(const void* encoded_file_descriptor, int size) {
  LightFile file;
  // The order matters: a negative size never reaches the scanner, and positions are computed only
  // from a view whose scan succeeded. The light view is dropped on return; the index keeps offsets
  // and the data pointer.
  if (size < 0 ||
      !LightScanner(static_cast<const uint8_t*>(encoded_file_descriptor), size).ScanFile(&file) ||
      !AllPositionsDecode(encoded_file_descriptor, file)) {
    LOG(ERROR) << kInvalidData;
    return false;
  }
  return index_->AddFile(file, encoded_file_descriptor, size);
}

bool EncodedDescriptorDatabase::MaybeParse(std::pair<const void*, int> encoded_file,
                                           FileDescriptorProto* output) {
  // A null pointer is how the index reports nothing found, and `output` is then left untouched.
  // Callers get false for that and for a failed parse alike.
  if (encoded_file.first == nullptr) return false;
  return output->ParseFromArray(encoded_file.first, encoded_file.second);
}

bool EncodedDescriptorDatabase::FindFileByName(const std::string& filename,
                                               FileDescriptorProto* output) {
  return MaybeParse(index_->FindFile(filename), output);
}

bool EncodedDescriptorDatabase::FindFileContainingSymbol(const std::string& symbol_name,
                                                         FileDescriptorProto* output) {
  // Has to come first, since the lookup below is const and cannot merge pending symbols itself.
  index_->EnsureFlat();
  return MaybeParse(index_->FindSymbolOnlyFlat(symbol_name), output);
}

bool EncodedDescriptorDatabase::FindFileContainingExtension(const std::string& containing_type,
                                                            int field_number,
                                                            FileDescriptorProto* output) {
  // The type is matched without a leading dot, as "pkg.Msg", because the stored key has had its
  // dot removed.
  return MaybeParse(index_->FindExtension(containing_type, field_number), output);
}

bool EncodedDescriptorDatabase::FindAllExtensionNumbers(const std::string& extendee_type,
                                                        std::vector<int>* output) {
  return index_->FindAllExtensionNumbers(extendee_type, output);
}

bool EncodedDescriptorDatabase::FindAllServiceNames(std::vector<std::string>* output) {
  index_->EnsureFlat();
  FileDescriptorProto file;
  // The symbol index does not mark which symbols are services, so each file is parsed in full, in
  // file name order, and its services read from the result.
  for (const DescriptorIndex::FileEntry& e : index_->names_flat()) {
    const DescriptorIndex::EncodedFileRecord& r = index_->record(e.file_index);
    // A file with no data or one that fails to parse is passed over, and the result is still true,
    // so `output` may lack its services.
    if (r.data == nullptr || !file.ParseFromArray(r.data, r.size)) continue;
    for (int i = 0; i < file.service_size(); ++i) {
      if (file.package().empty()) {
        output->push_back(file.service(i).name());
      } else {
        output->push_back(core::StrCat(file.package(), ".", file.service(i).name()));
      }
    }
  }
  return true;
}

bool EncodedDescriptorDatabase::FindAllFileNames(std::vector<std::string>* output) {
  index_->FindAllFileNames(output);
  return true;
}

}  // namespace msg
