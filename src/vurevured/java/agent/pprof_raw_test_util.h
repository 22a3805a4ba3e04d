// Tests' reading of a profile through the reference reader's raw text (go tool pprof -raw).
#ifndef VUREVURED_JAVA_AGENT_PPROF_RAW_TEST_UTIL_H_
#define VUREVURED_JAVA_AGENT_PPROF_RAW_TEST_UTIL_H_

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"

namespace vurevured_java_agent {
namespace pprof_raw {

// go tool pprof -raw of a profile.
inline std::string RawProfile(const std::string& bytes) {
  const std::string path = "/tmp/agent_heap_profile." + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string raw =
      testing::RunCommand("HOME=/tmp go tool pprof -raw -symbolize=none '" + path + "' 2>&1");
  unlink(path.c_str());
  return raw;
}

// The space go tool pprof -raw gives samples whose innermost frame is `method`: samples are lines
// "count space: location ids", locations lines "id: address function file:line ...".
inline int64_t SpaceOf(const std::string& raw, const std::string& method) {
  std::istringstream lines(raw);
  std::string line;
  std::map<std::string, std::string> locations;  // id: the rest of the line
  std::vector<std::pair<int64_t, std::string>> samples;  // space, innermost location id
  enum { kHead, kSamples, kLocations, kTail } section = kHead;
  while (std::getline(lines, line)) {
    if (line == "Samples:") { section = kSamples; continue; }
    if (line == "Locations") { section = kLocations; continue; }
    if (line == "Mappings") { section = kTail; continue; }
    std::istringstream fields(line);
    if (section == kSamples) {
      int64_t count = 0, space = 0;
      std::string first;
      if (fields >> count >> space && line.find(':') != std::string::npos) {
        std::istringstream ids(line.substr(line.find(':') + 1));
        ids >> first;
        samples.emplace_back(space, first);
      }
    } else if (section == kLocations) {
      std::string id;
      if (fields >> id && !id.empty() && id.back() == ':') {
        locations[id.substr(0, id.size() - 1)] = line;
      }
    }
  }
  int64_t space = 0;
  for (const auto& [value, id] : samples) {
    if (locations[id].find(" " + method + "(") != std::string::npos) space += value;
  }
  return space;
}

}  // namespace pprof_raw
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_PPROF_RAW_TEST_UTIL_H_
