// What the benchmarks that time whole programs with hyperfine share: quoting a word for the shell
// that runs each command, and reading the medians back from hyperfine's JSON export.
#ifndef BENCH_HYPERFINE_H_
#define BENCH_HYPERFINE_H_

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// `text` as one single-quoted shell word.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The medians, in seconds, of hyperfine's JSON export, in command order.
inline std::vector<double> HyperfineMedians(const std::string& json_path) {
  std::ifstream in(json_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  std::vector<double> medians;
  for (size_t at = json.find("\"median\":"); at != std::string::npos;
       at = json.find("\"median\":", at + 1)) {
    medians.push_back(std::strtod(json.c_str() + at + 9, nullptr));
  }
  return medians;
}

}  // namespace bench

#endif  // BENCH_HYPERFINE_H_
