/*
 * Checks how CPUID leaves are decoded into a CPUIDInfo record, and how the feature tests and their
 * mask behave on top of it. Decoding cases fill a FakeCpu with register values, pass it to Build
 * and compare the record with expected names, bits and sizes; Build publishes the fake through a
 * global that the platform callbacks read. Cases about process-wide state re-execute this binary
 * instead, because a built record or a mask already read would spoil them, and they report through
 * distinct exit statuses. A few others query the processor the test runs on.
 */
#include "base/cpu_id_info.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/internal/cpu_platform.h"
#include "base/internal/memory_routines.h"
#include "core/base/internal/sysinfo.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using base::CPUIDInfo;
using base_internal::CpuidRegs;

// A processor described leaf by leaf; leaves not given read as zeros.
struct FakeCpu {
  // Keyed by leaf and sub-leaf together, so a sub-leaf that was not set does not fall back to
  // sub-leaf 0.
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> leaves;
  // The x87, SSE, AVX and three AVX-512 state bits (0, 1, 2, 5, 6 and 7), so by default no vector
  // feature is withheld for lack of register state.
  uint64_t xcr0 = 0xE7;
  bool tdx_directory = false;
  int num_cpus = 8;

  void Set(uint32_t leaf, uint32_t sub, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    leaves[{leaf, sub}] = CpuidRegs{eax, ebx, ecx, edx};
  }
  CpuidRegs& At(uint32_t leaf, uint32_t sub = 0) { return leaves[{leaf, sub}]; }
};

// The lambdas in kFakePlatform capture nothing and reach the current processor through this
// pointer. It is null until the first Build, so the table must not be used before then.
const FakeCpu* g_fake = nullptr;

const base_internal::CpuPlatform kFakePlatform = {
    [](uint32_t leaf, uint32_t sub) {
      auto it = g_fake->leaves.find({leaf, sub});
      return it == g_fake->leaves.end() ? CpuidRegs{} : it->second;
    },
    [] { return g_fake->xcr0; },
    [](const char* path) {
      return g_fake->tdx_directory && std::strcmp(path, "/sys/firmware/tdx") == 0;
    },
    [] { return g_fake->num_cpus; },
};

std::unique_ptr<CPUIDInfo> Build(const FakeCpu& cpu) {
  // Must precede BuildCPUIDInfo, whose platform callbacks dereference the pointer. It is not reset
  // afterwards, so those callbacks may run only while `cpu` is alive.
  g_fake = &cpu;
  return std::unique_ptr<CPUIDInfo>(base_internal::BuildCPUIDInfo(kFakePlatform));
}

// Leaf 0 with the vendor identification spelled across EBX, EDX, ECX.
void SetVendor(FakeCpu& cpu, const char* id, uint32_t highest) {
  // "GenuineIntel" splits into "Genu", "ineI" and "ntel". The second word belongs in EDX and the
  // third in ECX, hence w[2] before w[1] in the call. The id must supply 12 bytes; its terminator
  // is not copied.
  uint32_t w[3];
  std::memcpy(w, id, 12);
  cpu.Set(0, 0, highest, w[0], w[2], w[1]);
}

// Packs the EAX value of leaf 1. Fields are not masked, so stepping, model, family and ext_model
// must each fit in four bits or they spill into the next. Signature(6, 5, 4, 0, 5) gives 0x50654,
// that is model 0x55 once the extended part is added.
constexpr uint32_t Signature(uint32_t family, uint32_t model, uint32_t stepping,
                             uint32_t ext_family = 0, uint32_t ext_model = 0) {
  return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4) | stepping;
}

// Leaf 1 ECX bit that tells the operating system has enabled XSAVE, without which XCR0 cannot be
// read.
constexpr uint32_t kOsxsave = 1u << 27;

