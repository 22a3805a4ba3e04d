#include "core/debugging/internal/demangle.h"

#include <cstring>
#include <string>
#include <vector>

#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

constexpr size_t kBufferSize = 1024;

// The demangled form, or "<fail>" when Demangle returns false.
std::string DemangleOrFail(const std::string& mangled, size_t size = kBufferSize) {
  std::vector<char> out(size + 1, '#');
  if (!Demangle(mangled.c_str(), out.data(), size)) return "<fail>";
  // A successful result is terminated inside the given size.
  if (std::memchr(out.data(), '\0', size) == nullptr) return "<unterminated>";
  return out.data();
}

struct Case {
  const char* mangled;
  const char* demangled;  // "<fail>" for inputs that must be refused
};

const Case kCases[] = {
    {"_ZN4core20InitializeSymbolizerEPKc", "core::InitializeSymbolizer()"},
    {"_ZN4core18debugging_internal11VDSOSupportC1Ev",
     "core::debugging_internal::VDSOSupport::VDSOSupport()"},
    // A destructor repeats the last identifier, not "(anonymous namespace)".
    {"_ZN4core13time_internal4tzdb12_GLOBAL__N_118FileZoneInfoSourceD2Ev",
     "core::time_internal::tzdb::(anonymous namespace)::FileZoneInfoSource::~FileZoneInfoSource()"},
    {"_ZNSt3__u6vectorINS_12basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEENS4_IS6_EEE9push_"
     "backERKS6_",
     "std::__u::vector<>::push_back()"},
    {"_ZZN4base6subtle6percpu14PerCpuSpinLock11TryLockImplElENKUlvE_clEv",
     "base::subtle::percpu::PerCpuSpinLock::TryLockImpl()::{lambda()#1}::operator()()"},
    {"_ZNK4core4CordcvNSt3__u12basic_stringIcNS1_11char_traitsIcEENS1_9allocatorIcEEEEEv",
     "core::Cord::operator std::__u::basic_string<>()"},
    // Clone suffixes are dropped.
    {"_ZN4core12_GLOBAL__N_16customE.0", "core::(anonymous namespace)::custom"},
    {"_Z3fooi.constprop.0.isra.1", "foo()"},
    {"_Z3fooi.cold", "foo()"},
    // A symbol version is kept as it is.
    {"_Z3fooi@@VERS_1.2", "foo()@@VERS_1.2"},
    // Any other trailing text fails.
    {"_Z3fooiX", "<fail>"},
    {"_Z3fooi.", "<fail>"},
    // Not mangled, or cut short.
    {"main", "<fail>"},
    {"_Z", "<fail>"},
    {"_Z3fo", "<fail>"},
    {"", "<fail>"},
    // Operators, special names, unnamed types, ABI tags and substitutions.
    {"_ZN3FooplERKS_", "Foo::operator+()"},
    {"_ZN3FoonwEm", "Foo::operator new()"},
    {"_ZN3FooixEi", "Foo::operator[]()"},
    {"_ZTV3Foo", "Foo"},
    {"_ZThn8_N3Foo3barEv", "Foo::bar()"},
    {"_ZN3FooUt_3getEv", "Foo::{unnamed type#1}::get()"},
    {"_ZN3FooUt3_3getEv", "Foo::{unnamed type#5}::get()"},
    {"_ZN3FooUlvE0_3getEv", "Foo::{lambda()#2}::get()"},
    {"_ZN3Foo3barB5cxx11Ev", "Foo::bar[abi:cxx11]()"},
    // Constructors and destructors repeat the class's own name, not an ABI tag or "std::".
    {"_ZN3FooB5cxx11C2Ev", "Foo[abi:cxx11]::Foo()"},
    {"_ZNSaIcED2Ev", "std::allocator<>::~allocator()"},
    {"_ZNSsC1Ev", "std::string::string()"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<>::push_back()"},
    {"_Z1fIiEvT_", "f<>()"},
    {"_Z1fIPFvvEEvv", "f<>()"},
    {"_ZN1AIJLi1ELi2EEE1fEv", "A<>::f()"},
    {"_ZN1AILb1EE1fEv", "A<>::f()"},
    {"_ZN1AIXadL_Z1gvEEE1fEv", "A<>::f()"},
    {"_ZZ1fvE1x", "f()::x"},
    {"_ZZ1fvEs", "f()"},
    {"_ZZ1fvE1x_0", "f()::x"},
    // Refused constructs.
    {"_ZN1AIJDF16_EE1fEv", "<fail>"},
    {"_ZTW1x", "<fail>"},
};

TEST_CASE("Demangle turns mangled names into the terse form and refuses the rest") {
  for (const Case& c : kCases) {
    const std::string mangled = c.mangled;
    CAPTURE(mangled);
    EXPECT_EQ(DemangleOrFail(mangled), std::string(c.demangled));
  }
}

TEST_CASE("Demangle fails rather than truncating when the buffer is too small") {
  for (const Case& c : kCases) {
    const std::string full = DemangleOrFail(c.mangled);
    if (full == "<fail>") continue;
    const std::string mangled = c.mangled;
    CAPTURE(mangled);
    // Exactly large enough, then every smaller size.
    EXPECT_EQ(DemangleOrFail(c.mangled, full.size() + 1), full);
    for (size_t size = 0; size <= full.size(); ++size) {
      CAPTURE(size);
      EXPECT_EQ(DemangleOrFail(c.mangled, size), "<fail>");
    }
  }
}

TEST_CASE("Demangle of every prefix of a valid name stays inside the buffer") {
  // Cut inputs exercise every failure path; the sizes every overflow path. Results that succeed
  // must equal the result with a large buffer.
  for (const Case& c : kCases) {
    const std::string mangled = c.mangled;
    for (size_t len = 0; len <= mangled.size(); ++len) {
      const std::string prefix = mangled.substr(0, len);
      const std::string full = DemangleOrFail(prefix);
      for (size_t size = 0; size < 40; ++size) {
        const std::string result = DemangleOrFail(prefix, size);
        if (result != "<fail>") {
          CAPTURE(prefix);
          CAPTURE(size);
          EXPECT_EQ(result, full);
        }
      }
    }
  }
}

TEST_CASE("Demangle bounds recursion depth and total work") {
  // Each pointer level is one level of recursion: shallow nesting passes, deep nesting fails.
  auto pointers = [](int depth) { return "_Z1fI" + std::string(depth, 'P') + "iEvv"; };
  EXPECT_EQ(DemangleOrFail(pointers(100)), "f<>()");
  EXPECT_EQ(DemangleOrFail(pointers(300)), "<fail>");

  // Parameters are flat, but each costs steps; a hostile number of them runs out of steps.
  auto parameters = [](int count) { return "_Z1f" + std::string(count, 'i'); };
  EXPECT_EQ(DemangleOrFail(parameters(1000)), "f()");
  EXPECT_EQ(DemangleOrFail(parameters(100000)), "<fail>");
}

TEST_CASE("Demangle reaches its limits at exactly the same input size whatever the shape") {
  // Every attempted alternative counts, also those that fail on their first character, so the
  // largest input that still fits the limits is fixed by the grammar's attempt order. Each row
  // repeats `unit` between `head` and `tail`: `fits` units pass, one more fails.
  struct Limit {
    const char* head;
    const char* unit;
    const char* tail;
    int fits;
  };
  const Limit kLimits[] = {
      {"_Z1f", "i", "", 7280},                              // flat parameters: steps
      {"_Z1f", "N1aIiEE", "", 502},                         // nested names with templates
      {"_Z1f", "N1a1bIPKcNS_1cIJiEEEEE", "", 196},          // packs, substitutions, qualifiers
      {"_Z1fI", "P", "N1aIiEEEvv", 240},                    // depth, ending in a nested name
  };
  for (const Limit& limit : kLimits) {
    auto make = [&](int units) {
      std::string name = limit.head;
      for (int i = 0; i < units; ++i) name += limit.unit;
      return name + limit.tail;
    };
    CAPTURE(limit.unit);
    EXPECT_NE(DemangleOrFail(make(limit.fits)), "<fail>");
    EXPECT_EQ(DemangleOrFail(make(limit.fits + 1)), "<fail>");
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
