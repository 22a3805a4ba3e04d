// Fuzz target: the JVM option list and the option texts the launcher reads: size values, -XX:
// flag names, the obsolete-flag filter and the sizes shown by the settings display.
//
// Input: one byte that picks the part, then that part's bytes.
// - Texts (0): one byte that is the JDK major version, one byte of choices (bit 0: the text is a
//   listed obsolete flag's name in one of a few forms, named by the next two bytes, followed by
//   the rest; else the rest alone). JvmFlagAtoi must agree with a reference (digits, hexadecimal
//   after "0x", as the JVM reads a size, then at most one suffix of K, M, G, T in either case or a
//   NUL; false past 64 bits), XxFlagName with the header's rule, MatchObsoleteFlags with the
//   obsolete-flag patterns matched whole by the regular-expression library alone.
// - List (1): operations on a JvmOptions and on a vector model of it: insertions of user and
//   launcher options at every valid index, removals of either kind by prefix, replacement of texts
//   in place; after each, the texts, the marks, the prefix searches and the JNI view must be the
//   model's.
// - Sizes (2): a list of size options (-Xms, -Xmx, -Xss, -XX:ThreadStackSize=, with values of the
//   vocabulary or literal); when the reference finds every size it reads well-formed, the initial
//   heap, maximum heap and thread stack must be the reference's. Lists with a malformed size end
//   the process by design (launcher_main_test.cc pins that) and are not run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "rex/rex.h"
#include "zuraradi/java/launcher/arguments.h"
#include "zuraradi/java/launcher/jvm_options.h"
#include "zuraradi/java/launcher/obsolete_flags.h"

CORE_DECLARE_FLAG(int, minloglevel);

namespace {

namespace launcher = zuraradi_java_launcher::internal;
using zuraradi_java_launcher::JvmOptions;

constexpr int kLogSeverityFatal = 3;
constexpr int32_t kLastJdkWithoutSecondPattern = 16;
constexpr size_t kJvmOptionsFuzzMaxTextBytes = 256;
constexpr size_t kJvmOptionsFuzzMaxOperations = 96;
constexpr size_t kJvmOptionsFuzzMaxLiteralBytes = 24;

// ---- texts ----

// The whole text as an unsigned number the way the JVM reads one: digits only, hexadecimal after
// "0x" or "0X".
bool ReferenceNumber(std::string_view text, uint64_t* value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  unsigned __int128 number = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    number = number * base + digit;
    if (number > UINT64_MAX) return false;
  }
  *value = static_cast<uint64_t>(number);
  return true;
}

bool ReferenceSize(std::string_view text, uint64_t* value) {
  if (text.front() < '0' || text.front() > '9') return false;
  const char last = text.back();
  int shift = 0;
  switch (last) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    case '\0': shift = 0; break;  // SuffixMultiplier's "no suffix"
    default: return ReferenceNumber(text, value);
  }
  uint64_t number = 0;
  if (!ReferenceNumber(text.substr(0, text.size() - 1), &number)) return false;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(number) << shift;
  if (bytes > UINT64_MAX) return false;
  *value = static_cast<uint64_t>(bytes);
  return true;
}

std::string_view ReferenceXxName(std::string_view option) {
  if (option.substr(0, 4) != "-XX:") return {};
  option.remove_prefix(4);
  if (!option.empty() && (option[0] == '+' || option[0] == '-')) option.remove_prefix(1);
  const size_t equals = option.find('=');
  return equals == std::string_view::npos ? option : option.substr(0, equals);
}

// The names of an obsolete-flag pattern, split here from its text.
std::vector<std::string> PatternNames(std::string_view pattern) {
  const size_t open = pattern.find('(') + 1;
  std::string_view list = pattern.substr(open, pattern.find(')', open) - open);
  std::vector<std::string> names;
  for (;;) {
    const size_t bar = list.find('|');
    names.emplace_back(list.substr(0, bar));
    if (bar == std::string_view::npos) return names;
    list.remove_prefix(bar + 1);
  }
}

