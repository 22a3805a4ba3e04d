// util::SymbolMap with the JDK's JVM library loaded by dlopen:
//   - the time GetCached takes to build the process's map (packed, as by default), and the median
//     of further builds of the same map;
//   - the packed and the unpacked size of the symbol table, as the map reports them;
//   - lookups at random addresses in the executable file mappings (the same fixed list for both
//     sides), against glibc's dladdr. dladdr searches only the dynamic symbols of the image it
//     finds; the map holds every function symbol of .symtab as well.
// The goal: lookups at most as slow as dladdr's.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/proc_maps.h"
#include "bench/harness.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "util/symbolize/symbol_map.h"

namespace {

constexpr int kBuilds = 5;
constexpr size_t kLookups = 1 << 16;

// Keeps the text of the map's size report.
class SizeReport : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override {
    if (entry.text_message().find("compression finished") != std::string_view::npos) {
      text = std::string(entry.text_message());
    }
  }
  std::string text;
};

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::unique_ptr<util::SymbolMap> Build(int level) {
  auto map = std::make_unique<util::SymbolMap>(false, level);
  ProcMapsIterator mappings(0);
  util::SymbolMap::PopulateSymbols(true, &mappings, map.get());
  return map;
}

std::vector<uint64_t> RandomCodeAddresses() {
  struct Range {
    uint64_t start, end;
  };
  std::vector<Range> ranges;
  uint64_t total = 0;
  ProcMapsIterator mappings(0);
  uint64_t start, end, offset;
  char *flags, *name;
  while (mappings.Next(&start, &end, &flags, &offset, nullptr, &name)) {
    if (strncmp(flags, "r-x", 3) != 0 || name == nullptr || name[0] != '/') continue;
    ranges.push_back({start, end});
    total += end - start;
  }
  std::mt19937_64 random(42);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < kLookups; ++i) {
    uint64_t at = random() % total;
    for (const Range& r : ranges) {
      if (at < r.end - r.start) {
        out.push_back(r.start + at);
        break;
      }
      at -= r.end - r.start;
    }
  }
  return out;
}

}  // namespace

int main() {
  if (dlopen(VORNEL_BENCH_JVM_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::printf("cannot load %s: %s\n", VORNEL_BENCH_JVM_LIBRARY, dlerror());
    return 1;
  }
  SizeReport report;
  core::log_internal::ScopedLogSink sink(&report);
  core::log_internal::GetVLogManager().UpdateVModule("symbol_map=1");

  const auto first = std::chrono::steady_clock::now();
  util::SymbolMap* cached = util::SymbolMap::GetCached();
  const double first_ms = Milliseconds(std::chrono::steady_clock::now() - first);
  std::vector<double> builds;
  for (int i = 0; i < kBuilds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bench::DoNotOptimize(Build(core::GetFlag(FLAGS_symbol_map_compression_level)));
    builds.push_back(Milliseconds(std::chrono::steady_clock::now() - start));
  }
  std::printf("GetCached build (level %d, JVM library loaded): first call %.1f ms, "
              "median of %d more builds %.1f ms\n",
              core::GetFlag(FLAGS_symbol_map_compression_level), first_ms, kBuilds,
              bench::Median(builds));
  std::printf("sizes: %s\n", report.text.c_str());

  const std::vector<uint64_t> addresses = RandomCodeAddresses();
  const std::unique_ptr<util::SymbolMap> unpacked = Build(0);
  auto lookups = [&](const util::SymbolMap& map) {
    uint64_t sum = 0;
    for (uint64_t a : addresses) {
      const char* name = nullptr;
      uint64_t start = 0;
      if (map.GetSymbolInfoAtPosition(a, &name, &start, nullptr)) sum += start + name[0];
    }
    return sum;
  };
  auto dladdrs = [&] {
    uint64_t sum = 0;
    for (uint64_t a : addresses) {
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(a), &info) != 0 && info.dli_sname != nullptr) {
        sum += reinterpret_cast<uintptr_t>(info.dli_saddr) + info.dli_sname[0];
      }
    }
    return sum;
  };
  int named_ours = 0, named_dladdr = 0;
  for (uint64_t a : addresses) {
    named_ours += cached->GetSymbolInfoAtPosition(a, nullptr, nullptr, nullptr);
    Dl_info info;
    named_dladdr += dladdr(reinterpret_cast<void*>(a), &info) != 0 && info.dli_sname != nullptr;
  }
  std::printf("%zu random code addresses: named by the map %d, by dladdr %d "
              "(dladdr: dynamic symbols only)\n",
              addresses.size(), named_ours, named_dladdr);
  bench::Compare("lookup, packed map (level 3)", "dladdr (dynsym only)", addresses.size(),
                 [&] { return lookups(*cached); }, dladdrs);
  bench::Compare("lookup, unpacked map (level 0)", "dladdr (dynsym only)", addresses.size(),
                 [&] { return lookups(*unpacked); }, dladdrs);
  return 0;
}
