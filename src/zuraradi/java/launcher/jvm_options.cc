/*
 * Keeps the JVM's options in a C array that the JNI can read directly, with a parallel vector
 * marking those the launcher added. Insert and RemoveIf are where entries come and go, and they
 * change both in step; the other adding and removing methods are thin wrappers around them.
 * Launcher code fills and edits the list, then hands it over with Construct. The helpers at the
 * end parse flag names and sizes out of option texts.
 */
#include "zuraradi/java/launcher/jvm_options.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/match.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"

namespace zuraradi_java_launcher {
namespace {

using internal::kClasspathOption;
// sizeof counts the terminating NUL, hence the minus one.
constexpr size_t kClasspathOptionChars = sizeof(kClasspathOption) - 1;
// Class paths at least this long are not written on one log line.
constexpr size_t kLongClasspathChars = 14800;

}  // namespace

JvmOptions::JvmOptions()
    : capacity_(kInitialCapacity),
      next_index_(0),
      options_(static_cast<JavaVMOption*>(calloc(kInitialCapacity, sizeof(JavaVMOption)))) {
  CHECK(options_ != nullptr);
}

JvmOptions::~JvmOptions() {
  for (int32_t i = 0; i < next_index_; ++i) free(options_[i].optionString);
  free(options_);
}

void JvmOptions::AddOption(const char* option, int32_t index) {
  Insert(option, index, /*added_by_launcher=*/false);
}

void JvmOptions::AddLauncherOption(const char* option, int32_t index) {
  Insert(option, index, /*added_by_launcher=*/true);
}

bool JvmOptions::IsLauncherOption(int32_t index) const {
  return index >= 0 && index < next_index_ && launcher_marks_[static_cast<size_t>(index)];
}

void JvmOptions::Insert(const char* option, int32_t index, bool added_by_launcher) {
  CHECK(index >= -1 && index <= next_index_) << "index >= -1 && index <= next_index_";
  // Grows before shifting, so the move below has a free slot at the end: a full list of 32 gets
  // room for 64. Only the records are copied; the texts stay where they are, so pointers from
  // GetOption survive growth.
  if (next_index_ == capacity_) {
    auto* grown = static_cast<JavaVMOption*>(calloc(2 * capacity_, sizeof(JavaVMOption)));
    CHECK(grown != nullptr);
    memcpy(grown, options_, sizeof(JavaVMOption) * next_index_);
    free(options_);
    options_ = grown;
    capacity_ *= 2;
  }
  if (index == -1) index = next_index_;
  // The ranges overlap, so memcpy would not do. With 5 options and index 2, entries 2 to 4 move to
  // 3 to 5; when appending, nothing moves.
  memmove(&options_[index + 1], &options_[index], sizeof(JavaVMOption) * (next_index_ - index));
  options_[index].optionString = strdup(option);
  CHECK(options_[index].optionString != nullptr);
  options_[index].extraInfo = nullptr;
  // The mark goes in at the same index, which keeps the vector as long as the option list.
  launcher_marks_.insert(launcher_marks_.begin() + index, added_by_launcher);
  ++next_index_;
}

// Each option goes in at index 0, so the defaults end up in reverse of the order written here,
// ahead of everything already in the list. A user's option added earlier therefore comes later,
// and the JVM lets the later of two settings win.
void JvmOptions::AddDefaultJvmOptions(int32_t jdk_major_version) {
  AddLauncherOption("-XX:+UnlockDiagnosticVMOptions", 0);
  AddLauncherOption("-XX:-TieredCompilation", 0);
  AddLauncherOption("-XX:+AlwaysActAsServerClassMachine", 0);
  AddLauncherOption("-Djavax.net.ssl.trustStoreType=JKS", 0);
  AddLauncherOption("-Djava.lang.Integer.IntegerCache.high=3000", 0);
  // The key classes a JCEKS key store may hold; "!*" refuses every other class, as the JDK's own
  // value does. Without it another class is left undecided, which lets a key store's entry
  // deserialize any class on the class path.
  AddLauncherOption(
      "-Djceks.key.serialFilter=java.base/java.lang.Enum;java.base/java.security.KeyRep;"
      "java.base/java.security.KeyRep$Type;java.base/javax.crypto.spec.SecretKeySpec;!*",
      0);
  AddLauncherOption("-Djava.locale.useOldISOCodes=true", 0);
  // From JDK 24 on no security manager can be installed, and the JVM refuses to start when a
  // property allows one.
  if (jdk_major_version >= 17 && jdk_major_version <= 23) {
    AddLauncherOption("-Djava.security.manager=allow", 0);
  }
  // JDK 18 made UTF-8 the default charset; COMPAT brings back the choice by locale.
  if (jdk_major_version >= 18) AddLauncherOption("-Dfile.encoding=COMPAT", 0);
  if (jdk_major_version >= 11 && jdk_major_version <= 15) {
    AddLauncherOption("--illegal-access=deny", 0);
  }
  AddLauncherOption("-Djava.time.Clock.microsecondPrecision=true", 0);
}

bool JvmOptions::RemoveMatches(const std::function<bool(char*)>& matches) {
  return RemoveIf([&matches](char* option, bool) { return matches(option); });
}

bool JvmOptions::RemoveLauncherOptionMatches(const std::function<bool(char*)>& matches) {
  return RemoveIf([&matches](char* option, bool added_by_launcher) {
    // The mark is tested first, so `matches` is not even called for a user's option.
    return added_by_launcher && matches(option);
  });
}

// Compacts the list in place in one pass. With A, B, C and B matching, B is freed, C moves from
// slot 1+1 to slot 1, and the size becomes 2. The order of the kept options does not change.
bool JvmOptions::RemoveIf(const std::function<bool(char*, bool)>& matches) {
  int32_t write = 0;
  for (int32_t read = 0; read < next_index_; ++read) {
    const bool mark = launcher_marks_[static_cast<size_t>(read)];
    if (matches(options_[read].optionString, mark)) {
      free(options_[read].optionString);
      continue;
    }
    if (write != read) {
      options_[write] = options_[read];
      launcher_marks_[static_cast<size_t>(write)] = mark;
    }
    ++write;
  }
  bool removed = write != next_index_;
  // Slots past the new end still hold old pointers; nothing reads or frees them, because each loop
  // stops at next_index_.
  next_index_ = write;
  launcher_marks_.resize(static_cast<size_t>(next_index_));
  return removed;
}

const char* JvmOptions::GetOption(int32_t index) const {
  if (index < 0 || index >= next_index_) return nullptr;
  return options_[index].optionString;
}

void JvmOptions::PostProcess(const std::function<void(char**)>& edit) {
  // A replaced text keeps its entry's mark.
  for (int32_t i = 0; i < next_index_; ++i) edit(&options_[i].optionString);
}

// Hands out the array itself, not a copy. Call it after the last change: a later insertion may
// free the array, and a later removal leaves nOptions too high.
void JvmOptions::Construct(JavaVMInitArgs* args) {
  args->nOptions = next_index_;
  args->options = options_;
}

// Searches from the back, because the last of several equal options is the one the JVM applies. A
// null text, which an edit in PostProcess can leave, matches nothing.
int32_t JvmOptions::FindLastPrefixMatch(const char* prefix) const {
  size_t length = strlen(prefix);
  for (int32_t i = next_index_ - 1; i >= 0; --i) {
    const char* text = options_[i].optionString;
    if (text != nullptr && strncmp(text, prefix, length) == 0) return i;
  }
  return -1;
}

void JvmOptions::VerboseLog(int level) const {
  if (!VLOG_IS_ON(level) || next_index_ == 0) return;
  for (int32_t i = 0; i < next_index_; ++i) {
    const char* text = options_[i].optionString;
    if (text == nullptr) {
      LOG(INFO) << "VM[" << i << "]:";
      continue;
    }
    std::string_view option(text);
    // Only a class path of at least 14800 characters is treated specially: shortened at this
    // level, split into its entries one level higher.
    if (option.size() < kLongClasspathChars || option.rfind(kClasspathOption, 0) != 0) {
      LOG(INFO) << "VM[" << i << "]:" << option;
      continue;
    }
    if (!VLOG_IS_ON(level + 1)) {
      LOG(INFO) << "VM[" << i << "]:" << kClasspathOption << "<tl;dr>";
      continue;
    }
    LOG(INFO) << "VM[" << i << "]:" << kClasspathOption;
    std::string_view classpath = option.substr(kClasspathOptionChars);
    size_t start = 0;
    // "a.jar:b.jar" logs "CP[0] a.jar:" and "CP[1] b.jar". A colon at the very end yields one
    // more, empty entry.
    for (int j = 0;; ++j) {
      size_t end = classpath.find(':', start);
      bool last = end == std::string_view::npos;
      LOG(INFO) << "  CP[" << j << "] " << classpath.substr(start, last ? end : end - start)
                << (last ? "" : ":");
      if (last) break;
      start = end + 1;
    }
  }
}

namespace internal {

// The result is a view into `option`, so it must not outlive that text. Without a "=", find
// returns npos and the whole rest is the name.
std::string_view XxFlagName(std::string_view option) {
  if (!core::StartsWith(option, kXxPrefix)) return {};
  option.remove_prefix(sizeof(kXxPrefix) - 1);
  if (!option.empty() && (option.front() == '+' || option.front() == '-')) option.remove_prefix(1);
  return option.substr(0, option.find('='));
}

bool SuffixMultiplier(char suffix, uint64_t* multiplier) {
  switch (suffix) {
    case 'K':
    case 'k':
      *multiplier = uint64_t{1} << 10;
      return true;
    case 'M':
    case 'm':
      *multiplier = uint64_t{1} << 20;
      return true;
    case 'G':
    case 'g':
      *multiplier = uint64_t{1} << 30;
      return true;
    case 'T':
    case 't':
      *multiplier = uint64_t{1} << 40;
      return true;
    case '\0':
      *multiplier = 1;
      return true;
    default:
      LOG(ERROR) << "Invalid multiplier suffix '" << suffix << "'";
      return false;
  }
}

bool JvmFlagAtoi(std::string_view str, uint64_t* value) {
  CHECK(!str.empty()) << "!str.empty()";
  // Read as the JVM reads a size: a digit first (no sign, no blank), hexadecimal after "0x", then
  // at most one character, the suffix.
  if (str.front() < '0' || str.front() > '9') return false;
  // A bare "0x" is too short to count as hexadecimal; it reads as 0 with the suffix "x", which is
  // refused.
  const bool hex = str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X');
  const uint64_t base = hex ? 16 : 10;
  size_t at = hex ? 2 : 0;
  uint64_t number = 0;
  const size_t first_digit = at;
  for (; at < str.size(); ++at) {
    const char c = str[at];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Tests before multiplying, since unsigned overflow would wrap silently. For
    // 18446744073709551615 the last digit, 5, just passes; a 6 there lowers the limit by one and
    // is refused.
    if (number > (UINT64_MAX - digit) / base) return false;
    number = number * base + digit;
  }
  // Refuses "0xg", which has no digit after the prefix, and "12kb", which has two characters left
  // over.
  if (at == first_digit || str.size() - at > 1) return false;
  uint64_t multiplier = 0;
  // At the end of the text NUL stands for "no suffix", which avoids reading past the view.
  if (!SuffixMultiplier(at == str.size() ? '\0' : str[at], &multiplier)) return false;
  // A value past 64 bits would wrap into a small, wrong size.
  if (number > UINT64_MAX / multiplier) return false;
  *value = number * multiplier;
  // "512k" gives 512 * 1024 = 524288, while "16777216t" would be 2^64 and is refused. `value` is
  // written only on success.
  return true;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
