// What x86-64 processor the process runs on, read with the CPUID instruction.
//
// `base::CPUIDInfo` is one process-wide record, built on first use by any of `GetCPUIDInfo`,
// `CPUIDInfo::TestFeature`, `NumCPUCores` or `NumContextsPerCPU` and never freed: vendor, family,
// model and stepping, a model name, core and hyper-thread counts, cache and TLB descriptions, the
// brand string and 45 feature flags. Building it is guarded by a once-flag; afterwards the record
// is only read, so every accessor is thread-safe. Building allocates; reading does not.
//
// The environment variable CPU_FEATURE_MASK (hexadecimal, read once per process, by the first call
// that needs it) switches features off for `TestFeature`: bit n hides `CPUFeature` n.
#ifndef BASE_CPU_ID_INFO_H_
#define BASE_CPU_ID_INFO_H_

#include <cstdint>
#include <string>

namespace base {
class CPUIDInfo;
}  // namespace base

namespace base_internal {

struct CpuPlatform;

// Builds a record from the given platform; only the process-wide one reads the real processor.
base::CPUIDInfo* BuildCPUIDInfo(const CpuPlatform& platform);

// The value of CPU_FEATURE_MASK: hexadecimal with an optional "0x" and surrounding white space;
// the digits before the first bad character count, and an overflow gives all ones.
uint64_t ParseFeatureMask(const char* text);

// Whether the process-wide record has been built.
bool CPUIDInfoBuilt();

}  // namespace base_internal

namespace base {

// The features `CPUIDInfo::TestFeature` answers for; the values are bit positions of the mask.
enum CPUFeature : int {
  MMX = 0,
  SSE = 1,
  SSE2 = 2,
  SSE3 = 3,
  SSSE3 = 4,
  SSE4_1 = 5,
  SSE4_2 = 6,
  CMOV = 7,
  CMPXCHG8B = 8,
  CMPXCHG16B = 9,
  POPCNT = 10,
  AES = 11,
  AVX = 12,
  RDRAND = 13,
  AVX2 = 14,
  FMA3 = 15,
  F16C = 16,
  PCLMULQDQ = 17,
  RDSEED = 18,
  ADX = 19,
  SMAP = 20,
  PREFETCHWT1 = 21,
  BMI1 = 22,
  BMI2 = 23,
  VMX = 24,
  HYPERVISOR = 25,
  PREFETCHW = 26,
  AVX512F = 27,
  AVX512CD = 28,
  AVX512ER = 29,
  AVX512PF = 30,
  AVX512VL = 31,
  AVX512BW = 32,
  AVX512DQ = 33,
  AVX512VBMI = 34,
  AVX512IFMA = 35,
  AVX512_4VNNIW = 36,
  AVX512_4FMAPS = 37,
  ERMS = 38,
  RTM = 39,
  SVM = 40,
  SGX = 41,
  SMX = 42,
  TDX_GUEST = 43,
  OSPKE = 44,
};

inline constexpr int kNumCPUFeatures = 45;

class CPUIDInfo {
 public:
  // Whether the processor has feature f and CPU_FEATURE_MASK does not hide it; false for values
  // outside the enumeration. Builds the record first if needed.
  static bool TestFeature(CPUFeature f);

  // TestFeature's answer without building the record, for the features that CPUID leaf 1 reports
  // unconditionally (MMX, SSE to SSE4_2, CMOV, CMPXCHG8B, CMPXCHG16B, POPCNT) and for AVX2: read
  // from the CPUID results the C library's loader took at start-up, with no CPUID instruction (it
  // traps to the hypervisor under virtualisation; building the record issues dozens). Other
  // features go to TestFeature. Reads CPU_FEATURE_MASK only if nothing has read it yet.
  static bool TestLeafOneFeature(CPUFeature f);

  // Builds the process-wide record; a second call is fatal. Callers use GetCPUIDInfo instead.
  static void Initialize();

  CPUIDInfo(const CPUIDInfo&) = delete;
  CPUIDInfo& operator=(const CPUIDInfo&) = delete;

