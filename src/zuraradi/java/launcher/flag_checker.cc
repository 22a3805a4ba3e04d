#include "zuraradi/java/launcher/flag_checker.h"

#include <cstring>
#include <map>

#include "core/log/check.h"
#include "core/log/log.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

constexpr const char* kVmExact[] = {
    "-da", "-disableassertions", "-disablesystemassertions", "-dsa", "-ea", "-enableassertions",
    "-enablesystemassertions", "-esa", "-verbose", "-verbose:class", "-verbose:gc", "-verbose:jni",
    "-verbose:module", "-Xbatch", "-Xcheck:jni", "-Xcomp", "-Xincgc", "-Xint", "-Xlog", "-Xmixed",
    "-Xnoagent", "-Xnoclassgc", "-Xprof", "-Xrs"};
constexpr const char* kVmPrefixes[] = {
    "--add-exports=", "--add-modules=", "--add-opens=", "--add-reads=", "--illegal-access=",
    "--limit-modules=", "--module-path=", "--patch-module=", "--upgrade-module-path=",
    "-agentlib:", "-agentpath:", "-D", "-da:", "-disableassertions:", "-ea:",
    "-enableassertions:", "-javaagent:", "-Xbootclasspath/a:", "-Xbootclasspath/p:",
    "-Xbootclasspath:", "-Xdebug", "-Xlog:", "-Xloggc:", "-Xmn", "-Xms", "-Xmx", "-Xrunhprof",
    "-Xrunjdwp", "-Xshare:", "-Xss", "-Xverify:", "-XX:", "--enable-preview"};
constexpr const char* kEarlyExitExact[] = {
    "--dry-run", "--help", "--help-extra", "--list-modules", "--version", "-?", "-h", "-help",
    "-J--help", "-J--version", "-version", "-X", "-Xinternalversion", "--validate-modules",
    "--show-module-resolution", "--show-version", "-showversion", "-XshowSettings"};
constexpr const char* kEarlyExitPrefixes[] = {"--describe-module=", "-XshowSettings:"};
constexpr const char* kLauncherExact[] = {
    "--disable-@files", "-client", "-d32", "-d64", "-jre-restrict-search",
    "-no-jre-restrict-search", "-noverify", "-server", "-verify", "-verifyremote", "-Xfuture",
    "-Xdiag", "-Xno-exec-jar", "--startup_profiling"};
constexpr const char* kLauncherPrefixes[] = {"-splash:", "-version:",
                                             "--startup_profiling_duration=",
                                             "--startup_profiling_rate="};

// The argument after `curr_arg`, which must exist and must not begin with "-".
bool HasValueAfter(char** curr_arg) {
  const char* next = curr_arg[1];
  return next != nullptr && next[0] != '-';
}

}  // namespace

struct PrefixTrie::Node {
  bool is_key = false;
  std::map<unsigned char, std::unique_ptr<Node>> children;
};

PrefixTrie::PrefixTrie() : root_(std::make_unique<Node>()) {}
PrefixTrie::~PrefixTrie() = default;

void PrefixTrie::Insert(std::string_view key) {
  Node* node = root_.get();
  for (char c : key) {
    std::unique_ptr<Node>& child = node->children[static_cast<unsigned char>(c)];
    if (child == nullptr) child = std::make_unique<Node>();
    node = child.get();
  }
  node->is_key = true;
}

bool PrefixTrie::HasPrefixOf(std::string_view text) const {
  const Node* node = root_.get();
  if (node->is_key) return true;
  for (char c : text) {
    auto it = node->children.find(static_cast<unsigned char>(c));
    if (it == node->children.end()) return false;
    node = it->second.get();
    if (node->is_key) return true;
  }
  return false;
}

bool FlagChecker::Vocabulary::Matches(std::string_view text) const {
  return exact.count(std::string(text)) > 0 || prefixes.HasPrefixOf(text);
}

FlagChecker::FlagChecker() {
  for (const char* o : kVmExact) vm_.exact.insert(o);
  for (const char* o : kVmPrefixes) vm_.prefixes.Insert(o);
  for (const char* o : kEarlyExitExact) early_exit_.exact.insert(o);
  for (const char* o : kEarlyExitPrefixes) early_exit_.prefixes.Insert(o);
  for (const char* o : kLauncherExact) launcher_.exact.insert(o);
  for (const char* o : kLauncherPrefixes) launcher_.prefixes.Insert(o);
}

bool FlagChecker::JarFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(*curr_arg != nullptr);
  if (strcmp(*curr_arg, "-jar") != 0) return false;
  if (!HasValueAfter(curr_arg)) LOG(QFATAL) << "Error: -jar flag was specified without jarfile.";
  return true;
}

bool FlagChecker::ClasspathFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(*curr_arg != nullptr);
  const char* arg = *curr_arg;
  if (strcmp(arg, "-cp") == 0 || strcmp(arg, "-classpath") == 0 ||
      strcmp(arg, "--class-path") == 0) {
    if (!HasValueAfter(curr_arg)) {
      LOG(QFATAL) << "Error: -classpath flag specified without classpath string.";
    }
    return true;
  }
  return strncmp(arg, "--class-path=", 13) == 0;
}

bool FlagChecker::VmFlag(char** curr_arg) const {
  CHECK(curr_arg != nullptr);
  CHECK(curr_arg[0] != nullptr);
  return vm_.Matches(*curr_arg);
}

bool FlagChecker::EarlyExitFlag(const char* arg) const {
  CHECK(arg != nullptr);
  return early_exit_.Matches(arg);
}

bool FlagChecker::LauncherFlag(const char* arg) const {
  CHECK(arg != nullptr);
  return launcher_.Matches(arg);
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
