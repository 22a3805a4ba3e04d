// VMAccess: reads, from inside the process, the tables a loaded HotSpot library exports for
// serviceability tools (through util::java::VmTables): its release, the sizes of its types, the
// offsets of fields, the addresses of static fields and of HotSpot flag values.
//
// It needs only the JVM library loaded with global symbol visibility, not a running JVM. One
// process-wide instance is created on first use and never destroyed; the queries only read the
// JVM's static tables and may be called from any thread. The release is read once, at creation,
// and the place of the flag table once, on the first flag query. Whatever the reader cannot find is fatal,
// except a missing HotSpot flag, which is reported as null.
#ifndef VUREVURED_JAVA_AGENT_PUBLIC_VM_ACCESS_H_
#define VUREVURED_JAVA_AGENT_PUBLIC_VM_ACCESS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/internal/call_once.h"
#include "core/synchronization/mutex.h"
#include "util/java/vm_tables.h"

namespace vurevured_java_agent {

class VMAccess {
 public:
  // The instance, created under `init_mu_` when there is none yet. Callers read `instance_` first.
  static VMAccess* CreateInstance();
  static VMAccess* instance() { return instance_.load(std::memory_order_acquire); }

  // The leading decimal number of the JVM's release string (21 for "21.0.2+13").
  int JdkMajorVersion() const { return major_version_; }
  // A copy of the JVM's release string.
  std::string VmReleaseVersion() const { return release_; }

  uint64_t GlobalTypeSize(const char* type) const;
  uint64_t StructFieldOffset(const char* type, const char* field) const;
  void* LocateGlobalField(const char* type, const char* field) const;

  // The address of the value of the HotSpot flag `name`; null when the JVM has no such flag.
  void* HotSpotFlagValueAddress(const char* name) const;

  // How the JVM of a major version names its flag type and the flag's name and address members.
  struct FlagLayout {
    const char* type;
    const char* name_member;
    const char* addr_member;
  };
  static FlagLayout FlagLayoutFor(int major_version);

  // The leading 32-bit decimal number of a release string; 0 when there is none.
  static int ParseMajorVersion(const char* release);

  // Optional entry points of the maker's JDK; null when absent.
  void* throw_oom() const { return throw_oom_; }

 private:
  VMAccess();

  // Fills `flag_table_`; run once, under `flag_table_once_`.
  void LoadFlagTable() const;

  static std::atomic<VMAccess*> instance_;
  static core::Mutex init_mu_;

  void* throw_oom_ = nullptr;
  void* get_current_context_err_ = nullptr;
  void* set_current_context_err_ = nullptr;

  util::java::VmTables tables_;

  std::string release_;
  int major_version_ = 0;

  mutable core::once_flag flag_table_once_;
  mutable util::java::VmTables::FlagTable flag_table_;

  bool initialized_ = false;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_PUBLIC_VM_ACCESS_H_
