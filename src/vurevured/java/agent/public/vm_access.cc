/*
 * Finds the tables a HotSpot library exports about itself and answers lookups of type sizes, field
 * offsets, static fields and flag values from them. CreateInstance builds the single object under
 * a mutex and publishes it atomically. The constructor first makes sure that the tables are
 * complete, then uses them to read the release string and derives the major version from it. That
 * version later picks the names under which the first flag query looks for the flag table. Failed
 * lookups end the process through LOG(FATAL), so callers have no error to handle; an unknown flag
 * gives null instead.
 */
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

using ::util::java::ReadVmValue;

constexpr char kNotAvailable[] = "Not all VM Access features available";

// The constant tables' symbols, which must be exported beside the struct and type tables; a
// table's address and stride may not be zero.
struct ConstantTableSymbol {
  const char* name;
  // An offset of 0 is legitimate, as the member may come first in its entry.
  bool nonzero;
};
constexpr ConstantTableSymbol kConstantTableSymbols[] = {
    {"gHotSpotVMIntConstants", true},
    {"gHotSpotVMIntConstantEntryNameOffset", false},
    {"gHotSpotVMIntConstantEntryValueOffset", false},
    {"gHotSpotVMIntConstantEntryArrayStride", true},
    {"gHotSpotVMLongConstants", true},
    {"gHotSpotVMLongConstantEntryNameOffset", false},
    {"gHotSpotVMLongConstantEntryValueOffset", false},
    {"gHotSpotVMLongConstantEntryArrayStride", true},
};

// LOG(FATAL) ends the process, so the lookups below don't reach their return with a value that was
// not found.
void FieldNotFound(const char* type, const char* field) {
  LOG(FATAL) << "JVM serviceability: field " << type << "::" << field << " not found.";
}

}  // namespace

std::atomic<VMAccess*> VMAccess::instance_{nullptr};
core::Mutex VMAccess::init_mu_;

VMAccess* VMAccess::CreateInstance() {
  core::MutexLock lock(&init_mu_);
  // Looks again under the lock: of two threads that both saw null, the second finds the first
  // one's object here.
  VMAccess* current = instance_.load(std::memory_order_acquire);
  if (current == nullptr) {
    current = new VMAccess();
    // Stored only after construction; the release order pairs with the acquire load in instance(),
    // so readers without the lock see a finished object.
    instance_.store(current, std::memory_order_release);
  }
  return current;
}

VMAccess::VMAccess() {
  core::StatusOr<util::java::VmTables> tables = util::java::VmTables::Open(RTLD_DEFAULT);
  bool complete = tables.ok();
  for (const ConstantTableSymbol& symbol : kConstantTableSymbols) {
    const void* address = dlsym(RTLD_DEFAULT, symbol.name);
    if (address == nullptr ||
        (symbol.nonzero && ReadVmValue<uint64_t>(reinterpret_cast<uintptr_t>(address)) == 0)) {
      complete = false;
    }
  }

  throw_oom_ = dlsym(RTLD_DEFAULT, "VornelThrowOOM");
  get_current_context_err_ = dlsym(RTLD_DEFAULT, "VornelGetCurrentContextErr");
  set_current_context_err_ = dlsym(RTLD_DEFAULT, "VornelSetCurrentContextErr");

  // Has to come before `*tables`, which holds a value only when Open succeeded.
  if (!complete) LOG(FATAL) << kNotAvailable;
  tables_ = *tables;
  // The release is a constant of the library: read once, here.
  void* release_field = LocateGlobalField("Abstract_VM_Version", "_s_vm_release");
  const char* release = ReadVmValue<const char*>(reinterpret_cast<uintptr_t>(release_field));
  // A null release leaves the string empty. It then parses as version 0, which makes the three
  // entry points below mandatory.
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
  // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = strtol(release, &end, 10);
  // "99999999999.0" fits a 64-bit long but exceeds INT_MAX, 2147483647, and so gives 0 like a
  // string without a number.
  if (end == release || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

uint64_t VMAccess::GlobalTypeSize(const char* type) const {
  uint64_t size = 0;
  if (!tables_.TypeSize(type, &size)) {
    LOG(FATAL) << "JVM serviceability: type " << type << " not found.";
  }
  return size;
}

uint64_t VMAccess::StructFieldOffset(const char* type, const char* field) const {
  uint64_t offset = 0;
  if (!tables_.FieldOffset(type, field, &offset)) FieldNotFound(type, field);
  return offset;
}

void* VMAccess::LocateGlobalField(const char* type, const char* field) const {
  void* address = nullptr;
  if (!tables_.StaticAddress(type, field, &address)) FieldNotFound(type, field);
  return address;
}

// Example: 10 gives "Flag" with "_name" and "_addr". Version 0, an unreadable release, falls to
// the oldest names.
VMAccess::FlagLayout VMAccess::FlagLayoutFor(int major_version) {
  FlagLayout layout;
  layout.type = major_version >= 11 ? "JVMFlag" : "Flag";
  layout.name_member = major_version >= 8 ? "_name" : "name";
  layout.addr_member = major_version >= 8 ? "_addr" : "addr";
  return layout;
}

void VMAccess::LoadFlagTable() const {
  const FlagLayout layout = FlagLayoutFor(JdkMajorVersion());
  util::java::VmTables::FlagTable table;
  // A missing type is fatal first, then a missing member in the table's order.
  const char* missing =
      tables_.FindFlagTable(layout.type, layout.name_member, layout.addr_member, &table);
  // Compares pointers, not text: the finder hands back one of the names it was given. The size
  // lookup is made only for its fatal message about the type.
  if (missing == layout.type) GlobalTypeSize(layout.type);
  if (missing != nullptr) FieldNotFound(layout.type, missing);
  CHECK(table.entries != 0) << "flags_array != nullptr";
  flag_table_ = table;
}

void* VMAccess::HotSpotFlagValueAddress(const char* name) const {
  // Concurrent first callers wait here until the table is loaded; after that it is only read and
  // needs no lock.
  core::call_once(flag_table_once_, &VMAccess::LoadFlagTable, this);
  return flag_table_.ValueAddress(name);
}

}  // namespace vurevured_java_agent
