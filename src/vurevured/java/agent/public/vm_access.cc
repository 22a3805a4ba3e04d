#include "vurevured/java/agent/public/vm_access.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"

namespace vurevured_java_agent {
namespace {

constexpr char kNotAvailable[] = "Not all VM Access features available";

template <typename T>
T ReadAt(uintptr_t address) {
  T value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

// Reads the 64-bit value behind the exported symbol `name`; false when it is not exported.
bool ReadSymbol(const char* name, uint64_t* value) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (address == nullptr) return false;
  *value = ReadAt<uint64_t>(reinterpret_cast<uintptr_t>(address));
  return true;
}

// Whether the type names of consecutive struct-table entries are `type`. The entries of one type
// come in runs that share one name string, so a name is compared only when its pointer changes:
// reading the scattered name strings, not comparing them, is what a search costs.
class TypeRun {
 public:
  explicit TypeRun(const char* type) : type_(type) {}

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

std::atomic<VMAccess*> VMAccess::instance_{nullptr};
core::Mutex VMAccess::init_mu_;

VMAccess* VMAccess::CreateInstance() {
  core::MutexLock lock(&init_mu_);
  VMAccess* current = instance_.load(std::memory_order_acquire);
  if (current == nullptr) {
    current = new VMAccess();
    instance_.store(current, std::memory_order_release);
  }
  return current;
}

VMAccess::VMAccess() {
  uint64_t types = 0;
  uint64_t structs = 0;
  uint64_t ints = 0;
  uint64_t longs = 0;
  struct Symbol {
    const char* name;
    uint64_t* value;
  };
  const Symbol symbols[] = {
      {"gHotSpotVMTypes", &types},
      {"gHotSpotVMTypeEntryTypeNameOffset", &type_name_offset_},
      {"gHotSpotVMTypeEntrySizeOffset", &type_size_offset_},
      {"gHotSpotVMTypeEntryArrayStride", &type_stride_},
      {"gHotSpotVMStructs", &structs},
      {"gHotSpotVMStructEntryFieldNameOffset", &struct_field_name_offset_},
      {"gHotSpotVMStructEntryTypeNameOffset", &struct_type_name_offset_},
      {"gHotSpotVMStructEntryOffsetOffset", &struct_offset_offset_},
      {"gHotSpotVMStructEntryAddressOffset", &struct_address_offset_},
      {"gHotSpotVMStructEntryArrayStride", &struct_stride_},
      {"gHotSpotVMIntConstants", &ints},
      {"gHotSpotVMIntConstantEntryNameOffset", &int_name_offset_},
      {"gHotSpotVMIntConstantEntryValueOffset", &int_value_offset_},
      {"gHotSpotVMIntConstantEntryArrayStride", &int_stride_},
      {"gHotSpotVMLongConstants", &longs},
      {"gHotSpotVMLongConstantEntryNameOffset", &long_name_offset_},
      {"gHotSpotVMLongConstantEntryValueOffset", &long_value_offset_},
      {"gHotSpotVMLongConstantEntryArrayStride", &long_stride_},
  };
  bool complete = true;
  for (const Symbol& symbol : symbols) {
    if (!ReadSymbol(symbol.name, symbol.value)) {
      complete = false;
      break;
    }
  }
  types_ = static_cast<uintptr_t>(types);
  structs_ = static_cast<uintptr_t>(structs);
  int_constants_ = static_cast<uintptr_t>(ints);
  long_constants_ = static_cast<uintptr_t>(longs);

  throw_oom_ = dlsym(RTLD_DEFAULT, "VornelThrowOOM");
  get_current_context_err_ = dlsym(RTLD_DEFAULT, "VornelGetCurrentContextErr");
  set_current_context_err_ = dlsym(RTLD_DEFAULT, "VornelSetCurrentContextErr");

  if (!complete) LOG(FATAL) << kNotAvailable;
  if (types_ == 0 || type_stride_ == 0 || structs_ == 0 || struct_stride_ == 0 ||
      int_constants_ == 0 || int_stride_ == 0 || long_constants_ == 0 || long_stride_ == 0) {
    LOG(FATAL) << kNotAvailable;
  }
  while (StructEntryString(structs_ + struct_count_ * struct_stride_, struct_type_name_offset_) !=
         nullptr) {
    ++struct_count_;
  }
  // The release is a constant of the library: read once, here.
  void* release_field = LocateGlobalField("Abstract_VM_Version", "_s_vm_release");
  const char* release = ReadAt<const char*>(reinterpret_cast<uintptr_t>(release_field));
  if (release != nullptr) release_ = release;
  major_version_ = ParseMajorVersion(release_.c_str());
  if (major_version_ <= 9 &&
      (throw_oom_ == nullptr || get_current_context_err_ == nullptr ||
       set_current_context_err_ == nullptr)) {
    LOG(FATAL) << kNotAvailable;
  }
  initialized_ = true;
}

int VMAccess::ParseMajorVersion(const char* release) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(release, &end, 10);
  if (end == release || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

const char* VMAccess::StructEntryString(uintptr_t entry, uint64_t offset) const {
  return ReadAt<const char*>(entry + offset);
}

uint64_t VMAccess::GlobalTypeSize(const char* type) const {
  for (uintptr_t entry = types_;; entry += type_stride_) {
    const char* name = StructEntryString(entry, type_name_offset_);
    if (name == nullptr) break;
    if (name[0] == type[0] && strcmp(name, type) == 0) {
      return ReadAt<uint64_t>(entry + type_size_offset_);
    }
  }
  LOG(FATAL) << "JVM serviceability: type " << type << " not found.";
  return 0;
}

bool VMAccess::TypeSizeByNamePointer(const char* name, uint64_t* size) const {
  if (name == nullptr) return false;
  for (uintptr_t entry = types_;; entry += type_stride_) {
    const char* entry_name = StructEntryString(entry, type_name_offset_);
    if (entry_name == nullptr) return false;
    if (entry_name == name) {
      *size = ReadAt<uint64_t>(entry + type_size_offset_);
      return true;
    }
  }
}

uintptr_t VMAccess::FindStructEntry(const char* type, const char* field) const {
  TypeRun run(type);
  for (uint64_t i = struct_count_; i-- > 0;) {
    const uintptr_t entry = structs_ + i * struct_stride_;
    if (!run.Matches(StructEntryString(entry, struct_type_name_offset_))) continue;
    const char* field_name = StructEntryString(entry, struct_field_name_offset_);
    if (field_name != nullptr && strcmp(field_name, field) == 0) return entry;
  }
  LOG(FATAL) << "JVM serviceability: field " << type << "::" << field << " not found.";
  return 0;
}

void VMAccess::FindStructEntries(const char* type, const char* const* fields, int n,
                                 uintptr_t* entries) const {
  int missing = n;
  for (int i = 0; i < n; ++i) entries[i] = 0;
  TypeRun run(type);
  for (uint64_t k = struct_count_; missing > 0 && k-- > 0;) {
    const uintptr_t entry = structs_ + k * struct_stride_;
    if (!run.Matches(StructEntryString(entry, struct_type_name_offset_))) continue;
    const char* field_name = StructEntryString(entry, struct_field_name_offset_);
    if (field_name == nullptr) continue;
    for (int i = 0; i < n; ++i) {
      if (entries[i] == 0 && strcmp(field_name, fields[i]) == 0) {
        entries[i] = entry;
        --missing;
      }
    }
  }
}

uint64_t VMAccess::StructFieldOffset(const char* type, const char* field) const {
  return ReadAt<uint64_t>(FindStructEntry(type, field) + struct_offset_offset_);
}

void* VMAccess::LocateGlobalField(const char* type, const char* field) const {
  return ReadAt<void*>(FindStructEntry(type, field) + struct_address_offset_);
}

VMAccess::FlagLayout VMAccess::FlagLayoutFor(int major_version) {
  FlagLayout layout;
  layout.type = major_version >= 11 ? "JVMFlag" : "Flag";
  layout.name_member = major_version >= 8 ? "_name" : "name";
  layout.addr_member = major_version >= 8 ? "_addr" : "addr";
  return layout;
}

void VMAccess::LoadFlagTable() const {
  const FlagLayout layout = FlagLayoutFor(JdkMajorVersion());
  FlagTable table;
  // One pass over the struct table for the four members; a missing one is fatal, in this order,
  // after a missing type.
  const char* const fields[] = {"flags", layout.name_member, layout.addr_member, "numFlags"};
  uintptr_t entries[4];
  FindStructEntries(layout.type, fields, 4, entries);
  const char* type_name = nullptr;
  for (const uintptr_t entry : entries) {
    if (entry != 0) {
      type_name = StructEntryString(entry, struct_type_name_offset_);
      break;
    }
  }
  if (!TypeSizeByNamePointer(type_name, &table.entry_size)) {
    table.entry_size = GlobalTypeSize(layout.type);
  }
  auto entry_of = [&](int i) {
    if (entries[i] == 0) FindStructEntry(layout.type, fields[i]);  // fatal, with the message
    return entries[i];
  };
  void* flags_field = ReadAt<void*>(entry_of(0) + struct_address_offset_);
  table.entries =
      flags_field == nullptr ? 0 : ReadAt<uintptr_t>(reinterpret_cast<uintptr_t>(flags_field));
  CHECK(table.entries != 0) << "flags_array != nullptr";
  table.name_offset = ReadAt<uint64_t>(entry_of(1) + struct_offset_offset_);
  table.addr_offset = ReadAt<uint64_t>(entry_of(2) + struct_offset_offset_);
  void* count_field = ReadAt<void*>(entry_of(3) + struct_address_offset_);
  table.count =
      count_field == nullptr ? 0 : ReadAt<uint64_t>(reinterpret_cast<uintptr_t>(count_field));
  flag_table_ = table;
}

void* VMAccess::HotSpotFlagValueAddress(const char* name) const {
  core::call_once(flag_table_once_, &VMAccess::LoadFlagTable, this);
  const FlagTable& table = flag_table_;
  for (uint64_t i = 0; i < table.count; ++i) {
    const uintptr_t entry = table.entries + i * table.entry_size;
    const char* flag_name = ReadAt<const char*>(entry + table.name_offset);
    if (flag_name != nullptr && flag_name[0] == name[0] && strcmp(flag_name, name) == 0) {
      return ReadAt<void*>(entry + table.addr_offset);
    }
  }
  return nullptr;
}

}  // namespace vurevured_java_agent