// The tests of the process-wide record need a process in which nothing has built it or read
// CPU_FEATURE_MASK yet, which a forked child of this binary is not once earlier tests have asked
// for a feature. Such a test runs its body in fresh copies of this program that run only that test
// case; kFreshEnv tells them so and which of the test's cases to run.
constexpr char kFreshEnv[] = "CPU_ID_INFO_TEST_FRESH_CASE";
// The exit status of a fresh copy whose body passed; doctest's own 0 would also come from a
// filter that matched no test case.
constexpr int kFreshPassed = 42;

// The case this copy of the program was started for, or -1 in an ordinary run.
int FreshCase() {
  // RanInFreshProcesses sets the variable to a case index from 0 up, so -1 cannot be mistaken for
  // a case.
  const char* value = getenv(kFreshEnv);
  return value == nullptr ? -1 : atoi(value);
}

// In an ordinary run: runs the test case `name` once for each of its `cases` in a fresh copy of
// this program, checks that each passed, and returns true. In a fresh copy: returns false; the
// caller then runs its body for FreshCase() and ends the process with its verdict.
bool RanInFreshProcesses(const char* name, int cases = 1) {
  // Also ends the recursion: the fresh copy enters the same test case and would otherwise start
  // copies of its own.
  if (FreshCase() >= 0) return false;
  for (int i = 0; i < cases; ++i) {
    CAPTURE(i);
    // The variable is set inside the child, so this process keeps its own environment and still
    // counts as an ordinary run. The exec then discards all state the fork inherited, including a
    // record already built.
    const testing::ChildResult r = testing::RunInChild([&] {
      setenv(kFreshEnv, std::to_string(i).c_str(), 1);
      // doctest splits this filter at commas, so a test name passed here must not contain one.
      const std::string filter = std::string("--test-case=") + name;
      execl("/proc/self/exe", "base_test", filter.c_str(), "--no-version",
            static_cast<char*>(nullptr));
      // Reached only when the exec fails; 127 differs from kFreshPassed, so the check below
      // reports it.
      _exit(127);
    });
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, kFreshPassed);
  }
  return true;
}

// Serves both as the test's title and as the filter for its fresh copy, so the two cannot drift
// apart.
constexpr char kMaskFromFirstTest[] =
    "CPU_FEATURE_MASK hides a feature from the first TestFeature on (fresh process)";
TEST_CASE(kMaskFromFirstTest) {
  if (RanInFreshProcesses(kMaskFromFirstTest)) return;
  // Each failed step exits with its own status, which the parent's comparison with kFreshPassed
  // then shows. Status 3 means the premise of an unbuilt record did not hold.
  if (base_internal::CPUIDInfoBuilt()) _exit(3);
  // Bit 11, the number of AES. It has to be set before the first feature test, which reads the
  // variable.
  setenv("CPU_FEATURE_MASK", "0x800", 1);
  // Without AES in the hardware a false answer below would prove nothing about the mask, so the
  // test needs a processor that has it.
  if (!__builtin_cpu_supports("aes")) _exit(4);
  if (CPUIDInfo::TestFeature(base::AES)) _exit(5);
  if (!CPUIDInfo::TestFeature(base::SSE2)) _exit(6);
  // The mask acts on TestFeature and not on the record, which goes on reporting what the processor
  // has.
  if (!base::GetCPUIDInfo()->HasFeature(base::AES)) _exit(7);
  _exit(kFreshPassed);
}

constexpr char kLeafOneTest[] =
    "TestLeafOneFeature answers as TestFeature and is masked alike without the record "
    "(fresh process)";
