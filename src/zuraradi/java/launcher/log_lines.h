// Test helper: what a child process wrote to standard error, with log records reduced to their
// severity letter and message ("W text\n"); other lines stay as they are, except the notice that
// records go to standard error before start-up, which is dropped.
#ifndef ZURARADI_JAVA_LAUNCHER_LOG_LINES_H_
#define ZURARADI_JAVA_LAUNCHER_LOG_LINES_H_

#include <string>
#include <vector>

namespace zuraradi_java_launcher {

std::string LogLines(const std::string& output);

// The lines, each ended by a line break.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_LOG_LINES_H_
