#include "zuraradi/java/launcher/log_lines.h"

#include <cctype>
#include <sstream>

namespace zuraradi_java_launcher {

namespace {

// Written once before the first record of a process that has not started logging.
constexpr char kBeforeStartNotice[] = "WARNING: Logging before InitVornel() is written to STDERR";

// A record's prefix: severity letter, four digits of date, ..., "] ".
bool IsRecord(const std::string& line) {
  if (line.size() < 6 || std::string("IWEF").find(line[0]) == std::string::npos) return false;
  for (int i = 1; i <= 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return line.find("] ") != std::string::npos;
}

}  // namespace

std::string LogLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line == kBeforeStartNotice) continue;
    if (IsRecord(line)) line = std::string(1, line[0]) + " " + line.substr(line.find("] ") + 2);
    lines.push_back(line);
  }
  return JoinLines(lines);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace zuraradi_java_launcher