TEST_CASE(kLeafOneTest) {
  if (RanInFreshProcesses(kLeafOneTest)) return;
  if (base_internal::CPUIDInfoBuilt()) _exit(3);
  // Hides SSSE3 (4) and POPCNT (10).
  setenv("CPU_FEATURE_MASK", "0x410", 1);
  // AVX2 comes from the loader's results too.
  CPUIDInfo::TestLeafOneFeature(base::AVX2);
  if (base_internal::CPUIDInfoBuilt()) _exit(9);
  // Answers are collected in one pass and compared in a second, because calling TestFeature in the
  // first would build the record and spoil the check that it is still unbuilt.
  bool quick[base::kNumCPUFeatures];
  for (int f = 0; f < base::kNumCPUFeatures; ++f) {
    quick[f] = CPUIDInfo::TestLeafOneFeature(static_cast<base::CPUFeature>(f));
    // The leaf-one features leave the record unbuilt; AES (11) is the first to build it.
    if (f < base::AES && base_internal::CPUIDInfoBuilt()) _exit(10 + f);
  }
  // SSE2 was not masked and must still be reported, which shows that the mask hides just the bits
  // it names.
  if (quick[base::SSSE3] || quick[base::POPCNT] || !quick[base::SSE2]) _exit(4);
  for (int f = 0; f < base::kNumCPUFeatures; ++f) {
    if (quick[f] != CPUIDInfo::TestFeature(static_cast<base::CPUFeature>(f))) _exit(60 + f);
  }
  _exit(kFreshPassed);
}

// Two cases are needed because either entry point may be the first to read the variable, and both
// must then share that one reading.
constexpr char kMaskReadOnceTest[] =
    "CPU_FEATURE_MASK is read once by whichever test reads it first (fresh process)";
TEST_CASE(kMaskReadOnceTest) {
  // Case 0 asks the leaf-one test first, case 1 the record.
  if (RanInFreshProcesses(kMaskReadOnceTest, 2)) return;
  if (base_internal::CPUIDInfoBuilt()) _exit(3);
  // The processor must have SSSE3, or the false answers below would not be due to the mask.
  if (!__builtin_cpu_supports("ssse3")) _exit(7);
  setenv("CPU_FEATURE_MASK", "0x10", 1);  // hides SSSE3
  const bool first = FreshCase() == 0 ? CPUIDInfo::TestLeafOneFeature(base::SSSE3)
                                      : CPUIDInfo::TestFeature(base::SSSE3);
  if (first) _exit(4);
  // A second reading would now find an empty mask and report SSSE3 again. Both tests must stay
  // false, including the one that has not been asked yet in this case.
  setenv("CPU_FEATURE_MASK", "0", 1);
  if (CPUIDInfo::TestLeafOneFeature(base::SSSE3)) _exit(5);
  if (CPUIDInfo::TestFeature(base::SSSE3)) _exit(6);
  _exit(kFreshPassed);
}

TEST_CASE("ParseFeatureMask reads hexadecimal, stops at a bad character, saturates on overflow") {
  // The prefix is optional and may be in either case, leading blanks are skipped, and "800" is
  // still hexadecimal. "12zz" keeps the digits before the bad character. "1ffffffffffffffff" needs
  // 65 bits and so yields all ones, while a lone top bit must survive unsaturated.
  const std::pair<const char*, uint64_t> cases[] = {
      {"0x800", 0x800},
      {"  0X800\n", 0x800},
      {"800", 0x800},
      {"zz", 0},
      {"", 0},
      {"12zz", 0x12},
      {"0xffffffffffffffff", ~uint64_t{0}},
      {"1ffffffffffffffff", ~uint64_t{0}},
      {"0x8000000000000000", uint64_t{1} << 63},
  };
  for (const auto& [text, want] : cases) {
    CAPTURE(text);
    EXPECT_EQ(base_internal::ParseFeatureMask(text), want);
  }
}

