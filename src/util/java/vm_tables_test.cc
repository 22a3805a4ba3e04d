// Tests of the serviceability-table reader against the installed JVM library, loaded (not run)
// with local symbol visibility in a process of its own: a JVM library stays loaded for good.
#include "util/java/vm_tables.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "core/status/status.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace util::java {
namespace {

constexpr char kJvmLibrary[] = VORNEL_TEST_JDK_HOME "/lib/server/libjvm.so";
// The JDK's core native library: it needs the JVM library and exports no table of its own.
constexpr char kJavaLibrary[] = VORNEL_TEST_JDK_HOME "/lib/libjava.so";
// What a failed lookup must leave in its output.
constexpr uint64_t kUntouched = 0x5eed5eed5eed5eedULL;

template <typename T>
T At(uint64_t address) {
  T value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

uint64_t Exported(void* library, const char* name) {
  void* address = dlsym(library, name);
  REQUIRE(address != nullptr);
  return At<uint64_t>(reinterpret_cast<uint64_t>(address));
}

// The reference: the first struct-table entry of `type`::`field` in a scan from the start, as
// {offset, address}; false when there is none.
bool ScanStructs(void* jvm, const char* type, const char* field, uint64_t* offset,
                 void** address) {
  const uint64_t stride = Exported(jvm, "gHotSpotVMStructEntryArrayStride");
  const uint64_t type_at = Exported(jvm, "gHotSpotVMStructEntryTypeNameOffset");
  const uint64_t field_at = Exported(jvm, "gHotSpotVMStructEntryFieldNameOffset");
  for (uint64_t entry = Exported(jvm, "gHotSpotVMStructs");; entry += stride) {
    const char* entry_type = At<const char*>(entry + type_at);
    if (entry_type == nullptr) return false;
    const char* entry_field = At<const char*>(entry + field_at);
    if (entry_field != nullptr && strcmp(entry_type, type) == 0 &&
        strcmp(entry_field, field) == 0) {
      *offset = At<uint64_t>(entry + Exported(jvm, "gHotSpotVMStructEntryOffsetOffset"));
      *address = At<void*>(entry + Exported(jvm, "gHotSpotVMStructEntryAddressOffset"));
      return true;
    }
  }
}

bool ScanTypes(void* jvm, const char* type, uint64_t* size) {
  const uint64_t stride = Exported(jvm, "gHotSpotVMTypeEntryArrayStride");
  const uint64_t name_at = Exported(jvm, "gHotSpotVMTypeEntryTypeNameOffset");
  for (uint64_t entry = Exported(jvm, "gHotSpotVMTypes");; entry += stride) {
    const char* name = At<const char*>(entry + name_at);
    if (name == nullptr) return false;
    if (strcmp(name, type) == 0) {
      *size = At<uint64_t>(entry + Exported(jvm, "gHotSpotVMTypeEntrySizeOffset"));
      return true;
    }
  }
}

// Each query is answered as the reference scan answers it; a name the tables lack (a prefix, an
// extension, an empty one) fails and leaves the output as it was.
void CheckLookups(void* jvm, const VmTables& tables) {
  const struct {
    const char* type;
    const char* field;
  } fields[] = {
      {"JavaThread", "_anchor"},         {"JavaFrameAnchor", "_last_Java_sp"},
      {"ConstMethod", "_max_locals"},    {"Abstract_VM_Version", "_s_vm_release"},
      {"JavaThread", "_no_such_member"}, {"NoSuchType", "_anchor"},
      {"JavaThrea", "_anchor"},          {"JavaThread", "_ancho"},
      {"JavaThread", "_anchorX"},        {"", ""},
  };
  int listed = 0;
  for (const auto& q : fields) {
    CAPTURE(q.type);
    CAPTURE(q.field);
    uint64_t want_offset = 0;
    void* want_address = nullptr;
    const bool want = ScanStructs(jvm, q.type, q.field, &want_offset, &want_address);
    listed += want;
    uint64_t offset = kUntouched;
    void* address = &offset;
    EXPECT_EQ(tables.FieldOffset(q.type, q.field, &offset), want);
    EXPECT_EQ(tables.StaticAddress(q.type, q.field, &address), want);
    EXPECT_EQ(offset, want ? want_offset : kUntouched);
    EXPECT_EQ(address, want ? want_address : &offset);
  }
  EXPECT_EQ(listed, 4);

  const char* const types[] = {"ConstMethod", "Thread", "NoSuchType", "ConstMetho", ""};
  for (const char* type : types) {
    CAPTURE(type);
    uint64_t want_size = 0;
    const bool want = ScanTypes(jvm, type, &want_size);
    uint64_t size = kUntouched;
    EXPECT_EQ(tables.TypeSize(type, &size), want);
    EXPECT_EQ(size, want ? want_size : kUntouched);
  }

  // One pass for several members: the missing one keeps no entry, the others are the reference's,
  // and the type's size is found from a found member.
  const char* const members[] = {"_name", "_no_such_member", "_addr"};
  VmTables::Field found[3];
  tables.FindFields("JVMFlag", members, 3, found);
  for (int i : {0, 2}) {
    CAPTURE(members[i]);
    uint64_t want_offset = 0;
    void* want_address = nullptr;
    REQUIRE(ScanStructs(jvm, "JVMFlag", members[i], &want_offset, &want_address));
    REQUIRE(found[i].type_name != nullptr);
    EXPECT_EQ(std::string(found[i].type_name), "JVMFlag");
    EXPECT_EQ(found[i].offset, want_offset);
  }
  EXPECT(found[1].type_name == nullptr);
  uint64_t want_size = 0;
  REQUIRE(ScanTypes(jvm, "JVMFlag", &want_size));
  uint64_t size = kUntouched;
  EXPECT(tables.TypeSizeOf(found[0], &size));
  EXPECT_EQ(size, want_size);
  size = kUntouched;
  EXPECT_FALSE(tables.TypeSizeOf(found[1], &size));
  EXPECT_EQ(size, kUntouched);

  // The flag table holds the flags' defaults while no JVM runs: ThreadStackSize is 1024 (KiB)
  // on this platform, UseZGC false. What the tables lack is named: the type, else the member.
  VmTables::FlagTable flags;
  REQUIRE(tables.FindFlagTable("JVMFlag", "_name", "_addr", &flags) == nullptr);
  EXPECT_EQ(flags.entry_size, want_size);
  const void* stack_size = flags.ValueAddress("ThreadStackSize");
  const void* zgc = flags.ValueAddress("UseZGC");
  REQUIRE(stack_size != nullptr);
  REQUIRE(zgc != nullptr);
  EXPECT_EQ(At<int64_t>(reinterpret_cast<uint64_t>(stack_size)), 1024);
  EXPECT_FALSE(At<bool>(reinterpret_cast<uint64_t>(zgc)));
  EXPECT(flags.ValueAddress("NoSuchFlag") == nullptr);
  EXPECT(flags.ValueAddress("ThreadStackSiz") == nullptr);
  const char* const missing_member = "_no_such_member";
  const char* const missing_type = "NoSuchType";
  VmTables::FlagTable untouched;
  untouched.count = kUntouched;
  EXPECT_EQ(tables.FindFlagTable("JVMFlag", "_name", missing_member, &untouched), missing_member);
  EXPECT_EQ(tables.FindFlagTable(missing_type, "_name", "_addr", &untouched), missing_type);
  EXPECT_EQ(untouched.count, kUntouched);
}

TEST_CASE("VmTables of a JVM library loaded with local visibility (fresh process)") {
  if (!testing::RunsInFreshProcess(
          "VmTables of a JVM library loaded with local visibility (fresh process)")) {
    return;
  }
  void* jvm = dlopen(kJvmLibrary, RTLD_NOW | RTLD_LOCAL);
  CAPTURE(kJvmLibrary);
  REQUIRE(jvm != nullptr);
  // Not in the global scope, so only the library's own handle finds the tables.
  REQUIRE(dlsym(RTLD_DEFAULT, "gHotSpotVMStructs") == nullptr);
  EXPECT(core::IsNotFound(VmTables::Open(RTLD_DEFAULT).status()));

  SUBCASE("through its handle") {
    const core::StatusOr<VmTables> tables = VmTables::Open(jvm);
    REQUIRE(tables.ok());
    CheckLookups(jvm, *tables);
  }
  SUBCASE("through the address of one of its functions") {
    const core::StatusOr<VmTables> tables =
        VmTables::OpenLibraryAt(dlsym(jvm, "JNI_CreateJavaVM"));
    REQUIRE(tables.ok());
    CheckLookups(jvm, *tables);
  }
  SUBCASE("not through a library that only depends on it") {
    void* java = dlopen(kJavaLibrary, RTLD_NOW | RTLD_LOCAL);
    REQUIRE(java != nullptr);
    // Its handle sees the JVM library's tables among its dependencies' symbols.
    EXPECT(VmTables::Open(java).ok());
    const core::StatusOr<VmTables> tables =
        VmTables::OpenLibraryAt(dlsym(java, "JNU_ThrowNullPointerException"));
    EXPECT(core::IsNotFound(tables.status()));
  }
}

TEST_CASE("empty VmTables find nothing") {
  const VmTables tables;
  uint64_t value = kUntouched;
  void* address = &value;
  EXPECT_FALSE(tables.FieldOffset("JavaThread", "_anchor", &value));
  EXPECT_FALSE(tables.StaticAddress("Abstract_VM_Version", "_s_vm_release", &address));
  EXPECT_FALSE(tables.TypeSize("Thread", &value));
  VmTables::Field field;
  const char* const member = "_anchor";
  tables.FindFields("JavaThread", &member, 1, &field);
  EXPECT(field.type_name == nullptr);
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(address, &value);
}

}  // namespace
}  // namespace util::java
