/*
 * Turns raw CPUID output into one process-wide record of the processor and answers feature queries
 * from it. GetCPUIDInfo builds the record under a once-flag: Initialize calls BuildCPUIDInfo,
 * whose Decode reads the vendor and signature, hands over to the Intel or AMD decoder for names,
 * topology and caches, and then derives core counts and the remaining features. Hardware access in
 * Decode goes through a CpuPlatform table of function pointers, so a record can also be built from
 * another platform. TestFeature combines the record with the CPU_FEATURE_MASK value, while
 * TestLeafOneFeature answers for some features from the C library's start-up results without
 * building the record.
 */
#include "base/cpu_id_info.h"

#include <cpuid.h>
// The C library's CPU-feature header spells its results with C's _Bool, which g++ takes in C++ as
// an extension and clang does not; in C++ the type is bool.
#pragma push_macro("_Bool")
#define _Bool bool
#include <sys/platform/x86.h>
#pragma pop_macro("_Bool")
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/internal/cpu_cache_descriptors.h"
#include "base/internal/cpu_platform.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/sysinfo.h"
#include "core/log/check.h"
#include "core/log/log.h"

namespace base_internal {
namespace {

// The macro assigns straight to the four fields. The subleaf goes into ECX, which matters for
// leaves such as 4 and 11 that return a different entry for each subleaf.
CpuidRegs RealCpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// ECX = 0 selects XCR0, and the result arrives split over EDX (high half) and EAX (low half). The
// instruction faults unless the operating system has enabled XSAVE, so Decode tests the OSXSAVE
// bit before calling this.
uint64_t RealXcr0() {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

// A failing stat, for instance on a path that does not exist, counts as "not a directory".
bool RealIsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int RealNumCpus() { return core::base_internal::NumCPUs(); }

// Static storage matters here: a CPUIDInfo keeps a pointer to its platform, and the process-wide
// record is never freed.
constexpr CpuPlatform kRealPlatform = {&RealCpuid, &RealXcr0, &RealIsDirectory, &RealNumCpus};

}  // namespace

const CpuPlatform& RealCpuPlatform() { return kRealPlatform; }

// Shifts in four bits per digit. "0x4000" gives 1 << 14, which hides AVX2; "3" gives bits 0 and 1,
// hiding MMX and SSE; a text without digits gives 0 and hides nothing.
uint64_t ParseFeatureMask(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t mask = 0;
  for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
    const int c = std::tolower(static_cast<unsigned char>(*p));
    const uint64_t digit = c <= '9' ? c - '0' : c - 'a' + 10;
    // If any of the top four bits is already set, the next shift would push it out, so the result
    // becomes all ones. Sixteen significant digits fit, a seventeenth does not; leading zeros do
    // not count towards this.
    if (mask > (~uint64_t{0} >> 4)) return ~uint64_t{0};
    mask = (mask << 4) | digit;
  }
  return mask;
}

}  // namespace base_internal

