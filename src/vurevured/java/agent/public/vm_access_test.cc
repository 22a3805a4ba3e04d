/*
 * Checks the table reader on its pure helpers and against a real JVM library. The helpers run in
 * the test process on fixed cases. Everything that loads the library, or is expected to end the
 * process, runs in a child, which reports through its exit status and through lines on stderr that
 * the parent searches. The largest test walks the exported tables by hand and compares each entry
 * with the reader's answer. No JVM is started: loading the library with global visibility is
 * enough.
 */
#include "vurevured/java/agent/public/vm_access.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/child_process.h"
#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

TEST_CASE("ParseMajorVersion takes the leading number of a release string") {
  struct Case {
    const char* release;
    int want;
  };
  // Parsing stops at the first character that isn't a digit, so "1.8.0_392" gives 1. No leading
  // digit gives 0, and so does 99999999999, which is beyond the int range.
  const Case cases[] = {
      {"17.0.9+9", 17}, {"1.8.0_392", 1}, {"25.392-b08", 25}, {"21.0.2+13", 21},
      {"", 0},          {"x17", 0},       {"99999999999.0", 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.release);
    EXPECT_EQ(VMAccess::ParseMajorVersion(c.release), c.want);
  }
}

TEST_CASE("FlagLayoutFor names the flag type and members of each JVM generation") {
  struct Case {
    int major;
    const char* type;
    const char* name;
    const char* addr;
  };
  // The names change between 7 and 8 and again between 10 and 11, so both sides of each step are
  // listed.
  const Case cases[] = {
      {21, "JVMFlag", "_name", "_addr"}, {11, "JVMFlag", "_name", "_addr"},
      {10, "Flag", "_name", "_addr"},    {8, "Flag", "_name", "_addr"},
      {7, "Flag", "name", "addr"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.major);
    VMAccess::FlagLayout layout = VMAccess::FlagLayoutFor(c.major);
    // Wrapped in std::string to compare the text; two char pointers would be compared by address.
    EXPECT_EQ(std::string(layout.type), c.type);
    EXPECT_EQ(std::string(layout.name_member), c.name);
    EXPECT_EQ(std::string(layout.addr_member), c.addr);
  }
}

// The major version the JDK's release file states (JAVA_VERSION="17.0.x").
int ReleaseFileMajor(const std::string& jdk_home) {
  std::ifstream release(jdk_home + "/release");
  std::string line;
  while (std::getline(release, line)) {
    const std::string key = "JAVA_VERSION=\"";
    // rfind from position 0 tests for a prefix only. The parser then starts behind the quote and
    // stops at the dot, so JAVA_VERSION="17.0.9" gives 17.
    if (line.rfind(key, 0) == 0) return VMAccess::ParseMajorVersion(line.c_str() + key.size());
  }
  // Also reached when the file can't be opened; the caller's check for a major above 8 then fails.
  return -1;
}