TEST_CASE("the record of this processor agrees with the compiler runtime's feature tests") {
  // The builtin accepts only a string literal, so the calls are written out in the table. It
  // promises a nonzero result and not 1, hence the comparison with 0 below.
  const std::pair<base::CPUFeature, int> features[] = {
      {base::MMX, __builtin_cpu_supports("mmx")},
      {base::SSE2, __builtin_cpu_supports("sse2")},
      {base::SSSE3, __builtin_cpu_supports("ssse3")},
      {base::SSE4_2, __builtin_cpu_supports("sse4.2")},
      {base::POPCNT, __builtin_cpu_supports("popcnt")},
      {base::AES, __builtin_cpu_supports("aes")},
      {base::PCLMULQDQ, __builtin_cpu_supports("pclmul")},
      {base::AVX, __builtin_cpu_supports("avx")},
      {base::AVX2, __builtin_cpu_supports("avx2")},
      {base::FMA3, __builtin_cpu_supports("fma")},
      {base::BMI1, __builtin_cpu_supports("bmi")},
      {base::BMI2, __builtin_cpu_supports("bmi2")},
      {base::AVX512F, __builtin_cpu_supports("avx512f")},
      {base::AVX512BW, __builtin_cpu_supports("avx512bw")},
  };
  // HasFeature ignores CPU_FEATURE_MASK, so the comparison holds even if the variable is set for
  // this run.
  const CPUIDInfo* info = base::GetCPUIDInfo();
  for (const auto& [feature, supported] : features) {
    CAPTURE(feature);
    EXPECT_EQ(info->HasFeature(feature), supported != 0);
  }
  // The memory routines chose their width from CPUID on their own.
  EXPECT_EQ(base_internal::MemoryRoutinesVectorBytes() >= 32, info->HasFeature(base::AVX2));
  // Repeated calls must hand back the same record.
  EXPECT_EQ(base::GetCPUIDInfo(), info);
  EXPECT_GE(base::NumCPUCores(), 1);
  // Cores can be fewer than the logical processors the system counts, but not more.
  EXPECT_LE(base::NumCPUCores(), core::base_internal::NumCPUs());
  EXPECT_GE(base::NumContextsPerCPU(), 1);
  // Numbers cast to the enum from outside its names, one of them negative, must answer false.
  EXPECT_FALSE(CPUIDInfo::TestFeature(static_cast<base::CPUFeature>(45)));
  EXPECT_FALSE(CPUIDInfo::TestFeature(static_cast<base::CPUFeature>(-1)));
}

TEST_CASE("a second Initialize is fatal (child process)") {
  // Runs in a child because the failed check aborts the process. The first call ensures that a
  // record exists whether or not earlier tests built one, so Initialize is certain to be the
  // second.
  testing::ChildResult child = testing::RunInChild([] {
    base::GetCPUIDInfo();
    CPUIDInfo::Initialize();
  });
  EXPECT(child.Aborted());
  EXPECT_NE(child.output.find("Check failed: cpuid == nullptr Initialize ran more than once"),
            std::string::npos);
}

TEST_CASE("vector features need the register state the operating system enabled") {
  struct Case {
    uint32_t leaf1_ecx;
    uint64_t xcr0;
    bool avx;
    bool avx512;
  };
  const uint32_t avx_bits = (1u << 28) | (1u << 12) | (1u << 29);  // AVX, FMA, F16C
  // Each row enables one thing more than the row before: first nothing, then OSXSAVE, then the AVX
  // state (bit 2), then the AVX-512 states (bits 5 to 7).
  const Case cases[] = {
      {avx_bits, 0xE7, false, false},            // no OSXSAVE: XCR0 is not even read
      {avx_bits | kOsxsave, 0x3, false, false},  // SSE state only
      {avx_bits | kOsxsave, 0x7, true, false},   // AVX state, no AVX-512 state
      {avx_bits | kOsxsave, 0xE7, true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.xcr0);
    CAPTURE(c.leaf1_ecx);
    FakeCpu cpu;
    SetVendor(cpu, "GenuineIntel", 7);
    cpu.Set(1, 0, Signature(6, 14, 3), 0, c.leaf1_ecx, 0);
    // EBX bits 5, 16 and 30 are AVX2, AVX512F and AVX512BW, ECX bit 1 is AVX512VBMI and EDX bit 2
    // is AVX512_4VNNIW. The processor claims them in every row, so a false answer can only come
    // from the missing state.
    cpu.Set(7, 0, 0, (1u << 5) | (1u << 16) | (1u << 30), (1u << 1), 1u << 2);
    cpu.xcr0 = c.xcr0;
    auto info = Build(cpu);
    for (base::CPUFeature f : {base::AVX, base::AVX2, base::FMA3, base::F16C}) {
      EXPECT_EQ(info->HasFeature(f), c.avx);
    }
    for (base::CPUFeature f :
         {base::AVX512F, base::AVX512BW, base::AVX512VBMI, base::AVX512_4VNNIW}) {
      EXPECT_EQ(info->HasFeature(f), c.avx512);
    }
  }
}

