// FlagChecker: the launcher's vocabulary for sorting a command line: JVM options, early-exit
// options and launcher options, each as a set of exact texts plus a set of prefixes. Built once per
// sorting; the queries are const and may end the process quietly on a malformed command line.
#ifndef ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_
#define ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zuraradi_java_launcher {
namespace internal {

// Answers whether any stored key is a prefix of a text (the text itself included).
class PrefixTrie {
 public:
  PrefixTrie();
  ~PrefixTrie();
  PrefixTrie(const PrefixTrie&) = delete;
  PrefixTrie& operator=(const PrefixTrie&) = delete;

  void Insert(std::string_view key);
  bool HasPrefixOf(std::string_view text) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

class FlagChecker {
 public:
  FlagChecker();

  // "-jar"; the jar file must follow and must not begin with "-" (else quietly fatal).
  // `curr_arg` points into a null-terminated argument array.
  bool JarFlag(char** curr_arg) const;
  // "-cp", "-classpath", "--class-path" (a class path must follow) or "--class-path=...".
  bool ClasspathFlag(char** curr_arg) const;
  bool VmFlag(char** curr_arg) const;
  bool EarlyExitFlag(const char* arg) const;
  bool LauncherFlag(const char* arg) const;

 private:
  struct Vocabulary {
    std::unordered_set<std::string> exact;
    PrefixTrie prefixes;
    bool Matches(std::string_view text) const;
  };

  Vocabulary vm_;
  Vocabulary early_exit_;
  Vocabulary launcher_;
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_FLAG_CHECKER_H_
