/*
 * Checks the vDSO lookups against the running kernel's own image, so the process needs a vDSO that
 * exports __vdso_getcpu. The first test compares the stored base with getauxval and the chosen
 * getcpu with the looked-up symbol, then calls each implementation pinned to one CPU, where the
 * right answer is known. The other two cover the lookup by address and the iteration.
 */
#include "core/debugging/internal/vdso_support.h"

#include <elf.h>
#include <sched.h>
#include <sys/auxv.h>

#include <cstdint>
#include <string>

#include "testing/test.h"

namespace core {
namespace debugging_internal {

struct VDSOSupportTestPeer {
  // Meaningful only after Init: until then the pointer still holds InitAndGetCPU.
  static VDSOSupport::GetCpuFn getcpu_fn() {
    return VDSOSupport::getcpu_fn_.load(std::memory_order_relaxed);
  }
};

namespace {

// Runs fn pinned to one CPU the thread may use, then restores the thread's affinity.
template <typename Fn>
void PinnedToOneCpu(Fn fn) {
  cpu_set_t original;
  REQUIRE_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  int chosen = -1;
  // Scans down to the highest CPU allowed: with 0, 2 and 5 allowed it picks 5. The expected number
  // is 0 only when no other CPU is allowed, so elsewhere a getcpu that just wrote 0 would be
  // noticed.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &original)) {
      chosen = cpu;
      break;
    }
  }
  REQUIRE_GE(chosen, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(chosen, &one);
  REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  fn(static_cast<unsigned>(chosen));
  sched_setaffinity(0, sizeof(original), &original);
}

TEST_CASE("The vDSO is found and its __vdso_getcpu is chosen and works") {
  const void* base = VDSOSupport::Init();
  REQUIRE(base != nullptr);
  EXPECT_EQ(base, reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR)));
  EXPECT_EQ(VDSOSupport::Init(), base);  // looked up once, the same afterwards

  VDSOSupport vdso;
  REQUIRE(vdso.IsPresent());
  VDSOSupport::SymbolInfo info = {};
  REQUIRE(vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info));
  EXPECT_EQ(std::string(info.name), "__vdso_getcpu");
  auto vdso_getcpu = reinterpret_cast<VDSOSupport::GetCpuFn>(const_cast<void*>(info.address));
  EXPECT((VDSOSupportTestPeer::getcpu_fn() == vdso_getcpu));

  PinnedToOneCpu([&](unsigned pinned) {
    // No CPU has the number ~0u, so an implementation that returns 0 without writing its output
    // fails the comparisons below.
    unsigned via_vdso = ~0u, via_init = ~0u, via_syscall = ~0u;
    EXPECT_EQ(vdso_getcpu(&via_vdso, nullptr, nullptr), 0);
    EXPECT_EQ(InitAndGetCPU(&via_init, nullptr, nullptr), 0);
    EXPECT_EQ(GetCPUViaSyscall(&via_syscall, nullptr, nullptr), 0);
    EXPECT_EQ(via_vdso, pinned);
    EXPECT_EQ(via_init, pinned);
    EXPECT_EQ(via_syscall, pinned);
  });
}

TEST_CASE("An address inside __vdso_getcpu resolves to it, not to its weak alias") {
  VDSOSupport vdso;
  REQUIRE(vdso.IsPresent());
  VDSOSupport::SymbolInfo getcpu = {};
  REQUIRE(vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &getcpu));
  // The address one byte in, used next, must still lie within the symbol.
  REQUIRE_GT(getcpu.symbol->st_size, 1u);
  const void* inside = static_cast<const char*>(getcpu.address) + 1;
  VDSOSupport::SymbolInfo info = {};
  REQUIRE(vdso.LookupSymbolByAddress(inside, &info));
  EXPECT_EQ(std::string(info.name), "__vdso_getcpu");
  EXPECT_EQ(ELF64_ST_BIND(info.symbol->st_info), STB_GLOBAL);
  EXPECT(vdso.LookupSymbolByAddress(inside, nullptr));
}

TEST_CASE("Iterating the vDSO visits every dynamic symbol from the null symbol on") {
  VDSOSupport vdso;
  REQUIRE(vdso.IsPresent());
  int count = 0;
  bool saw_getcpu = false;
  for (const auto& info : vdso) {
    if (count == 0) EXPECT_EQ(std::string(info.name), "");
    saw_getcpu |= std::string(info.name) == "__vdso_getcpu";
    ++count;
  }
  // The null symbol alone would give a count of 1.
  EXPECT_GT(count, 1);
  EXPECT(saw_getcpu);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