namespace base {
namespace {

using base_internal::CpuidRegs;

// Indexed by vendor code. Entry 0 is the name kept when no identification matches, and codes 9 to
// 11 have no entry in kVendorIds, so Decode does not produce them.
constexpr const char* kVendorStrs[] = {
    "Non-x86 Processor",  "Intel", "AMD", "CYRIX", "Centaur", "NextGen", "Transmeta", "RISE", "UMC",
    "Marvell ARM926EJ-S", "IBM",   "ARM",
};
// The leaf-0 identifications of vendor codes 1 to 8.
constexpr const char* kVendorIds[] = {
    "GenuineIntel", "AuthenticAMD", "CyrixInstead", "CentaurHauls",
    "NexGenDriven", "GenuineTMx86", "RISERISERISE", "UMC UMC UMC ",
};
// These codes are positions in kVendorStrs and one more than the positions in kVendorIds, so the
// three must change together.
constexpr int kIntel = 1;
constexpr int kAmd = 2;

constexpr const char* kTdxDirectory = "/sys/firmware/tdx";

// XCR0: the SSE and AVX register state, and with it the three AVX-512 states.
constexpr uint64_t kXcr0Avx = 0x6;
// 0xE6 contains the bits of 0x6, so usable AVX-512 implies usable AVX. An XCR0 of 0x7 passes the
// AVX test but not this one.
constexpr uint64_t kXcr0Avx512 = 0xE6;

constexpr uint32_t kExtendedBase = 0x80000000;

// Extracts bits lo to hi, both included: Bits(0x50657, 4, 7) is 5. The full 32-bit width is a
// separate case because shifting 1u by 32 is undefined.
inline uint32_t Bits(uint32_t v, int lo, int hi) {
  return (v >> lo) & ((hi - lo == 31) ? ~0u : ((1u << (hi - lo + 1)) - 1));
}
inline bool Bit(uint32_t v, int b) { return ((v >> b) & 1) != 0; }

// One cache from the deterministic cache leaf.
struct CacheInfo {
  // The CPUID fields hold each count minus one; the values here have the one already added. They
  // are 64 bits wide so that their product does not overflow 32 bits.
  int64_t level;
  int64_t ways;
  int64_t sets;
  int64_t partitions;
  int64_t line_size;
  // In bytes, the product of ways, partitions, line size and sets; it is divided by 1024 when
  // copied to the record's KB fields.
  int64_t total_size;
};

struct ModelName {
  // The full model number, with the extended model already added: model 5 with extended model 5 is
  // 5 + 16 * 5 = 85.
  int key;
  // Starts with a space because it is appended directly to the vendor's short name.
  const char* name;
  int code;
};

// Intel family 6, by model.
constexpr ModelName kIntelFamily6[] = {
    {6, " Celeron", 2},          {7, " PentiumIII", 3},
    {8, " PentiumIII", 3},       {10, " PentiumIII", 3},
    {11, " PentiumIII", 3},      {15, " Core2", 5},
    {22, " Core2", 5},           {23, " Core2", 5},
    {29, " Core2", 5},           {26, " Nehalem", 12},
    {28, " Atom", 13},           {44, " Westmere", 14},
    {45, " Sandybridge", 15},    {62, " Ivybridge", 16},
    {60, " Haswell", 18},        {63, " Haswell", 18},
    {79, " Broadwell", 19},      {86, " Broadwell", 19},
    {94, " Skylake", 20},        {85, " Skylake Xeon", 21},
    {106, " Icelake", 23},       {143, " Sapphirerapids", 24},
    {207, " Emeraldrapids", 39},
};
// Model 85 is shared by two names, so the table alone cannot decide: from stepping 5 upwards
// DecodeCPUInfoIntel replaces the table's answer with Cascadelake.
constexpr int kSkylakeXeonModel = 85;
constexpr int kCascadelakeFirstStepping = 5;

// The arguments are long, so formats must use conversions such as %ld or %lx. Unused trailing
// arguments are ignored, and text beyond 127 characters is cut off.
std::string Format(const char* format, long a, long b = 0, long c = 0) {
  char buf[128];
  snprintf(buf, sizeof(buf), format, a, b, c);
  return buf;
}

// Two encodings of full associativity meet here: -1 from DecodeAMDAssociativity and the raw byte
// 255 from AMD's leaf 0x80000005.
std::string WayText(int ways) {
  return ways == -1 || ways == 255 ? "fully assoc." : Format("%ld-way", ways);
}

// AMD's four-bit associativity codes of leaf 0x80000006; -1 is fully associative.
int DecodeAMDAssociativity(uint32_t code) {
  // Code 6 means 8 ways and code 8 means 16. Codes with no way count in this table give 0, which
  // WayText prints as "0-way".
  constexpr int kWays[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, -1};
  return kWays[code & 0xF];
}

// Constant initialisation lets GetCPUIDInfo be called from another file's static initialiser,
// whatever the order in which those run.
constinit core::once_flag g_once;
CPUIDInfo* g_instance = nullptr;

// CPU_FEATURE_MASK, read by the first of Initialize and TestLeafOneFeature to need it, and never
// again: later changes of the environment do not move what TestFeature answers.
constinit core::once_flag g_mask_once;
uint64_t g_test_feature_mask = 0;

// An unset variable gives 0, so nothing is hidden. The once-flag orders the write before the read
// for every caller, which is why the plain global needs no lock.
uint64_t TestFeatureMask() {
  core::call_once(g_mask_once, [] {
    const char* mask = getenv("CPU_FEATURE_MASK");
    g_test_feature_mask = mask == nullptr ? 0 : base_internal::ParseFeatureMask(mask);
  });
  return g_test_feature_mask;
}

}  // namespace

CPUIDInfo::CPUIDInfo(const base_internal::CpuPlatform& platform) : platform_(&platform) {}

bool CPUIDInfo::HasFeature(CPUFeature f) const {
  // The range test comes before the shift, since a value cast to the enumeration could otherwise
  // shift by a negative or too large amount.
  if (f < 0 || f >= kNumCPUFeatures) return false;
  return ((features_ >> f) & 1) != 0;
}

// Sets but never clears: a false `on` leaves the bit as it was. Decode relies on the flags
// starting at zero.
void CPUIDInfo::SetFeature(CPUFeature f, bool on) {
  if (on) features_ |= uint64_t{1} << f;
}

// Order matters: the vendor code selects the decoder, and the decoder adjusts family and model and
// finds the contexts per core, from which the core count is then computed.
void CPUIDInfo::Decode() {
  const CpuidRegs leaf0 = platform_->cpuid(0, 0);
  highest_eax_ = static_cast<int>(leaf0.eax);
  char id[13];
  // The registers are taken in the order EBX, EDX, ECX, low byte first, so an Intel processor
  // yields "Genu", "ineI", "ntel".
  for (int i = 0; i < 4; ++i) {
    id[i] = static_cast<char>(leaf0.ebx >> (8 * i));
    id[4 + i] = static_cast<char>(leaf0.edx >> (8 * i));
    id[8 + i] = static_cast<char>(leaf0.ecx >> (8 * i));
  }
  id[12] = '\0';
  vendor_id_.assign(id, 12);
  for (int i = 0; i < 8; ++i) {
    if (vendor_id_ == kVendorIds[i]) {
      vendor_code_ = i + 1;
      break;
    }
  }
  vendor_name_ = kVendorStrs[vendor_code_];
  const bool intel = vendor_code_ == kIntel;

  const CpuidRegs leaf1 = platform_->cpuid(1, 0);
  // These are the raw signature fields; the vendor decoders fold in the extended parts. A
  // signature of 0x50657 gives family 6, model 5, stepping 7, extended family 0 and extended model
  // 5.
  family_ = static_cast<int>(Bits(leaf1.eax, 8, 11));
  model_ = static_cast<int>(Bits(leaf1.eax, 4, 7));
  stepping_ = static_cast<int>(Bits(leaf1.eax, 0, 3));
  ext_family_ = static_cast<int>(Bits(leaf1.eax, 20, 27));
  ext_model_ = static_cast<int>(Bits(leaf1.eax, 16, 19));
  // A CPUID bit says that the processor knows the instructions, not that the system saves their
  // registers on a context switch. Features using the wide registers therefore also need the
  // matching XCR0 bits; without OSXSAVE both flags stay false.
  bool avx_usable = false;
  bool avx512_usable = false;
  if (Bit(leaf1.ecx, 27)) {  // OSXSAVE
    const uint64_t xcr0 = platform_->xcr0();
    avx_usable = (xcr0 & kXcr0Avx) == kXcr0Avx;
    avx512_usable = (xcr0 & kXcr0Avx512) == kXcr0Avx512;
  }
  const uint32_t c1 = leaf1.ecx, d1 = leaf1.edx;
  SetFeature(MMX, Bit(d1, 23));
  SetFeature(SSE, Bit(d1, 25));
  SetFeature(SSE2, Bit(d1, 26));
  SetFeature(CMOV, Bit(d1, 15));
  SetFeature(CMPXCHG8B, Bit(d1, 8));
  SetFeature(SSE3, Bit(c1, 0));
  SetFeature(PCLMULQDQ, Bit(c1, 1));
  SetFeature(VMX, Bit(c1, 5) && intel);
  SetFeature(SMX, Bit(c1, 6) && intel);
  SetFeature(SSSE3, Bit(c1, 9));
  SetFeature(FMA3, Bit(c1, 12) && avx_usable);
  SetFeature(CMPXCHG16B, Bit(c1, 13));
  SetFeature(SSE4_1, Bit(c1, 19));
  SetFeature(SSE4_2, Bit(c1, 20));
  SetFeature(POPCNT, Bit(c1, 23));
  SetFeature(AES, Bit(c1, 25));
  SetFeature(AVX, Bit(c1, 28) && avx_usable);
  SetFeature(F16C, Bit(c1, 29) && avx_usable);
  SetFeature(RDRAND, Bit(c1, 30));
  SetFeature(HYPERVISOR, Bit(c1, 31));

  // Other vendors go through neither decoder, so they keep the vendor name alone, model code 0,
  // one context per core and unknown cache figures.
  if (vendor_code_ == kAmd) {
    DecodeCPUInfoAMD(leaf1.eax, leaf1.ebx, leaf1.edx);
  } else if (intel) {
    DecodeCPUInfoIntel(leaf1.eax, leaf1.ebx, leaf1.edx);
  }

  const int n = platform_->num_cpus();
  // One visible processor is handled first because dividing by two contexts would give 0 cores.
  // Otherwise 16 processors with 2 contexts per core give 8, and a reported context count of 0
  // falls through to the undivided number.
  if (n == 1) {
    num_cores_ = 1;
  } else if (contexts_per_core_ > 0) {
    num_cores_ = n / contexts_per_core_;
  } else {
    num_cores_ = n;
  }
  // The number of bits needed to number the contexts of a core: 1 context needs 0 bits, 2 need 1,
  // and 3 or 4 need 2.
  context_bits_ = 0;
  while ((1 << context_bits_) < contexts_per_core_) ++context_bits_;

  const uint32_t highest_extended = platform_->cpuid(kExtendedBase, 0).eax;
  if (highest_extended >= kExtendedBase + 1) {
    const CpuidRegs ext1 = platform_->cpuid(kExtendedBase + 1, 0);
    SetFeature(PREFETCHW, Bit(ext1.ecx, 8));
    SetFeature(SVM, Bit(ext1.ecx, 2));
  }
  // The brand text spans three leaves, so it is read only when the last of them exists. Three
  // leaves of four registers of four bytes make 48 characters, low byte first.
  if (highest_extended >= kExtendedBase + 4) {
    for (uint32_t leaf = kExtendedBase + 2; leaf <= kExtendedBase + 4; ++leaf) {
      const CpuidRegs r = platform_->cpuid(leaf, 0);
      for (uint32_t word : {r.eax, r.ebx, r.ecx, r.edx}) {
        for (int i = 0; i < 4; ++i) brand_string_.push_back(static_cast<char>(word >> (8 * i)));
      }
    }
  }
  if (highest_extended > kExtendedBase + 7) {
    const CpuidRegs ext8 = platform_->cpuid(kExtendedBase + 8, 0);
    physical_address_bits_ = static_cast<int>(Bits(ext8.eax, 0, 7));
    linear_address_bits_ = static_cast<int>(Bits(ext8.eax, 8, 15));
  }

  const CpuidRegs leaf7 = platform_->cpuid(7, 0);
  const uint32_t b7 = leaf7.ebx, c7 = leaf7.ecx, d7 = leaf7.edx;
  SetFeature(SGX, Bit(b7, 2) && intel);
  SetFeature(BMI1, Bit(b7, 3));
  SetFeature(AVX2, Bit(b7, 5) && avx_usable);
  SetFeature(BMI2, Bit(b7, 8));
  SetFeature(ERMS, Bit(b7, 9));
  SetFeature(RTM, Bit(b7, 11));
  SetFeature(RDSEED, Bit(b7, 18));
  SetFeature(ADX, Bit(b7, 19));
  SetFeature(SMAP, Bit(b7, 20));
  SetFeature(PREFETCHWT1, Bit(c7, 0));
  SetFeature(OSPKE, Bit(c7, 4));
  SetFeature(AVX512F, Bit(b7, 16) && avx512_usable);
  SetFeature(AVX512DQ, Bit(b7, 17) && avx512_usable);
  SetFeature(AVX512IFMA, Bit(b7, 21) && avx512_usable);
  SetFeature(AVX512PF, Bit(b7, 26) && avx512_usable);
  SetFeature(AVX512ER, Bit(b7, 27) && avx512_usable);
  SetFeature(AVX512CD, Bit(b7, 28) && avx512_usable);
  SetFeature(AVX512BW, Bit(b7, 30) && avx512_usable);
  SetFeature(AVX512VL, Bit(b7, 31) && avx512_usable);
  SetFeature(AVX512VBMI, Bit(c7, 1) && avx512_usable);
  SetFeature(AVX512_4VNNIW, Bit(d7, 2) && avx512_usable);
  SetFeature(AVX512_4FMAPS, Bit(d7, 3) && avx512_usable);
}

// Leaf 11, the processor topology: contexts per core from the thread level (only with HTT),
// logical processors per package from the core level.
void CPUIDInfo::WalkTopologyLeaf(uint32_t edx) {
  // Without leaf 11 both counts keep their default of 1.
  if (highest_eax_ < 11) return;
  const bool htt = Bit(edx, 28);
  for (uint32_t sub = 0; sub < 4; ++sub) {
    const CpuidRegs r = platform_->cpuid(11, sub);
    const uint32_t type = Bits(r.ecx, 8, 15);
    // Type 0 marks the end of the levels. With HTT set, a thread level reporting 2 and a core
    // level reporting 16 give 2 contexts per core and 16 logical processors per package.
    if (type == 0) break;
    const int count = static_cast<int>(Bits(r.ebx, 0, 15));
    if (type == 1 && htt) contexts_per_core_ = count;
    if (type == 2) logical_per_package_ = count;
  }
}

// Takes the raw leaf 1 registers because the signature test needs the unwidened fields, while the
// model lookup uses the widened members. Leaves the model code and name set and the cache data
// filled in from leaves 2 and 4.
void CPUIDInfo::DecodeCPUInfoIntel(uint32_t eax, uint32_t ebx, uint32_t edx) {
  if (family_ == 15) family_ = 15 + ext_family_;
  if (family_ == 15 || family_ == 6) model_ += 16 * ext_model_;
  WalkTopologyLeaf(edx);

  const char* name = " Generic";
  int code = 1;
  // Family, model and stepping as three hex digits: 0x6B1 is family 6, model 11, stepping 1.
  // Within one brand index, this separates names that the index alone leaves open.
  const uint32_t signature = Bits(eax, 0, 11);
  switch (Bits(ebx, 0, 7)) {  // the brand index
    case 0:
      if (family_ == 15) {
        name = " Pentium4", code = 4;
      } else if (family_ == 6) {
        // A model that is not in the table keeps " Generic" and code 1.
        for (const ModelName& m : kIntelFamily6) {
          if (m.key == model_) name = m.name, code = m.code;
        }
        if (model_ == kSkylakeXeonModel && stepping_ >= kCascadelakeFirstStepping) {
          name = " Cascadelake Xeon", code = 22;
        }
      }
      break;
    case 1:
    case 7:
    case 10:
    case 15:
      name = " Celeron", code = 2;
      break;
    case 2:
    case 4:
    case 6:
      name = " PentiumIII", code = 3;
      break;
    case 3:
      if (signature == 0x6B1) {
        name = " Celeron", code = 2;
      } else {
        name = " PentiumIII", code = 3;
      }
      break;
    case 8:
      if (signature < 0xF13) name = " Pentium4", code = 4;
      break;
    case 9:
    case 11:
    case 12:
    case 14:
      name = " Pentium4", code = 4;
      break;
    default:
      break;
  }
  model_code_ = code;
  vendor_name_ += name;
  if (contexts_per_core_ >= 2) vendor_name_ += " with HyperThreading";
  // Unlike the other features, this one is not a register bit: the kernel's directory stands for
  // it, and it is looked for on Intel processors alone.
  if (platform_->is_directory(kTdxDirectory)) SetFeature(TDX_GUEST, true);

  const CpuidRegs first = platform_->cpuid(2, 0);
  // The low byte of EAX is the number of times leaf 2 must be read, not a descriptor. The first
  // reading serves as round 0, and the byte loop below skips that byte.
  const uint32_t rounds = Bits(first.eax, 0, 7);
  CpuidRegs r = first;
  for (uint32_t round = 0; round < rounds; ++round) {
    if (round > 0) r = platform_->cpuid(2, 0);
    const uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    for (int w = 0; w < 4; ++w) {
      // A set top bit means that the register holds no valid descriptors.
      if (Bit(words[w], 31)) continue;
      for (int byte = w == 0 ? 1 : 0; byte < 4; ++byte) {
        DecodeCacheInfoIntel(static_cast<uint8_t>(words[w] >> (8 * byte)));
      }
    }
  }
}

// Stores what one descriptor byte says, then lets leaf 4 overwrite the cache fields where that
// leaf exists. TLB texts are appended because several descriptors may each describe a part; they
// have no counterpart in leaf 4 and remain as collected.
void CPUIDInfo::DecodeCacheInfoIntel(uint8_t descriptor) {
  using base_internal::CacheTarget;
  const base_internal::CacheDescriptor* d = base_internal::FindCacheDescriptor(descriptor);
  if (d == nullptr) {
    VLOG(1) << "Unknown descriptor: " << Format("%lx", descriptor);
  } else {
    switch (d->target) {
      case CacheTarget::kNone:
        break;
      case CacheTarget::kL1Instruction:
        l1_instruction_text_ = d->text;
        break;
      case CacheTarget::kL1Data:
      case CacheTarget::kL1DataAppend:
        if (d->target == CacheTarget::kL1Data) {
          l1_data_text_ = d->text;
        } else {
          l1_data_text_ += d->text;
        }
        l1_data_kb_ = d->size_kb, l1_data_line_ = d->line, l1_data_assoc_ = d->assoc;
        break;
      case CacheTarget::kL2:
        l2_text_ = d->text;
        l2_kb_ = d->size_kb, l2_line_ = d->line, l2_assoc_ = d->assoc;
        break;
      case CacheTarget::kL3:
        l3_text_ = d->text;
        l3_kb_ = d->size_kb, l3_line_ = d->line, l3_assoc_ = d->assoc;
        break;
      case CacheTarget::kInstructionTlb:
        instruction_tlb_text_ += d->text;
        break;
      case CacheTarget::kDataTlb:
        data_tlb_text_ += d->text;
        break;
    }
  }
  // Runs after the switch so that leaf 4's figures win over the descriptor's, even for an unknown
  // byte. It repeats for each descriptor, rewriting the same fields, so a later descriptor cannot
  // leave its own cache values behind.
  if (highest_eax_ >= 4) DeterministicCacheParametersIntel();
}

void CPUIDInfo::DeterministicCacheParametersIntel() {
  const CPUIDInfo* cpuid = this;
  // The caller has already tested this. On a processor without leaf 4 the loop below could not
  // count on finding the type 0 entry that ends it.
  CHECK(cpuid->highest_eax_ >= 4);
  std::vector<CacheInfo> data, instruction, unified;
  for (uint32_t sub = 0;; ++sub) {
    const CpuidRegs r = platform_->cpuid(4, sub);
    const uint32_t type = Bits(r.eax, 0, 3);
    if (type == 0) break;
    CacheInfo c;
    c.level = Bits(r.eax, 5, 6);
    c.line_size = Bits(r.ebx, 0, 10) + 1;
    c.partitions = Bits(r.ebx, 12, 20) + 1;
    c.ways = Bits(r.ebx, 22, 30) + 1;
    c.sets = int64_t{r.ecx} + 1;
    // For example, 8 ways, 1 partition, 64-byte lines and 64 sets make 32768 bytes, shown as 32KB.
    c.total_size = c.ways * c.partitions * c.line_size * c.sets;
    // Type 1 is a data cache, 2 an instruction cache and 3 a unified one. The record takes its
    // first level from the separate caches and levels two and three from the unified ones.
    if (type == 1) data.push_back(c);
    if (type == 2) instruction.push_back(c);
    if (type == 3) unified.push_back(c);
  }
  for (const CacheInfo& c : data) {
    if (c.level != 1) continue;
    l1_data_text_ = Format("L1 D-cache:  %ldKB, %ld-way, %ld byte line", c.total_size / 1024,
                           c.ways, c.line_size);
    l1_data_kb_ = static_cast<int>(c.total_size / 1024);
    l1_data_line_ = static_cast<int>(c.line_size);
    l1_data_assoc_ = static_cast<int>(c.ways);
  }
  for (const CacheInfo& c : instruction) {
    if (c.level != 1) continue;
    l1_instruction_text_ = Format("L1 I-cache:  %ldKB, %ld-way, %ld byte line", c.total_size / 1024,
                                  c.ways, c.line_size);
  }
  for (const CacheInfo& c : unified) {
    if (c.level != 2 && c.level != 3) continue;
    const bool l2 = c.level == 2;
    (l2 ? l2_text_ : l3_text_) = Format(l2 ? "L2 D-cache:  %ldKB, %ld-way, %ld byte line"
                                           : "L3 D-cache:  %ldKB, %ld-way, %ld byte line",
                                        c.total_size / 1024, c.ways, c.line_size);
    (l2 ? l2_kb_ : l3_kb_) = static_cast<int>(c.total_size / 1024);
    (l2 ? l2_line_ : l3_line_) = static_cast<int>(c.line_size);
    (l2 ? l2_assoc_ : l3_assoc_) = static_cast<int>(c.ways);
  }
}

// Fills the cache and TLB fields before choosing the name, since one family 6 model is told apart
// by its L2 size.
void CPUIDInfo::DecodeCPUInfoAMD(uint32_t eax, uint32_t ebx, uint32_t edx) {
  (void)eax;
  // Both extended parts count only when the base family is 15. Base family 15 with extended family
  // 8 becomes 23, and model 1 with extended model 3 becomes 49, which the switch below names Rome.
  if (family_ == 15) {
    family_ = 15 + ext_family_;
    model_ += 16 * ext_model_;
  }
  WalkTopologyLeaf(edx);

  const uint32_t ext1_ebx = platform_->cpuid(kExtendedBase + 1, 0).ebx;
  uint32_t brand_digit, brand_number;
  // The extended brand identifier is preferred; when it is zero the older eight-bit one from leaf
  // 1 is split instead. The two parts are used only for family 15 names.
  if (Bits(ext1_ebx, 0, 11) != 0) {
    brand_digit = Bits(ext1_ebx, 8, 11);
    brand_number = Bits(ext1_ebx, 0, 7);
  } else {
    brand_digit = Bits(ebx, 5, 7);
    brand_number = Bits(ebx, 0, 4);
  }

  // Leaf 0x80000005: first-level caches and TLBs.
  const CpuidRegs l1 = platform_->cpuid(kExtendedBase + 5, 0);
  l1_data_kb_ = static_cast<int>(Bits(l1.ecx, 24, 31));
  // This leaf gives the ways as a plain byte, so it does not go through DecodeAMDAssociativity as
  // the codes of leaf 0x80000006 do.
  l1_data_assoc_ = static_cast<int>(Bits(l1.ecx, 16, 23));
  l1_data_line_ = static_cast<int>(Bits(l1.ecx, 0, 7));
  l1_data_text_ = Format("L1 D-cache: %ldKB, ", l1_data_kb_) + WayText(l1_data_assoc_) +
                  Format(", %ld byte line", l1_data_line_);
  l1_instruction_text_ = Format("L1 I-cache: %ldKB, ", Bits(l1.edx, 24, 31)) +
                         WayText(static_cast<int>(Bits(l1.edx, 16, 23))) +
                         Format(", %ld byte line", Bits(l1.edx, 0, 7));
  data_tlb_text_ = "L1 dTLB: " + Format("%ld entries, ", Bits(l1.ebx, 16, 23)) +
                   WayText(static_cast<int>(Bits(l1.ebx, 24, 31))) + " for 4KB pages\n";
  instruction_tlb_text_ = "L1 iTLB: " + Format("%ld entries, ", Bits(l1.ebx, 0, 7)) +
                          WayText(static_cast<int>(Bits(l1.ebx, 8, 15))) + " for 4KB pages\n";
  // The 4KB lines above end with a newline and these do not, because the second-level entries
  // added further down begin with one.
  if (family_ > 5) {
    data_tlb_text_ += Format("         %ld entries, ", Bits(l1.eax, 16, 23)) +
                      WayText(static_cast<int>(Bits(l1.eax, 24, 31))) + " for 2MB/4MB pages";
    instruction_tlb_text_ += Format("         %ld entries, ", Bits(l1.eax, 0, 7)) +
                             WayText(static_cast<int>(Bits(l1.eax, 8, 15))) + " for 2MB/4MB pages";
  }

  // Leaf 0x80000006: second-level TLBs and the L2 and L3 caches.
  const CpuidRegs l2 = platform_->cpuid(kExtendedBase + 6, 0);
  if (family_ > 5) {
    data_tlb_text_ += Format("\nL2 dTLB: %ld entries, ", Bits(l2.ebx, 16, 27)) +
                      WayText(DecodeAMDAssociativity(Bits(l2.ebx, 28, 31))) + " for 4KB pages" +
                      Format("\nL2 dTLB: %ld entries, ", Bits(l2.eax, 16, 27)) +
                      WayText(DecodeAMDAssociativity(Bits(l2.eax, 28, 31))) + " for 2MB/4MB pages";
    instruction_tlb_text_ +=
        Format("\nL2 iTLB: %ld entries, ", Bits(l2.ebx, 0, 11)) +
        WayText(DecodeAMDAssociativity(Bits(l2.ebx, 12, 15))) + " for 4KB pages" +
        Format("\nL2 iTLB: %ld entries, ", Bits(l2.eax, 0, 11)) +
        WayText(DecodeAMDAssociativity(Bits(l2.eax, 12, 15))) + " for 2MB/4MB pages";
  }
  l2_kb_ = static_cast<int>(Bits(l2.ecx, 16, 31));
  l2_assoc_ = DecodeAMDAssociativity(Bits(l2.ecx, 12, 15));
  l2_line_ = static_cast<int>(Bits(l2.ecx, 0, 7));
  l2_text_ = Format("L2 cache: %ldKB, ", l2_kb_) + WayText(l2_assoc_) +
             Format(", %ld byte line", l2_line_);
  // A zero upper half means no third-level cache is described, so the L3 figures stay -1 and the
  // text empty. The size field counts units of 512KB: 64 gives 32768KB.
  if (l2.edx > 0xFFFF) {
    l3_kb_ = static_cast<int>(Bits(l2.edx, 18, 31) * 512);
    l3_assoc_ = DecodeAMDAssociativity(Bits(l2.edx, 12, 15));
    l3_line_ = static_cast<int>(Bits(l2.edx, 0, 7));
    l3_text_ = Format("L3 cache: %ldKB, ", l3_kb_) + WayText(l3_assoc_) +
               Format(", %ld byte line", l3_line_);
  }

  std::string name = " Generic";
  int code = 6;
  switch (family_) {
    case 6:
    case 7:
      if (model_ == 1 || model_ == 2 || model_ == 4 || model_ == 8 || model_ == 10) {
        name = " Athlon", code = 8;
      } else if (model_ == 3 || model_ == 7) {
        name = " Duron", code = 7;
      } else if (model_ == 6) {
        // Model 6 covers both names; 256KB of L2 or more makes it an Athlon.
        if (l2_kb_ >= 256) {
          name = " Athlon", code = 8;
        } else {
          name = " Duron", code = 7;
        }
      }
      break;
    case 15:
      name = " Opteron", code = 9;
      if (brand_digit == 5 || brand_digit == 4 || brand_digit == 3) {
        name += brand_digit == 5 ? " 8" : brand_digit == 4 ? " 2" : " 1";
        // The digit chosen above and these two form the model number: digit 4 with brand number 1
        // gives (2 + 38) % 100 = 40, so the name reads " Opteron 240 ".
        name += Format("%02ld ", (2 * brand_number + 38) % 100);
      } else {
        name += " Engineering Sample";
      }
      break;
    case 16:
      if (model_ == 2) name = " Barcelona", code = 10;
      if (model_ == 4) name = " Shanghai", code = 10;
      if (model_ == 8) name = " Istanbul", code = 10;
      break;
    case 21:
      if (model_ == 1) name = " Interlagos", code = 11;
      break;
    case 23:
      if (model_ == 0 || model_ == 1) name = " Naples", code = 27;
      if (model_ == 48 || model_ == 49) name = " Rome", code = 28;
      break;
    case 25:
      if (model_ == 0 || model_ == 1) name = " Milan", code = 31;
      if (model_ == 16 || model_ == 17) name = " Genoa", code = 34;
      if (model_ == 160) name = " Bergamo", code = 37;
      break;
    default:
      break;
  }
  model_code_ = code;
  vendor_name_ += name;
}

// Runs inside GetCPUIDInfo's once-flag. A direct call beforehand would make the first GetCPUIDInfo
// hit the CHECK.
void CPUIDInfo::Initialize() {
  const CPUIDInfo* cpuid = g_instance;
  CHECK(cpuid == nullptr) << "Initialize"
                          << " ran more than once";
  g_instance = base_internal::BuildCPUIDInfo(base_internal::RealCpuPlatform());
  // Called for its effect, not its result: the environment is read now, so that a later change
  // cannot alter TestFeature's answers.
  TestFeatureMask();
}

bool CPUIDInfo::TestFeature(CPUFeature f) {
  const CPUIDInfo* info = GetCPUIDInfo();
  if (f < 0 || f >= kNumCPUFeatures) return false;
  // The range test above must come first, because f is used as a shift count here.
  if (((TestFeatureMask() >> f) & 1) != 0) return false;
  return info->HasFeature(f);
}

// The positions repeat those in Decode and must stay equal to them. Features that depend on the
// XCR0 reading, such as AVX and FMA3, take the default path through the record.
bool CPUIDInfo::TestLeafOneFeature(CPUFeature f) {
  bool in_ecx = false;
  int bit = 0;
  switch (f) {
    case MMX: bit = 23; break;
    case SSE: bit = 25; break;
    case SSE2: bit = 26; break;
    case CMOV: bit = 15; break;
    case CMPXCHG8B: bit = 8; break;
    case SSE3: in_ecx = true; bit = 0; break;
    case SSSE3: in_ecx = true; bit = 9; break;
    case CMPXCHG16B: in_ecx = true; bit = 13; break;
    case SSE4_1: in_ecx = true; bit = 19; break;
    case SSE4_2: in_ecx = true; bit = 20; break;
    case POPCNT: in_ecx = true; bit = 23; break;
    case AVX2:
      // The loader counts AVX2 active only when the system also saves the vector registers.
      return ((TestFeatureMask() >> f) & 1) == 0 && CPU_FEATURE_ACTIVE(AVX2);
    default: return TestFeature(f);
  }
  if (((TestFeatureMask() >> f) & 1) != 0) return false;
  // The C library's loader keeps the CPUID results it took at start-up.
  const int first = in_ecx ? x86_cpu_index_1_ecx : x86_cpu_index_1_edx;
  // The C library numbers its features register by register, so the register's first index plus
  // the bit names the feature: SSE4_2 is the leaf 1 ECX start plus 20.
  return x86_cpu_present(static_cast<unsigned>(first + bit));
}

const CPUIDInfo* GetCPUIDInfo() {
  core::call_once(g_once, &CPUIDInfo::Initialize);
  return g_instance;
}

int NumCPUCores() { return GetCPUIDInfo()->num_cores(); }

int NumContextsPerCPU() { return GetCPUIDInfo()->contexts_per_core(); }

}  // namespace base

namespace base_internal {

// Each call makes a separate record that the caller owns, and `platform` must outlive it because
// the record keeps its address. The global instance is untouched; Initialize stores it.
base::CPUIDInfo* BuildCPUIDInfo(const CpuPlatform& platform) {
  auto* info = new base::CPUIDInfo(platform);
  info->Decode();
  return info;
}

// Only looks at the pointer, so asking does not trigger the building that GetCPUIDInfo would
// start.
bool CPUIDInfoBuilt() { return base::g_instance != nullptr; }

}  // namespace base_internal
