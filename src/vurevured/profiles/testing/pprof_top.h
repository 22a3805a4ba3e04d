// Tests' view of a profile file through the reference reader: the rows of `go tool pprof -top`,
// heaviest self value first.
#ifndef VUREVURED_PROFILES_TESTING_PPROF_TOP_H_
#define VUREVURED_PROFILES_TESTING_PPROF_TOP_H_

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"

namespace vurevured {
namespace profiles_testing {

// One row: the function's self and cumulative values (in the unit pprof shows, which is left
// out) and its name.
struct PprofRow {
  double flat = 0;
  double cum = 0;
  std::string name;
};

// The rows `go tool pprof -top -symbolize=none EXTRA_FLAGS PATH` prints, in its order. The file
// may be gzip-compressed or not.
inline std::vector<PprofRow> PprofTop(const std::string& path,
                                      const std::string& extra_flags = "") {
  const std::string command = "HOME=/tmp go tool pprof -top -symbolize=none -nodecount=1000 " +
                              extra_flags + " '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  CAPTURE(out);
  REQUIRE_EQ(status, 0);
  // Rows follow the header line "flat  flat%  sum%  cum  cum%": five numbers, then the name.
  std::vector<PprofRow> rows;
  std::istringstream lines(out);
  bool in_rows = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string flat, flat_percent, sum_percent, cum, cum_percent, name;
    fields >> flat;
    if (!in_rows) {
      in_rows = flat == "flat";
      continue;
    }
    fields >> flat_percent >> sum_percent >> cum >> cum_percent;
    std::getline(fields >> std::ws, name);
    if (name.empty()) continue;
    rows.push_back({std::stod(flat), std::stod(cum), name});
  }
  REQUIRE(in_rows);
  return rows;
}

}  // namespace profiles_testing
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_TESTING_PPROF_TOP_H_
