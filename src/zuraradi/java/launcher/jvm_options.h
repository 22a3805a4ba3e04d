// JvmOptions: the ordered list of option texts handed to the JVM at creation, laid out as the JNI
// option records the invocation interface reads in place (so the list must outlive JVM creation).
// Each text is a private copy made with strdup and released with free. Options the launcher adds
// of its own accord (rather than from the command line) carry a mark, kept beside the entry and
// moving with it, so that those a JVM does not know can be dropped without ever touching the
// user's. Built and edited on the main thread; read
// by the VM thread while the main thread waits; carries no lock.
//
// Also the size-value parsers the launcher reads JVM size options (-Xss, -Xmx) with.
#ifndef ZURARADI_JAVA_LAUNCHER_JVM_OPTIONS_H_
#define ZURARADI_JAVA_LAUNCHER_JVM_OPTIONS_H_

#include <jni.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zuraradi_java_launcher {

class JvmOptions {
 public:
  JvmOptions();
  ~JvmOptions();

  JvmOptions(const JvmOptions&) = delete;
  JvmOptions& operator=(const JvmOptions&) = delete;

  // Inserts a copy of `option` at `index` (-1 appends); valid indexes are -1 and 0 to size().
  void AddOption(const char* option, int32_t index);

  // The same, marked as added by the launcher rather than given by the user.
  void AddLauncherOption(const char* option, int32_t index);
  // Whether the option at `index` was added by the launcher; false for an index out of range.
  bool IsLauncherOption(int32_t index) const;

  // Inserts the launcher's default options for a JDK major version in front of the list.
  void AddDefaultJvmOptions(int32_t jdk_major_version);

  // Removes (and frees) every option for which `matches` answers true; true when any was removed.
  bool RemoveMatches(const std::function<bool(char*)>& matches);
  // The same, for the options the launcher added only; the user's are never removed.
  bool RemoveLauncherOptionMatches(const std::function<bool(char*)>& matches);

  // The option at `index`, or null when the index is out of range.
  const char* GetOption(int32_t index) const;

  // Runs `edit` once per option, in order, with the address of the option's text; an edit that
  // replaces a text frees the old one and stores a strdup copy.
  void PostProcess(const std::function<void(char**)>& edit);

  // Points `args` at the option array; its version and ignore flag stay the caller's.
  void Construct(JavaVMInitArgs* args);

  // The highest index whose text begins with `prefix`, or -1.
  int32_t FindLastPrefixMatch(const char* prefix) const;

  // Logs the list at INFO when verbose logging at `level` is on for this file.
  void VerboseLog(int level) const;

  int32_t size() const { return next_index_; }
  int32_t capacity() const { return capacity_; }

 private:
  static constexpr int32_t kInitialCapacity = 32;

  void Insert(const char* option, int32_t index, bool added_by_launcher);
  // Removes (and frees) every option for which `matches` answers true, given its text and mark.
  bool RemoveIf(const std::function<bool(char* option, bool added_by_launcher)>& matches);

  int32_t capacity_;
  int32_t next_index_;
  JavaVMOption* options_;
  // One entry per option, at the option's index: true for those added by AddLauncherOption.
  std::vector<bool> launcher_marks_;
};

namespace internal {

// The multiplier of a size suffix: K/k, M/m, G/g, T/t, or NUL for 1. Any other suffix logs an
// ERROR and answers false.
bool SuffixMultiplier(char suffix, uint64_t* multiplier);

// Parses a JVM size value such as "512k", "2g", "1024" or "0x400" as the JVM reads it: decimal, or
// hexadecimal after "0x", and at most one suffix. False for other text, which the JVM refuses, and
// for values that do not fit in 64 bits. `str` must not be empty.
bool JvmFlagAtoi(std::string_view str, uint64_t* value);

// The flag an -XX: option sets: "-XX:+Name", "-XX:-Name" and "-XX:Name=value" all name Name. Empty
// for text that does not begin with "-XX:".
std::string_view XxFlagName(std::string_view option);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_JVM_OPTIONS_H_