void FuzzTexts(const uint8_t* data, size_t size) {
  if (size < 2) return;
  static const Rex* const every = new Rex(launcher::kObsoleteFlagsPattern);
  static const Rex* const from17 = new Rex(launcher::kObsoleteFlagsPatternJDK17);
  static const std::vector<std::string>* const names = [] {
    auto* all = new std::vector<std::string>(PatternNames(launcher::kObsoleteFlagsPattern));
    const std::vector<std::string> more = PatternNames(launcher::kObsoleteFlagsPatternJDK17);
    all->insert(all->end(), more.begin(), more.end());
    return all;
  }();
  CHECK(every->ok() && from17->ok());
  constexpr const char* kForms[] = {"-XX:+", "-XX:-", "-XX:", "-XX:++", "-XX:=", " -XX:+", "XX:+",
                                    "-XX:+-"};
  const int32_t version = data[0];
  const bool named = (data[1] & 1) != 0;
  size_t at = 2;
  std::string text;
  if (named && size >= 4) {
    text = std::string(kForms[data[2] % std::size(kForms)]) + (*names)[data[3] % names->size()];
    at = 4;
  }
  text.append(reinterpret_cast<const char*>(data) + at, size - at);
  if (text.size() > kJvmOptionsFuzzMaxTextBytes) return;
  const std::string shown = "\"" + core::CHexEscape(text) + "\"";

  if (!text.empty()) {
    uint64_t got = 0xDEAD;
    uint64_t want = 0;
    const bool ok = launcher::JvmFlagAtoi(text, &got);
    const bool want_ok = ReferenceSize(text, &want);
    CHECK(ok == want_ok) << "JvmFlagAtoi(" << shown << ") " << ok << ", the reference " << want_ok;
    if (ok)
      CHECK(got == want) << "JvmFlagAtoi(" << shown << ") " << got << ", the reference " << want;
  }

  const std::string_view name = launcher::XxFlagName(text);
  CHECK(name == ReferenceXxName(text)) << "XxFlagName(" << shown << ") \""
                                       << core::CHexEscape(name) << "\"";
  CHECK(name.empty() ||
        (name.data() >= text.data() && name.data() + name.size() <= text.data() + text.size()))
      << "XxFlagName(" << shown << ") points outside the text";

  // The patterns match the whole option (a C string: up to its first NUL); the later list counts
  // only above version 16.
  const std::string option = text.c_str();
  const bool obsolete = (version > kLastJdkWithoutSecondPattern &&
                         Rex::FullMatchN(option, *from17, nullptr, 0)) ||
                        Rex::FullMatchN(option, *every, nullptr, 0);
  CHECK(launcher::MatchObsoleteFlags(version, option.c_str()) == obsolete)
      << "MatchObsoleteFlags(" << version << ", " << shown << ") is not " << obsolete;
}

// ---- the list ----

constexpr const char* kListWords[] = {"-Xmx1g", "-Xss1m", "-XX:+UseG1GC", "-Dx=1", "-Dx=2", "-X",
                                      "", "-Xmx", "-XX:ThreadStackSize=64", "-Xss"};
constexpr const char* kListPrefixes[] = {"", "-X", "-Xmx", "-Xss", "-D", "-XX:", "-Dx=1", "-Y"};

struct ModelOption {
  std::string text;
  bool launcher;
};

void CheckList(const JvmOptions& options, const std::vector<ModelOption>& model,
               const std::string& history) {
  CHECK(options.size() == static_cast<int32_t>(model.size()))
      << history << ": size " << options.size() << ", the model " << model.size();
  CHECK(options.capacity() >= options.size()) << history;
  for (size_t i = 0; i < model.size(); ++i) {
    const int32_t index = static_cast<int32_t>(i);
    const char* text = options.GetOption(index);
    CHECK(text != nullptr && text == model[i].text)
        << history << ": option " << i << " \""
        << (text != nullptr ? core::CHexEscape(text) : "(null)") << "\", the model \""
        << core::CHexEscape(model[i].text) << "\"";
    CHECK(options.IsLauncherOption(index) == model[i].launcher) << history << ": mark of " << i;
  }
  CHECK(options.GetOption(-1) == nullptr && options.GetOption(options.size()) == nullptr)
      << history;
  CHECK(!options.IsLauncherOption(-1) && !options.IsLauncherOption(options.size())) << history;
  for (const char* prefix : kListPrefixes) {
    int32_t want = -1;
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].text.compare(0, strlen(prefix), prefix) == 0) want = static_cast<int32_t>(i);
    }
    CHECK(options.FindLastPrefixMatch(prefix) == want)
        << history << ": last \"" << prefix << "\" at " << options.FindLastPrefixMatch(prefix)
        << ", the model " << want;
  }
  JavaVMInitArgs args{};
  const_cast<JvmOptions&>(options).Construct(&args);
  CHECK(args.nOptions == options.size()) << history;
  for (int32_t i = 0; i < args.nOptions; ++i) {
    CHECK(args.options[i].optionString == options.GetOption(i)) << history;
  }
}