TEST_CASE("VMX, SMX, SGX and TDX_GUEST count only on Intel") {
  for (const char* vendor : {"GenuineIntel", "AuthenticAMD", "CentaurHauls"}) {
    CAPTURE(vendor);
    FakeCpu cpu;
    SetVendor(cpu, vendor, 7);
    // ECX bits 5, 6 and 31 are VMX, SMX and HYPERVISOR; in leaf 7 below, EBX bits 2 and 3 are SGX
    // and BMI1. All three vendors get the same registers.
    cpu.Set(1, 0, Signature(6, 1, 0), 0, (1u << 5) | (1u << 6) | (1u << 31), 0);
    cpu.Set(7, 0, 0, (1u << 2) | (1u << 3), 0, 0);
    cpu.tdx_directory = true;
    auto info = Build(cpu);
    const bool intel = std::strcmp(vendor, "GenuineIntel") == 0;
    for (base::CPUFeature f : {base::VMX, base::SMX, base::SGX, base::TDX_GUEST}) {
      CAPTURE(f);
      EXPECT_EQ(info->HasFeature(f), intel);
    }
    // These two do not depend on the vendor. BMI1 sits in the same register as SGX, which shows
    // that leaf 7 was decoded and SGX alone was held back.
    EXPECT(info->HasFeature(base::HYPERVISOR));
    EXPECT(info->HasFeature(base::BMI1));
  }
}

TEST_CASE("an unknown vendor keeps code 0 and the default name, and no model is decoded") {
  FakeCpu cpu;
  SetVendor(cpu, "SomethingNew", 11);
  // With the Intel vendor id this signature is named Cascadelake. HTT is set and leaf 11 offers
  // two contexts per core, yet none of it may be used for a vendor that is not recognised.
  cpu.Set(1, 0, Signature(6, 5, 5, 0, 5), 0, 0, 1u << 28);
  cpu.Set(11, 0, 0, 2, 1u << 8, 0);
  auto info = Build(cpu);
  EXPECT_EQ(info->vendor_code(), 0);
  EXPECT_EQ(info->vendor_name(), "Non-x86 Processor");
  EXPECT_EQ(info->vendor_id(), "SomethingNew");
  EXPECT_EQ(info->model_code(), 0);
  // Adding the extended model would have given 0x55, or 85.
  EXPECT_EQ(info->model(), 5);  // no extended model added
  EXPECT_EQ(info->contexts_per_core(), 1);
}