TEST_CASE("with the installed JVM library loaded, the tables give its version and flags") {
  const std::string jdk_home = VORNEL_TEST_JDK_HOME;
  REQUIRE_FALSE(jdk_home.empty());  // no JDK was found at configure time
  std::string libjvm = jdk_home + "/lib/server/libjvm.so";
  // Run in a child: the JVM library stays loaded for good once its tables were read.
  testing::ChildResult result = testing::RunInChild([&] {
    // RTLD_GLOBAL matters: the reader searches with dlsym(RTLD_DEFAULT), which doesn't see a
    // library opened with local visibility.
    if (dlopen(libjvm.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      fprintf(stderr, "dlopen failed: %s\n", dlerror());
      _exit(2);
    }
    VMAccess* access = VMAccess::CreateInstance();
    if (VMAccess::CreateInstance() != access || VMAccess::instance() != access) _exit(3);
    fprintf(stderr, "major=%d\n", access->JdkMajorVersion());
    fprintf(stderr, "release=%s\n", access->VmReleaseVersion().c_str());
    // The flag is a 64-bit integer counted in kilobytes. The reader returns an untyped address, so
    // the caller has to know the width.
    auto* stack_kb = static_cast<int64_t*>(access->HotSpotFlagValueAddress("ThreadStackSize"));
    fprintf(stderr, "stack=%lld\n", stack_kb == nullptr ? -1LL : static_cast<long long>(*stack_kb));
    fprintf(stderr, "unknown=%s\n",
            access->HotSpotFlagValueAddress("NoSuchFlagAnywhere") == nullptr ? "null" : "found");
    // Later queries answer like the first: each name its own flag, a prefix or an empty name none.
    struct Query {
      const char* name;
      bool found;
    };
    // The near misses differ by one character at the end, which catches a comparison that stops at
    // the length of either name.
    const Query queries[] = {{"ThreadStackSize", true}, {"MaxHeapSize", true},
                             {"UseSerialGC", true},     {"ThreadStackSiz", false},
                             {"ThreadStackSizeX", false}, {"", false}};
    void* first = access->HotSpotFlagValueAddress("ThreadStackSize");
    void* heap = access->HotSpotFlagValueAddress("MaxHeapSize");
    for (const Query& q : queries) {
      void* address = access->HotSpotFlagValueAddress(q.name);
      // Prints only on a mismatch; the parent requires that the word "wrong" doesn't occur in the
      // output.
      if ((address != nullptr) != q.found) fprintf(stderr, "query %s wrong\n", q.name);
    }
    // 1 only if two flags have different addresses and a repeated query for each gives the same
    // address as before.
    fprintf(stderr, "repeat=%d\n", first != heap && first == stack_kb &&
                                      heap == access->HotSpotFlagValueAddress("MaxHeapSize"));
    fprintf(stderr, "release_again=%d\n",
            access->VmReleaseVersion() == VMAccess::CreateInstance()->VmReleaseVersion());
    fprintf(stderr, "thread_size=%d\n", access->GlobalTypeSize("Thread") > 0);
    fflush(stderr);
  });
  CAPTURE(result.output);
  // False when the child was ended by a signal, as after LOG(FATAL), so a fatal lookup in the
  // child stops the test here.
  REQUIRE(result.exited);
  REQUIRE(result.exit_status == 0);
  int major = ReleaseFileMajor(jdk_home);
  EXPECT_GT(major, 8);
  // The newline and the dot close the number, so that major 1 could not match a line for 17.
  EXPECT_NE(result.output.find("major=" + std::to_string(major) + "\n"), std::string::npos);
  EXPECT_NE(result.output.find("release=" + std::to_string(major) + "."), std::string::npos);
  // 1024 KB is the default built into the library, as no JVM has run that could have changed it.
  EXPECT_NE(result.output.find("stack=1024\n"), std::string::npos);
  EXPECT_NE(result.output.find("unknown=null\n"), std::string::npos);
  EXPECT_EQ(result.output.find("wrong"), std::string::npos);
  EXPECT_NE(result.output.find("repeat=1\n"), std::string::npos);
  EXPECT_NE(result.output.find("release_again=1\n"), std::string::npos);
  EXPECT_NE(result.output.find("thread_size=1\n"), std::string::npos);
}

// The 64-bit value behind an exported symbol of the loaded JVM library.
uint64_t Exported(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  // Exit status 4 sets a missing symbol apart from a failed dlopen, which is 2.
  if (address == nullptr) _exit(4);
  uint64_t value;
  memcpy(&value, address, sizeof(value));
  return value;
}

template <typename T>
T At(uint64_t address) {
  // memcpy reads the bytes without assuming that the address is aligned for T or holds an object
  // of that type.
  T value;
  memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
  return value;
}

TEST_CASE("every struct and type entry is found where a scan from the start finds it") {
  const std::string libjvm = std::string(VORNEL_TEST_JDK_HOME) + "/lib/server/libjvm.so";
  testing::ChildResult result = testing::RunInChild([&] {
    if (dlopen(libjvm.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(2);
    VMAccess* access = VMAccess::CreateInstance();
    const uint64_t structs = Exported("gHotSpotVMStructs");
    const uint64_t stride = Exported("gHotSpotVMStructEntryArrayStride");
    const uint64_t type_at = Exported("gHotSpotVMStructEntryTypeNameOffset");
    const uint64_t field_at = Exported("gHotSpotVMStructEntryFieldNameOffset");
    const uint64_t static_at = Exported("gHotSpotVMStructEntryIsStaticOffset");
    const uint64_t offset_at = Exported("gHotSpotVMStructEntryOffsetOffset");
    const uint64_t address_at = Exported("gHotSpotVMStructEntryAddressOffset");
    int checked = 0;
    int wrong = 0;
    // The table carries no length: an entry with a null type name ends it.
    for (uint64_t entry = structs;; entry += stride) {
      const char* type = At<const char*>(entry + type_at);
      if (type == nullptr) break;
      const char* field = At<const char*>(entry + field_at);
      // Without a field name there is nothing to look up, and strcmp must not be given null.
      if (field == nullptr) continue;
      // The first entry of each pair from the start, as the reader answered before.
      uint64_t first = structs;
      // Needs no end check, because the scan stops at the current entry at the latest. If a pair
      // is listed twice, both rounds expect the answer of the first listing.
      while (strcmp(At<const char*>(first + type_at), type) != 0 ||
             strcmp(At<const char*>(first + field_at), field) != 0) {
        first += stride;
      }
      // A static field is described by its address, an instance field by its offset in the object,
      // so each kind goes to its own query.
      if (At<int32_t>(first + static_at) != 0) {
        // Adds 1 for a mismatch and 0 for a match. A pair the reader can't find at all ends the
        // child instead.
        wrong += access->LocateGlobalField(type, field) != At<void*>(first + address_at);
      } else {
        wrong += access->StructFieldOffset(type, field) != At<uint64_t>(first + offset_at);
      }
      ++checked;
    }
    const uint64_t types = Exported("gHotSpotVMTypes");
    const uint64_t type_stride = Exported("gHotSpotVMTypeEntryArrayStride");
    const uint64_t name_at = Exported("gHotSpotVMTypeEntryTypeNameOffset");
    const uint64_t size_at = Exported("gHotSpotVMTypeEntrySizeOffset");
    // The type table ends at a null name too, and again the first entry of a name is the one that
    // counts.
    for (uint64_t entry = types;; entry += type_stride) {
      const char* name = At<const char*>(entry + name_at);
      if (name == nullptr) break;
      uint64_t first = types;
      while (strcmp(At<const char*>(first + name_at), name) != 0) first += type_stride;
      wrong += access->GlobalTypeSize(name) != At<uint64_t>(first + size_at);
      ++checked;
    }
    // Prints whether more than 500 entries were compared, so that an almost empty table can't pass
    // with wrong=0.
    fprintf(stderr, "checked=%d wrong=%d\n", checked > 500, wrong);
  });
  CAPTURE(result.output);
  REQUIRE(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("checked=1 wrong=0\n"), std::string::npos);
}

TEST_CASE("a field the tables lack ends the process naming both parts") {
  const std::string libjvm = std::string(VORNEL_TEST_JDK_HOME) + "/lib/server/libjvm.so";
  testing::ChildResult result = testing::RunInChild([&] {
    if (dlopen(libjvm.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) _exit(2);
    // The message is the same whether the type or only the member is absent, so the test also
    // holds for a JVM without a type of that name.
    VMAccess::CreateInstance()->StructFieldOffset("JVMFlag", "_no_such_member");
  });
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.output.find("JVM serviceability: field JVMFlag::_no_such_member not found."),
            std::string::npos);
}

TEST_CASE("without a JVM library the reader ends the process") {
  // The tests above load the library only inside their children, so no table symbol is visible
  // here and the constructor's completeness check fails.
  testing::ChildResult result = testing::RunInChild([] { VMAccess::CreateInstance(); });
  EXPECT_FALSE(result.exited);
  EXPECT_NE(result.output.find("Not all VM Access features available"), std::string::npos);
}

}  // namespace
}  // namespace vurevured_java_agent
