// Tests' view of a profile file through the reference reader: the samples of
// `go tool pprof -raw -symbolize=none`, each with its values and its frames, innermost first.
#ifndef VUREVURED_PROFILES_TESTING_PPROF_RAW_H_
#define VUREVURED_PROFILES_TESTING_PPROF_RAW_H_

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"
#include "testing/child_process.h"

namespace vurevured {
namespace profiles_testing {

struct PprofRawSample {
  std::vector<int64_t> values;
  // Each location's text after its address and mapping ("pkg.Class.method(args) File.java:12
  // s=10"), innermost first.
  std::vector<std::string> frames;
};

struct PprofRaw {
  std::string text;  // the reader's whole output
  std::vector<PprofRawSample> samples;
};

// Reads the profile at `path` (compressed or not); a reader failure fails the test.
inline PprofRaw ReadPprofRaw(const std::string& path) {
  PprofRaw raw;
  raw.text = testing::RunCommand("HOME=/tmp go tool pprof -raw -symbolize=none '" + path +
                                 "' 2>&1 && echo pprof-ok");
  CAPTURE(raw.text);
  REQUIRE(raw.text.find("pprof-ok") != std::string::npos);
  // Sample lines are "v1 v2 ...: id id ...", location lines "id: address M=n text".
  std::vector<std::pair<std::vector<int64_t>, std::vector<std::string>>> samples;
  std::map<std::string, std::string> locations;
  enum { kHead, kSamples, kLocations, kTail } section = kHead;
  std::istringstream lines(raw.text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "Samples:") { section = kSamples; continue; }
    if (line == "Locations") { section = kLocations; continue; }
    if (line == "Mappings") { section = kTail; continue; }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (section == kSamples) {
      std::istringstream values(line.substr(0, colon));
      std::vector<int64_t> numbers;
      for (int64_t v; values >> v;) numbers.push_back(v);
      if (numbers.empty() || !values.eof()) continue;  // the header line
      std::istringstream ids(line.substr(colon + 1));
      std::vector<std::string> id_list;
      for (std::string id; ids >> id;) id_list.push_back(id);
      samples.emplace_back(numbers, id_list);
    } else if (section == kLocations) {
      std::istringstream fields(line);
      std::string id, address, mapping;
      if (!(fields >> id >> address >> mapping) || id.back() != ':') continue;
      std::string rest;
      std::getline(fields >> std::ws, rest);
      locations[id.substr(0, id.size() - 1)] = rest;
    }
  }
  for (auto& [values, ids] : samples) {
    PprofRawSample sample{values, {}};
    for (const std::string& id : ids) sample.frames.push_back(locations[id]);
    raw.samples.push_back(sample);
  }
  return raw;
}

}  // namespace profiles_testing
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_TESTING_PPROF_RAW_H_
