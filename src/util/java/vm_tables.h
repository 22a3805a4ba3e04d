// util::java::VmTables: the serviceability tables that a loaded HotSpot JVM library exports for
// tools, read from inside the process: the struct table, which lists each type::field pair of the
// JVM's own records once with the member's offset or the static's address, and the type table,
// which lists each type's size.
//
// Opening finds the tables through a handle of the library that defines them and reads their
// layout once; the tables are static data of the library and last as long as it, which a JVM
// never unloads. Opening calls the dynamic loader (not async-signal-safe); a lookup reads only
// the tables: it allocates nothing, takes no lock and may run on any thread. A name the tables do
// not list makes the lookup fail; nothing here is fatal, the caller decides what a missing entry
// means.
#ifndef UTIL_JAVA_VM_TABLES_H_
#define UTIL_JAVA_VM_TABLES_H_

#include <cstdint>
#include <cstring>

#include "core/status/statusor.h"

namespace util {
namespace java {

// The value of type T at `address` of the JVM's memory (its tables and records), which need not
// be aligned for T.
template <typename T>
T ReadVmValue(uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

class VmTables {
 public:
  // One struct-table entry.
  struct Field {
    const char* type_name = nullptr;  // the table's own string; null when the field is not listed
    uint64_t offset = 0;              // of a member, from the start of its record
    void* address = nullptr;          // of a static
  };

  // Empty tables, in which every lookup fails.
  VmTables() = default;

  // The tables of the library open as `library` (a dlopen handle, or RTLD_DEFAULT for the global
  // scope); NOT_FOUND naming the first table variable it does not export or that is empty.
  static core::StatusOr<VmTables> Open(void* library);
  // The tables of the loaded library whose code or data holds `address` (one of its functions),
  // found through that library's own handle: also when it was loaded with local symbol
  // visibility. A table variable that another object defines does not count.
  static core::StatusOr<VmTables> OpenLibraryAt(const void* address);

  // The offset of the member `type`::`field`; false when the table does not list it.
  bool FieldOffset(const char* type, const char* field, uint64_t* offset) const;
  // The address of the static `type`::`field`; false when the table does not list it.
  bool StaticAddress(const char* type, const char* field, void** address) const;
  // The entry of `type`::`fields[i]` into `found[i]` for each of the `n` fields, in one pass
  // over the table (a field it does not list keeps a null type name).
  void FindFields(const char* type, const char* const* fields, int n, Field* found) const;

  // Where the JVM keeps its flags: `count` entries of `entry_size` bytes, each with the flag's
  // name and the address of its value at the given offsets.
  struct FlagTable {
    uintptr_t entries = 0;
    uint64_t entry_size = 0;
    uint64_t name_offset = 0;
    uint64_t addr_offset = 0;
    uint64_t count = 0;

    // The address of the value of flag `name`; null when the table does not list it.
    void* ValueAddress(const char* name) const;
  };
  // The flag table, kept in the static `type`::flags (`type`::numFlags entries) with the flag's
  // name and value address in the members `name_member` and `addr_member`. Null when found, else
  // what the tables lack: `type` when they know no size for it, else the first missing member.
  const char* FindFlagTable(const char* type, const char* name_member, const char* addr_member,
                            FlagTable* table) const;

  // The size of `type`; false when the type table does not list it.
  bool TypeSize(const char* type, uint64_t* size) const;
  // The size of the type of a found field: the two tables share their name strings, so it is
  // found by that pointer without reading any name, else by name. False when neither lists it.
  bool TypeSizeOf(const Field& field, uint64_t* size) const;

 private:
  // Open's work; with `owner_base`, only variables of the object loaded there count.
  static core::StatusOr<VmTables> Read(void* library, const void* owner_base);
  // The struct-table entry of `type`::`field`; 0 when there is none.
  uintptr_t FindStructEntry(const char* type, const char* field) const;
  Field FieldAt(uintptr_t entry) const;

  // The struct table: `struct_count_` entries of `struct_stride_` bytes before the one with a
  // null type name, each with the type and field name, offset and address at the given places.
  uintptr_t structs_ = 0;
  uint64_t struct_stride_ = 0;
  uint64_t struct_count_ = 0;
  uint64_t struct_type_name_at_ = 0;
  uint64_t struct_field_name_at_ = 0;
  uint64_t struct_offset_at_ = 0;
  uint64_t struct_address_at_ = 0;
  // The type table: entries of `type_stride_` bytes up to the one with a null name.
  uintptr_t types_ = 0;
  uint64_t type_stride_ = 0;
  uint64_t type_name_at_ = 0;
  uint64_t type_size_at_ = 0;
};

}  // namespace java
}  // namespace util

#endif  // UTIL_JAVA_VM_TABLES_H_