TEST_CASE("Intel model names by family, model, stepping and brand index") {
  struct Case {
    uint32_t signature;
    uint32_t brand_index;
    const char* name;
    int code;
  };
  // A brand index other than 0 takes precedence over family and model: one signature is
  // Cascadelake at index 0, Celeron at 10 and Generic at 200. Indexes 3 and 8 also depend on the
  // signature, so 0x6B1 is a Celeron where 0x6B2 is a PentiumIII. Model 0x55 is split by stepping,
  // 4 for Skylake and 5 for Cascadelake.
  const Case cases[] = {
      {Signature(6, 5, 5, 0, 5), 0, "Intel Cascadelake Xeon", 22},
      {Signature(6, 5, 4, 0, 5), 0, "Intel Skylake Xeon", 21},
      {Signature(6, 14, 3, 0, 5), 0, "Intel Skylake", 20},
      {Signature(6, 15, 8, 0, 8), 0, "Intel Sapphirerapids", 24},
      {Signature(6, 15, 2, 0, 12), 0, "Intel Emeraldrapids", 39},
      {Signature(6, 10, 0, 0, 1), 0, "Intel Nehalem", 12},
      {Signature(6, 2, 0, 0, 9), 0, "Intel Generic", 1},
      {Signature(15, 2, 0), 0, "Intel Pentium4", 4},
      {Signature(5, 2, 0), 0, "Intel Generic", 1},
      {Signature(6, 11, 1), 3, "Intel Celeron", 2},
      {Signature(6, 11, 2), 3, "Intel PentiumIII", 3},
      {Signature(15, 1, 3), 8, "Intel Generic", 1},
      {Signature(15, 1, 2), 8, "Intel Pentium4", 4},
      {Signature(6, 5, 5, 0, 5), 10, "Intel Celeron", 2},
      {Signature(6, 5, 5, 0, 5), 200, "Intel Generic", 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CAPTURE(c.signature);
    FakeCpu cpu;
    SetVendor(cpu, "GenuineIntel", 1);
    // The brand index is the low byte of EBX. EDX stays 0, so HTT is off and no HyperThreading
    // suffix joins the names.
    cpu.Set(1, 0, c.signature, c.brand_index, 0, 0);
    auto info = Build(cpu);
    EXPECT_EQ(info->vendor_code(), 1);
    EXPECT_EQ(info->vendor_name(), c.name);
    EXPECT_EQ(info->model_code(), c.code);
  }
}

TEST_CASE("Intel topology: contexts per core only with HTT, cores from the processor count") {
  for (bool htt : {true, false}) {
    CAPTURE(htt);
    FakeCpu cpu;
    SetVendor(cpu, "GenuineIntel", 11);
    cpu.Set(1, 0, Signature(6, 14, 3, 0, 5), 0, 0, htt ? 1u << 28 : 0);
    // Sub-leaf 0 is the thread level (type 1) with 2 logical processors and sub-leaf 1 the core
    // level (type 2) with 16. Sub-leaf 2 is not set and reads as type 0, which marks the end of
    // the list.
    cpu.Set(11, 0, 0, 2, (1u << 8) | 0, 0);
    cpu.Set(11, 1, 0, 16, (2u << 8) | 1, 0);
    cpu.num_cpus = 32;
    auto info = Build(cpu);
    EXPECT_EQ(info->logical_per_package(), 16);
    EXPECT_EQ(info->contexts_per_core(), htt ? 2 : 1);
    // The 32 processors are divided by the contexts per core: 32 / 2 = 16 with HTT and 32 / 1 = 32
    // without. The 16 per package plays no part.
    EXPECT_EQ(info->num_cores(), htt ? 16 : 32);
    EXPECT_EQ(info->context_bits(), htt ? 1 : 0);
    EXPECT_EQ(info->vendor_name(),
              htt ? "Intel Skylake with HyperThreading" : std::string("Intel Skylake"));
  }
}

TEST_CASE("Intel leaf-2 descriptors set cache and TLB texts and figures") {
  FakeCpu cpu;
  // Leaf 2 is the highest, so there is no leaf 4 to replace the figures taken from descriptors.
  SetVendor(cpu, "GenuineIntel", 2);
  cpu.Set(1, 0, Signature(6, 14, 3, 0, 5), 0, 0, 0);
  // One round: EAX 0x30, 0x2C, 0x7D after the count; EBX 0x63 and an unknown 0x9F; ECX ignored
  // for its bit 31; EDX 0x0E appends to the L1 data text, 0xDC and 0xF0 after it.
  cpu.Set(2, 0, 0x7D2C3001, 0x00009F63, 0x80000022, 0x00F0DC0E);
  auto info = Build(cpu);
  EXPECT_EQ(info->l1_instruction_text(), "L1 I-cache: 32KB, 8-way, 64 byte line");
  EXPECT_EQ(info->l1_data_text(),
            "L1 D-cache: 32KB, 8-way, 64 byte lineL1 D-cache: 24KB, 6-way, 64 byte line");
  // Texts accumulate but figures are overwritten. Descriptor 0x2C set 32 KB and 8 ways, then 0x0E
  // replaced them with 24 and 6.
  EXPECT_EQ(info->l1_data_kb(), 24);
  EXPECT_EQ(info->l1_data_assoc(), 6);
  EXPECT_EQ(info->l2_text(), "L2 cache: 2MB, 8-way, 64 byte line");
  EXPECT_EQ(info->l2_kb(), 2048);
  EXPECT_EQ(info->l2_line(), 64);
  EXPECT_EQ(info->l2_assoc(), 8);
  EXPECT_EQ(info->l3_text(), "L3 cache: 1.5MB, 12-way, 64 byte line");
  EXPECT_EQ(info->l3_kb(), 1536);
  EXPECT_EQ(info->l3_assoc(), 12);
  EXPECT_EQ(info->data_tlb_text(),
            "dTLB: 32 entries, 4-way, 2MB/4MB pages and 4 entries, 4-way, 1GB pages; ");
  EXPECT_EQ(info->instruction_tlb_text(), "");
}

TEST_CASE("Intel leaf 4 overrides the descriptor figures") {
  FakeCpu cpu;
  SetVendor(cpu, "GenuineIntel", 4);
  cpu.Set(1, 0, Signature(6, 10, 6, 0, 6), 0, 0, 0);
  // Descriptor 0x7D alone would report a 2 MB L2 cache, so the 1280 KB expected below can only
  // come from leaf 4.
  cpu.Set(2, 0, 0x00007D01, 0, 0, 0);
  // Leaf 4 stores line size, ways and sets less one. The partition field is left 0, meaning one
  // partition, so the size is ways * line * sets: 12 * 64 * 64 = 48 KB for the first entry.
  auto leaf4 = [](uint32_t type, uint32_t level, uint32_t ways, uint32_t line, uint32_t sets) {
    return CpuidRegs{type | (level << 5), (line - 1) | ((ways - 1) << 22), sets - 1, 0};
  };
  cpu.At(4, 0) = leaf4(1, 1, 12, 64, 64);     // 48 KB data
  cpu.At(4, 1) = leaf4(2, 1, 8, 64, 64);      // 32 KB instruction
  cpu.At(4, 2) = leaf4(3, 2, 20, 64, 1024);   // 1280 KB unified
  cpu.At(4, 3) = leaf4(3, 3, 12, 64, 32768);  // 24 MB unified
  auto info = Build(cpu);
  EXPECT_EQ(info->vendor_name(), "Intel Icelake");
  EXPECT_EQ(info->l1_data_text(), "L1 D-cache:  48KB, 12-way, 64 byte line");
  EXPECT_EQ(info->l1_instruction_text(), "L1 I-cache:  32KB, 8-way, 64 byte line");
  // A unified cache (type 3) is worded as a D-cache too, and leaf 4 texts have two blanks after
  // the colon, unlike descriptor texts.
  EXPECT_EQ(info->l2_text(), "L2 D-cache:  1280KB, 20-way, 64 byte line");
  EXPECT_EQ(info->l3_text(), "L3 D-cache:  24576KB, 12-way, 64 byte line");
  EXPECT_EQ(info->l1_data_kb(), 48);
  EXPECT_EQ(info->l2_kb(), 1280);
  EXPECT_EQ(info->l2_assoc(), 20);
  EXPECT_EQ(info->l3_kb(), 24576);
}

TEST_CASE("AMD caches, TLBs, model names, brand string and address sizes") {
  FakeCpu cpu;
  SetVendor(cpu, "AuthenticAMD", 16);
  // Base family 15 adds the extended family, 15 + 10 = 25, and the extended model supplies the
  // high digit, 0x11 = 17. ECX bit 23 is POPCNT.
  cpu.Set(1, 0, Signature(15, 1, 1, 10, 1), 0, (1u << 23), 0);
  // Announces the highest extended leaf, which has to cover the ones set below.
  cpu.Set(0x80000000, 0, 0x80000008, 0, 0, 0);
  cpu.Set(0x80000001, 0, 0, 0, (1u << 8) | (1u << 2), 0);
  // The text is shorter than the 48 bytes that three leaves carry; the rest of the array is zeros.
  const char brand[49] = "AMD EPYC 9004 Test Processor";
  uint32_t words[12];
  std::memcpy(words, brand, 48);
  for (uint32_t i = 0; i < 3; ++i) {
    cpu.Set(0x80000002 + i, 0, words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]);
  }
  // L1: data 32 KB 8-way 64 B; instruction 32 KB 8-way 64 B; TLBs 72 and 64 fully associative.
  cpu.Set(0x80000005, 0, 0xFF48FF40, 0xFF48FF40, 0x20080140, 0x20080140);
  // L2 1024 KB code 8 (16-way), 64 B; L3 64 x 512 KB code 10 (32-way), 64 B; L2 TLBs.
  cpu.Set(0x80000006, 0, 0x62006200, 0x84006400, (1024u << 16) | (8u << 12) | 64,
          (64u << 18) | (10u << 12) | 64);
  cpu.Set(0x80000008, 0, 0x3034, 0, 0, 0);
  auto info = Build(cpu);
  EXPECT_EQ(info->family(), 25);
  EXPECT_EQ(info->model(), 17);
  EXPECT_EQ(info->vendor_name(), "AMD Genoa");
  EXPECT_EQ(info->model_code(), 34);
  EXPECT_EQ(info->l1_data_text(), "L1 D-cache: 32KB, 8-way, 64 byte line");
  EXPECT_EQ(info->l1_instruction_text(), "L1 I-cache: 32KB, 8-way, 64 byte line");
  EXPECT_EQ(info->l2_text(), "L2 cache: 1024KB, 16-way, 64 byte line");
  EXPECT_EQ(info->l2_assoc(), 16);
  // The size field counts units of 512 KB: 64 * 512 = 32768 KB.
  EXPECT_EQ(info->l3_text(), "L3 cache: 32768KB, 32-way, 64 byte line");
  EXPECT_EQ(info->l3_kb(), 32768);
  // Entry counts come from the data halves of the registers: 0x48 = 72 for L1, 0x400 = 1024 and
  // 0x200 = 512 for L2. The instruction halves do not appear in this text.
  EXPECT_EQ(info->data_tlb_text(),
            "L1 dTLB: 72 entries, fully assoc. for 4KB pages\n"
            "         72 entries, fully assoc. for 2MB/4MB pages\n"
            "L2 dTLB: 1024 entries, 16-way for 4KB pages\n"
            "L2 dTLB: 512 entries, 8-way for 2MB/4MB pages");
  // The record keeps all 48 bytes, so the expected string must include the trailing zeros.
  EXPECT_EQ(info->brand_string(), std::string(brand, 48));
  EXPECT_EQ(info->physical_address_bits(), 0x34);
  EXPECT_EQ(info->linear_address_bits(), 0x30);
  EXPECT(info->HasFeature(base::PREFETCHW));
  EXPECT(info->HasFeature(base::SVM));
  EXPECT(info->HasFeature(base::POPCNT));
}