void FuzzList(const uint8_t* data, size_t size) {
  JvmOptions options;
  std::vector<ModelOption> model;
  std::string history;
  size_t at = 0;
  for (size_t n = 0; n < kJvmOptionsFuzzMaxOperations && at + 1 < size; ++n) {
    const uint8_t op = data[at++];
    const uint8_t arg = data[at++];
    const char* prefix = kListPrefixes[arg % std::size(kListPrefixes)];
    const auto starts = [prefix](const char* text) {
      return strncmp(text, prefix, strlen(prefix)) == 0;
    };
    switch (op % 4) {
      case 0:
      case 1: {
        // Index -1 (append) to size().
        const int32_t index = static_cast<int32_t>(arg % (model.size() + 2)) - 1;
        const bool launcher_option = (op % 4) == 1;
        const std::string text = kListWords[(op >> 2) % std::size(kListWords)];
        if (launcher_option) {
          options.AddLauncherOption(text.c_str(), index);
        } else {
          options.AddOption(text.c_str(), index);
        }
        const size_t position = index == -1 ? model.size() : static_cast<size_t>(index);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(position),
                     {text, launcher_option});
        history += (launcher_option ? " launcher " : " add ") + std::to_string(index) + " \"" +
                   text + "\"";
        break;
      }
      case 2: {
        const bool only_launcher = (op & 4) != 0;
        bool removed_any = false;
        for (size_t i = model.size(); i-- > 0;) {
          if ((!only_launcher || model[i].launcher) && starts(model[i].text.c_str())) {
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
            removed_any = true;
          }
        }
        const bool removed = only_launcher ? options.RemoveLauncherOptionMatches(starts)
                                           : options.RemoveMatches(starts);
        history +=
            std::string(only_launcher ? " remove-launcher \"" : " remove \"") + prefix + "\"";
        CHECK(removed == removed_any) << history << ": removed " << removed;
        break;
      }
      case 3: {
        for (ModelOption& option : model) {
          if (starts(option.text.c_str())) option.text += "'";
        }
        options.PostProcess([&starts](char** text) {
          if (!starts(*text)) return;
          const std::string replaced = std::string(*text) + "'";
          free(*text);
          *text = strdup(replaced.c_str());
        });
        history += std::string(" replace \"") + prefix + "\"";
        break;
      }
    }
    CheckList(options, model, history);
  }
}

// ---- the settings display's sizes ----

constexpr const char* kSizePrefixes[] = {"-Xms", "-Xmx", "-Xss", "-XX:ThreadStackSize="};
constexpr const char* kSizeValues[] = {"1", "64m", "2g", "512k", "0", "1024", "16777215T",
                                       "9007199254740991", "9007199254740992", "8191T"};

// The size a list shows for `prefix`: the last option with it; false when it does not parse.
bool LastSize(const std::vector<std::string>& list, const std::string& prefix, int32_t* index,
              uint64_t* value) {
  *index = -1;
  *value = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].compare(0, prefix.size(), prefix) == 0) *index = static_cast<int32_t>(i);
  }
  if (*index < 0) return true;
  const std::string text = list[static_cast<size_t>(*index)].substr(prefix.size());
  return !text.empty() && ReferenceSize(text, value);
}

void FuzzSizes(const uint8_t* data, size_t size) {
  std::vector<std::string> list;
  size_t at = 0;
  while (at < size && list.size() < kJvmOptionsFuzzMaxOperations) {
    const uint8_t token = data[at++];
    std::string option = kSizePrefixes[token & 3];
    const size_t choice = token >> 2;
    if (choice < std::size(kSizeValues)) {
      option += kSizeValues[choice];
    } else {
      const size_t length =
          std::min(choice - std::size(kSizeValues), kJvmOptionsFuzzMaxLiteralBytes);
      for (size_t k = 0; k < length && at < size; ++k, ++at) {
        if (data[at] != 0) option.push_back(static_cast<char>(data[at]));
      }
    }
    list.push_back(option);
  }
  std::string shown;
  for (const std::string& option : list) shown += " \"" + core::CHexEscape(option) + "\"";

  int32_t xms = -1, xmx = -1, xss = -1, stack = -1;
  uint64_t initial = 0, maximum = 0, xss_bytes = 0, kilobytes = 0;
  if (!LastSize(list, "-Xms", &xms, &initial) || !LastSize(list, "-Xmx", &xmx, &maximum) ||
      !LastSize(list, "-Xss", &xss, &xss_bytes) ||
      !LastSize(list, "-XX:ThreadStackSize=", &stack, &kilobytes)) {
    return;
  }
  // The later of -Xss and -XX:ThreadStackSize= sizes the stack; the latter counts kilobytes.
  uint64_t thread_stack = 0;
  if (xss > stack) {
    thread_stack = xss_bytes;
  } else if (stack > xss) {
    if (kilobytes > static_cast<uint64_t>(INT64_MAX) / 1024) return;
    thread_stack = kilobytes * 1024;
  }
  // Sizes past the signed range are no size a JVM accepts.
  if (initial > INT64_MAX || maximum > INT64_MAX || thread_stack > INT64_MAX) return;

  JvmOptions options;
  for (const std::string& option : list) options.AddOption(option.c_str(), -1);
  const std::vector<int64_t> got = launcher::Arguments::ExtractHeapAndStackFlagSizes(options);
  const std::vector<int64_t> want = {static_cast<int64_t>(initial), static_cast<int64_t>(maximum),
                                     static_cast<int64_t>(thread_stack)};
  CHECK(got == want) << "sizes of" << shown << ": " << got[0] << " " << got[1] << " " << got[2]
                     << ", the reference " << want[0] << " " << want[1] << " " << want[2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = [] {
    // Malformed suffixes are logged at ERROR; the fuzzer makes many.
    core::SetFlag(&FLAGS_minloglevel, kLogSeverityFatal);
    return true;
  }();
  (void)initialised;
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      FuzzTexts(data + 1, size - 1);
      break;
    case 1:
      FuzzList(data + 1, size - 1);
      break;
    case 2:
      FuzzSizes(data + 1, size - 1);
      break;
  }
  return 0;
}
