// Batch resolution of code addresses to function, file and line through the image snapshot and the
// batch address cache, against addr2line -f -C -e and llvm-symbolizer-14 given the same addresses
// in one run each. The addresses are spread over the function symbols of this program's own
// executable (it links the monitoring agent, so it is one of the largest binaries of the build,
// with line tables); the share of answers that agree with each peer is printed with the times.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/symbolize/elf_reader.h"
#include "vurevured/java/agent/address_query_cache.h"
#include "vurevured/java/agent/elf_memory_map.h"
#include "vurevured/java/agent/symbol_resolution.h"

namespace {

using vurevured_java_agent::AddressQueryCache;
using vurevured_java_agent::ElfMemoryMap;
using vurevured_java_agent::LoadedElf;
using vurevured_java_agent::SymbolAtAddress;
using vurevured_java_agent::SymbolResolutionContext;

struct Answer {
  std::string function;
  int line = 0;
};

class Functions : public util::ElfReader::SymbolSink {
 public:
  Functions() {
    filter_ = [](const char*, uint64_t value, uint64_t size, int, int type, int) {
      return type == 2 && value != 0 && size != 0;
    };
  }
  void AddSymbol(const char*, uint64_t value, uint64_t size, int, int, int) override {
    starts.push_back(value + size / 2);
  }
  std::vector<uint64_t> starts;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `command` over the address file and reads its answers: two lines per address for
// addr2line, and a blank line after each for llvm-symbolizer.
std::vector<Answer> RunPeer(const std::string& command, size_t count, bool blank_lines,
                            double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
  pclose(out);
  *seconds = Seconds(start);
  std::istringstream in(text);
  std::vector<Answer> answers;
  std::string function, location, blank;
  while (answers.size() < count && std::getline(in, function) && std::getline(in, location)) {
    if (blank_lines) std::getline(in, blank);
    Answer a;
    a.function = function;
    // file:line or file:line:column
    size_t colon = location.find(':');
    if (colon != std::string::npos) a.line = atoi(location.c_str() + colon + 1);
    answers.push_back(a);
  }
  return answers;
}

// The share of equal answers; the first few differences are printed.
double Agreement(const char* peer_name, const std::vector<Answer>& ours,
                 const std::vector<Answer>& peer) {
  size_t same = 0;
  int shown = 0;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    const bool equal = ours[i].function == peer[i].function && ours[i].line == peer[i].line;
    same += equal;
    if (!equal && ours.size() == 1000 && ours[i].function.find("@plt") == std::string::npos &&
        shown++ < 3) {
      printf("  differs from %s: ours %s:%d, peer %s:%d\n", peer_name, ours[i].function.c_str(),
             ours[i].line, peer[i].function.c_str(), peer[i].line);
    }
  }
  return ours.empty() ? 0 : 100.0 * static_cast<double>(same) / static_cast<double>(ours.size());
}

}  // namespace

int main() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (length <= 0) return 1;
  exe[length] = '\0';
  ElfMemoryMap probe;
  const LoadedElf* self = nullptr;
  for (const auto& elf : probe.loaded_elfs) {
    if (elf->name == "/proc/self/exe") self = elf.get();
  }
  if (self == nullptr) return 1;
  Functions functions;
  util::ElfReader(exe, 0, false).VisitSymbols(&functions);
  std::sort(functions.starts.begin(), functions.starts.end());
  printf("symbolize_batch: %zu functions in %s\n", functions.starts.size(), exe);
  const std::string list = "/tmp/symbolize_batch_addresses." + std::to_string(getpid());
  for (size_t count : {size_t{1000}, size_t{10000}, size_t{100000}}) {
    std::vector<uint64_t> relative(count);
    for (size_t i = 0; i < count; ++i) {
      // Spread evenly over the functions, several addresses per function when there are more
      // addresses than functions.
      const size_t f = i * functions.starts.size() / count;
      relative[i] = functions.starts[f] + (i % 4);
    }
    {
      std::ofstream file(list);
      for (uint64_t a : relative) file << "0x" << std::hex << a << "\n";
    }
    const auto start = std::chrono::steady_clock::now();
    ElfMemoryMap map;
    AddressQueryCache cache;
    for (uint64_t a : relative) {
      cache.PrefetchFrame(reinterpret_cast<const void*>(self->load_bias + a), &map);
    }
    cache.BuildPcResultCache();
    std::vector<Answer> ours(count);
    for (size_t i = 0; i < count; ++i) {
      SymbolAtAddress symbol;
      symbol.address = reinterpret_cast<const void*>(self->load_bias + relative[i]);
      SymbolResolutionContext{&map, &cache}.FillSymbolInfo(&symbol);
      ours[i].function = symbol.function_name;
      ours[i].line = symbol.line < 0 ? 0 : symbol.line;
    }
    const double our_seconds = Seconds(start);
    double addr2line_seconds = 0, symbolizer_seconds = 0;
    const auto addr2line = RunPeer(std::string("addr2line -f -C -e '") + exe + "' < " + list,
                                   count, false, &addr2line_seconds);
    const auto symbolizer = RunPeer(std::string("llvm-symbolizer-14 --obj='") + exe +
                                        "' --demangle --no-inlines < " + list,
                                    count, true, &symbolizer_seconds);
    const double addr2line_agree = Agreement("addr2line", ours, addr2line);
    const double symbolizer_agree = Agreement("llvm-symbolizer-14", ours, symbolizer);
    printf("%zu addresses: ours %.0f/s (%.3f s), addr2line %.0f/s (%.3f s, %.1f%% agree, ratio "
           "%.3f), llvm-symbolizer-14 %.0f/s (%.3f s, %.1f%% agree, ratio %.3f)\n",
           count, count / our_seconds, our_seconds, count / addr2line_seconds, addr2line_seconds,
           addr2line_agree, our_seconds / addr2line_seconds, count / symbolizer_seconds,
           symbolizer_seconds, symbolizer_agree, our_seconds / symbolizer_seconds);
    fflush(stdout);
  }
  remove(list.c_str());
  return 0;
}
