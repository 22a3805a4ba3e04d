/*
 * Reads a loaded HotSpot library's tables as raw memory. Read resolves the exported variables,
 * copies the table addresses and layout into a VmTables and counts the struct entries; the lookups
 * then work from those copied numbers. Struct lookups go backwards by index and depend on that
 * count, while type lookups go forwards until a null name. FindFlagTable draws on both tables to
 * fill a FlagTable, whose ValueAddress then scans the flags themselves. The lookups that return
 * bool write their output only on success.
 */
#include "util/java/vm_tables.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace util {
namespace java {
namespace {

// Whether the type names of consecutive struct-table entries are `type`. The entries of one type
// come in runs that share one name string, so a name is compared only when its pointer changes:
// reading the scattered name strings, not comparing them, is what a search costs.
class TypeRun {
 public:
  explicit TypeRun(const char* type) : type_(type) {}

  // The name must not be null, as its first character is read whenever the pointer changes. A type
  // listed under two different pointers is still recognised, because a new pointer leads to a
  // comparison by content.
  bool Matches(const char* type_name) {
    if (type_name != last_) {
      last_ = type_name;
      matches_ = type_name[0] == type_[0] && strcmp(type_name, type_) == 0;
    }
    return matches_;
  }

 private:
  const char* type_;
  const char* last_ = nullptr;
  bool matches_ = false;
};

}  // namespace

core::StatusOr<VmTables> VmTables::Read(void* library, const void* owner_base) {
  VmTables tables;
  uint64_t structs = 0;
  uint64_t types = 0;
  const struct {
    const char* name;
    uint64_t* value;
  } variables[] = {
      {"gHotSpotVMTypes", &types},
      {"gHotSpotVMTypeEntryTypeNameOffset", &tables.type_name_at_},
      {"gHotSpotVMTypeEntrySizeOffset", &tables.type_size_at_},
      {"gHotSpotVMTypeEntryArrayStride", &tables.type_stride_},
      {"gHotSpotVMStructs", &structs},
      {"gHotSpotVMStructEntryFieldNameOffset", &tables.struct_field_name_at_},
      {"gHotSpotVMStructEntryTypeNameOffset", &tables.struct_type_name_at_},
      {"gHotSpotVMStructEntryOffsetOffset", &tables.struct_offset_at_},
      {"gHotSpotVMStructEntryAddressOffset", &tables.struct_address_at_},
      {"gHotSpotVMStructEntryArrayStride", &tables.struct_stride_},
  };
  for (const auto& variable : variables) {
    void* address = dlsym(library, variable.name);
    Dl_info owner{};
    // A lookup through a library's handle also searches its dependencies, so the symbol may lie in
    // another object. Comparing load bases rejects it; a null owner_base accepts a symbol from
    // anywhere in the search.
    const bool foreign =
        owner_base != nullptr && (dladdr(address, &owner) == 0 || owner.dli_fbase != owner_base);
    if (address == nullptr || foreign) {
      return core::NotFoundError(std::string("the JVM library exports no ") + variable.name);
    }
    *variable.value = ReadVmValue<uint64_t>(reinterpret_cast<uintptr_t>(address));
  }
  // A zero stride would keep the scans on one entry forever, and a zero table address would be
  // read as memory.
  if (types == 0 || tables.type_stride_ == 0 || structs == 0 || tables.struct_stride_ == 0) {
    return core::NotFoundError("the JVM library's serviceability tables are empty");
  }
  tables.types_ = static_cast<uintptr_t>(types);
  tables.structs_ = static_cast<uintptr_t>(structs);
  while (ReadVmValue<const char*>(tables.structs_ + tables.struct_count_ * tables.struct_stride_ +
                             tables.struct_type_name_at_) != nullptr) {
    ++tables.struct_count_;
  }
  return tables;
}

core::StatusOr<VmTables> VmTables::Open(void* library) { return Read(library, nullptr); }

core::StatusOr<VmTables> VmTables::OpenLibraryAt(const void* address) {
  Dl_info owner{};
  if (dladdr(address, &owner) == 0 || owner.dli_fname == nullptr) {
    return core::NotFoundError("no loaded library holds the given address");
  }
  // Not loading anything: a handle of the library as it is, whatever its symbol visibility.
  void* library = dlopen(owner.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) {
    return core::NotFoundError(std::string("no handle of the loaded library ") + owner.dli_fname);
  }
  core::StatusOr<VmTables> tables = Read(library, owner.dli_fbase);
  // Drops only the reference taken by the dlopen above. The tables keep raw addresses, so they
  // stay usable only while something else keeps the library loaded.
  dlclose(library);
  return tables;
}

uintptr_t VmTables::FindStructEntry(const char* type, const char* field) const {
  // The table lists each type::field pair once, so it is searched from its end, where the
  // entries asked for at start-up (the release, the flag table) are.
  TypeRun run(type);
  // The test comes before the decrement, so a count of 3 visits entries 2, 1 and 0, and a count of
  // 0 visits none.
  for (uint64_t i = struct_count_; i-- > 0;) {
    const uintptr_t entry = structs_ + i * struct_stride_;
    if (!run.Matches(ReadVmValue<const char*>(entry + struct_type_name_at_))) continue;
    const char* field_name = ReadVmValue<const char*>(entry + struct_field_name_at_);
    if (field_name != nullptr && strcmp(field_name, field) == 0) return entry;
  }
  return 0;
}

VmTables::Field VmTables::FieldAt(uintptr_t entry) const {
  Field found;
  found.type_name = ReadVmValue<const char*>(entry + struct_type_name_at_);
  found.offset = ReadVmValue<uint64_t>(entry + struct_offset_at_);
  found.address = ReadVmValue<void*>(entry + struct_address_at_);
  return found;
}

bool VmTables::FieldOffset(const char* type, const char* field, uint64_t* offset) const {
  const uintptr_t entry = FindStructEntry(type, field);
  if (entry == 0) return false;
  *offset = ReadVmValue<uint64_t>(entry + struct_offset_at_);
  return true;
}

bool VmTables::StaticAddress(const char* type, const char* field, void** address) const {
  const uintptr_t entry = FindStructEntry(type, field);
  if (entry == 0) return false;
  *address = ReadVmValue<void*>(entry + struct_address_at_);
  return true;
}

void VmTables::FindFields(const char* type, const char* const* fields, int n,
                          Field* found) const {
  int missing = n;
  for (int i = 0; i < n; ++i) found[i] = Field{};
  TypeRun run(type);
  for (uint64_t k = struct_count_; missing > 0 && k-- > 0;) {
    const uintptr_t entry = structs_ + k * struct_stride_;
    if (!run.Matches(ReadVmValue<const char*>(entry + struct_type_name_at_))) continue;
    const char* field_name = ReadVmValue<const char*>(entry + struct_field_name_at_);
    if (field_name == nullptr) continue;
    for (int i = 0; i < n; ++i) {
      // There is no break, so a name given twice in `fields` fills both slots from one entry.
      // Skipping filled slots keeps `missing` from being lowered twice for one slot.
      if (found[i].type_name == nullptr && strcmp(field_name, fields[i]) == 0) {
        found[i] = FieldAt(entry);
        --missing;
      }
    }
  }
}

bool VmTables::TypeSize(const char* type, uint64_t* size) const {
  // Empty tables have no end marker to stop at, so the scan must not start; the struct lookups get
  // the same effect from a count of 0.
  if (types_ == 0) return false;
  for (uintptr_t entry = types_;; entry += type_stride_) {
    const char* name = ReadVmValue<const char*>(entry + type_name_at_);
    if (name == nullptr) return false;
    if (name[0] == type[0] && strcmp(name, type) == 0) {
      *size = ReadVmValue<uint64_t>(entry + type_size_at_);
      return true;
    }
  }
}

bool VmTables::TypeSizeOf(const Field& field, uint64_t* size) const {
  if (field.type_name == nullptr || types_ == 0) return false;
  for (uintptr_t entry = types_;; entry += type_stride_) {
    const char* name = ReadVmValue<const char*>(entry + type_name_at_);
    if (name == nullptr) break;
    if (name == field.type_name) {
      *size = ReadVmValue<uint64_t>(entry + type_size_at_);
      return true;
    }
  }
  // Reached when no entry shares the pointer; this makes a second pass that compares text.
  return TypeSize(field.type_name, size);
}

const char* VmTables::FindFlagTable(const char* type, const char* name_member,
                                    const char* addr_member, FlagTable* table) const {
  // One pass over the struct table for the four members.
  constexpr int kMembers = 4;
  const char* const fields[kMembers] = {"flags", name_member, addr_member, "numFlags"};
  Field found[kMembers];
  FindFields(type, fields, kMembers, found);
  Field any;
  for (const Field& field : found) {
    if (field.type_name != nullptr) {
      any = field;
      break;
    }
  }
  FlagTable result;
  // Any found member supplies the name pointer for the quick size search; with none found, `any`
  // is empty and the size is sought by text. The size comes before the member check so that an
  // unknown type is reported as the type, not as a missing "flags".
  if (!TypeSizeOf(any, &result.entry_size) && !TypeSize(type, &result.entry_size)) return type;
  for (int i = 0; i < kMembers; ++i) {
    if (found[i].type_name == nullptr) return fields[i];
  }
  // The table gives the address of the static, and reading there yields the start of the entries.
  result.entries = found[0].address == nullptr
                       ? 0
                       : ReadVmValue<uintptr_t>(reinterpret_cast<uintptr_t>(found[0].address));
  result.name_offset = found[1].offset;
  result.addr_offset = found[2].offset;
  result.count = found[3].address == nullptr
                     ? 0
                     : ReadVmValue<uint64_t>(reinterpret_cast<uintptr_t>(found[3].address));
  *table = result;
  return nullptr;
}

// With entry_size 32 and name_offset 8, flag 2 starts at entries + 64 and its name pointer is read
// at entries + 72. The result is the address stored in the entry, so the caller must read the
// value with the flag's own type.
void* VmTables::FlagTable::ValueAddress(const char* name) const {
  for (uint64_t i = 0; i < count; ++i) {
    const uintptr_t entry = entries + i * entry_size;
    const char* flag_name = ReadVmValue<const char*>(entry + name_offset);
    if (flag_name != nullptr && flag_name[0] == name[0] && strcmp(flag_name, name) == 0) {
      return ReadVmValue<void*>(entry + addr_offset);
    }
  }
  return nullptr;
}

}  // namespace java
}  // namespace util