TEST_CASE("AMD family 15 names the Opteron by its brand digit and number") {
  struct Case {
    uint32_t ext1_ebx;
    uint32_t leaf1_ebx;
    const char* name;
  };
  // The upper bits select the leading digit (3, 4 and 5 give 1, 2 and 8) and the low five bits n
  // give the rest as 38 + 2n: 5 gives 48 and 1 gives 40. For 31 the sum is 100, printed as 00. The
  // third row leaves the extended value 0, so the brand byte of leaf 1 is used. The trailing blank
  // belongs to the name.
  const Case cases[] = {
      {(4u << 8) | 5, 0, "AMD Opteron 248 "},
      {(5u << 8) | 31, 0, "AMD Opteron 800 "},
      {0, (3u << 5) | 1, "AMD Opteron 140 "},
      {(7u << 8) | 1, 0, "AMD Opteron Engineering Sample"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    FakeCpu cpu;
    SetVendor(cpu, "AuthenticAMD", 1);
    cpu.Set(1, 0, Signature(15, 5, 1), c.leaf1_ebx, 0, 0);
    cpu.Set(0x80000001, 0, 0, c.ext1_ebx, 0, 0);
    auto info = Build(cpu);
    EXPECT_EQ(info->vendor_name(), c.name);
    EXPECT_EQ(info->model_code(), 9);
  }
}

}  // namespace