  // The vendor's short name followed by the model words (" Skylake", " with HyperThreading").
  const std::string& vendor_name() const { return vendor_name_; }
  // The twelve characters of leaf 0 (EBX, EDX, ECX).
  const std::string& vendor_id() const { return vendor_id_; }
  int vendor_code() const { return vendor_code_; }
  int model_code() const { return model_code_; }
  int family() const { return family_; }
  int model() const { return model_; }
  int stepping() const { return stepping_; }
  int ext_family() const { return ext_family_; }
  int ext_model() const { return ext_model_; }
  int num_cores() const { return num_cores_; }
  int logical_per_package() const { return logical_per_package_; }
  int contexts_per_core() const { return contexts_per_core_; }
  int context_bits() const { return context_bits_; }
  int physical_address_bits() const { return physical_address_bits_; }
  int linear_address_bits() const { return linear_address_bits_; }
  // Cache figures: size in KB, line size in bytes, ways (-1: fully associative); -1 if unknown.
  int l1_data_kb() const { return l1_data_kb_; }
  int l1_data_line() const { return l1_data_line_; }
  int l1_data_assoc() const { return l1_data_assoc_; }
  int l2_kb() const { return l2_kb_; }
  int l2_line() const { return l2_line_; }
  int l2_assoc() const { return l2_assoc_; }
  int l3_kb() const { return l3_kb_; }
  int l3_line() const { return l3_line_; }
  int l3_assoc() const { return l3_assoc_; }
  const std::string& l1_instruction_text() const { return l1_instruction_text_; }
  const std::string& l1_data_text() const { return l1_data_text_; }
  const std::string& l2_text() const { return l2_text_; }
  const std::string& l3_text() const { return l3_text_; }
  const std::string& instruction_tlb_text() const { return instruction_tlb_text_; }
  const std::string& data_tlb_text() const { return data_tlb_text_; }
  // The 48 bytes of the extended brand leaves, NUL bytes included; empty if absent.
  const std::string& brand_string() const { return brand_string_; }
  int highest_eax() const { return highest_eax_; }
  // The feature as the processor reports it, regardless of CPU_FEATURE_MASK.
  bool HasFeature(CPUFeature f) const;

 private:
  friend CPUIDInfo* base_internal::BuildCPUIDInfo(const base_internal::CpuPlatform& platform);

  explicit CPUIDInfo(const base_internal::CpuPlatform& platform);

  void Decode();
  void DecodeCPUInfoIntel(uint32_t eax, uint32_t ebx, uint32_t edx);
  void DecodeCPUInfoAMD(uint32_t eax, uint32_t ebx, uint32_t edx);
  void DecodeCacheInfoIntel(uint8_t descriptor);
  void DeterministicCacheParametersIntel();
  void WalkTopologyLeaf(uint32_t edx);
  void SetFeature(CPUFeature f, bool on);

  const base_internal::CpuPlatform* platform_;
  std::string vendor_name_ = "Non-x86 Processor";
  std::string vendor_id_;
  int32_t vendor_code_ = 0;
  int32_t model_code_ = 0;
  int32_t family_ = -1;
  int32_t model_ = -1;
  int32_t stepping_ = -1;
  int32_t ext_family_ = -1;
  int32_t ext_model_ = -1;
  int num_cores_ = 1;
  int logical_per_package_ = 1;
  int contexts_per_core_ = 1;
  int context_bits_ = 0;
  int physical_address_bits_ = 0;
  int linear_address_bits_ = 0;
  int l1_data_kb_ = -1;
  int l1_data_line_ = -1;
  int l1_data_assoc_ = -1;
  int l2_kb_ = -1;
  int l2_line_ = -1;
  int l2_assoc_ = -1;
  int l3_kb_ = -1;
  int l3_line_ = -1;
  int l3_assoc_ = -1;
  std::string l1_instruction_text_;
  std::string l1_data_text_;
  std::string l2_text_;
  std::string l3_text_;
  std::string instruction_tlb_text_;
  std::string data_tlb_text_;
  std::string brand_string_;
  int highest_eax_ = 0;
  uint64_t features_ : kNumCPUFeatures = 0;
};

// The process-wide record, built on first use.
const CPUIDInfo* GetCPUIDInfo();

// The cores and the hardware contexts per core of the processor.
int NumCPUCores();
int NumContextsPerCPU();

}  // namespace base

#endif  // BASE_CPU_ID_INFO_H_
