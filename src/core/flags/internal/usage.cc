/*
 * Turns a help request into a listing and an exit status. DeduceUsageFlags stores mode, format and
 * substring in process-wide variables, each set and read under its own short lock;
 * HandleUsageFlags reads them back, builds a filter and passes it to FlagsHelpImpl, which collects
 * the matching flags by directory and file before FlagHelp prints each one as XML or wrapped text.
 * The mode that HandleUsageFlags returns is the input of MaybeExit, so the calls go in that order.
 * ReportUsageError uses none of this state.
 */
#include "core/flags/internal/usage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "core/flags/internal/program_name.h"
#include "core/flags/internal/registry.h"
#include "core/flags/usage_config.h"
#include "core/strings/match.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_split.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {
namespace {

constinit Mutex help_attributes_guard;
HelpMode help_mode = HelpMode::kNone;               // guarded by help_attributes_guard
HelpFormat help_format = HelpFormat::kHumanReadable;  // guarded by help_attributes_guard
// Allocated by the first SetFlagsHelpMatchSubstr and not deleted here, so it stays readable while
// static objects are destroyed at exit; null reads as an empty substring.
std::string* match_substr = nullptr;                 // guarded by help_attributes_guard

constexpr size_t kMaxLineLength = 80;
constexpr size_t kFlagIndent = 4;
constexpr size_t kFlagWrappedIndent = 2;

constexpr char kTrailer[] =
    "Try --helpfull to get a list of all flags or --help=substring shows help for flags which "
    "include specified substring in either in the name, or description or path.\n";

void SetHelpMode(HelpMode mode) {
  MutexLock lock(&help_attributes_guard);
  help_mode = mode;
}

void SetHelpFormat(HelpFormat format) {
  MutexLock lock(&help_attributes_guard);
  help_format = format;
}

HelpMode GetHelpMode() {
  MutexLock lock(&help_attributes_guard);
  return help_mode;
}

HelpFormat GetHelpFormat() {
  MutexLock lock(&help_attributes_guard);
  return help_format;
}

std::string GetFlagsHelpMatchSubstr() {
  MutexLock lock(&help_attributes_guard);
  return match_substr != nullptr ? *match_substr : std::string();
}

// Writes element texts with the five XML metacharacters escaped.
class XMLElement {
 public:
  XMLElement(string_view tag, string_view text) : tag_(tag), text_(text) {}

  friend std::ostream& operator<<(std::ostream& out, const XMLElement& element) {
    out << "<" << element.tag_ << ">";
    for (char c : element.text_) {
      switch (c) {
        case '"':
          out << "&quot;";
          break;
        case '&':
          out << "&amp;";
          break;
        case '\'':
          out << "&apos;";
          break;
        case '<':
          out << "&lt;";
          break;
        case '>':
          out << "&gt;";
          break;
        default:
          out << c;
      }
    }
    return out << "</" << element.tag_ << ">";
  }

 private:
  // Views, not copies: an element built from a temporary string must be streamed in the same
  // statement that creates it, as FlagHelp does.
  string_view tag_;
  string_view text_;
};

// Writes words, wrapping lines before `max_line_len`; the first line is indented by
// `min_line_len`, every later one by `wrapped_line_indent` more.
class FlagHelpPrettyPrinter {
 public:
  FlagHelpPrettyPrinter(size_t max_line_len, size_t min_line_len, size_t wrapped_line_indent,
                        std::ostream& out)
      : out_(out),
        max_line_len_(max_line_len),
        min_line_len_(min_line_len),
        wrapped_line_indent_(wrapped_line_indent),
        line_len_(0),
        first_line_(true) {}

  // With wrap_line, breaks in the text are kept and runs of blanks collapse; without it the whole
  // text is one token that is not split, so a long value can pass the line limit. Successive calls
  // continue the current line.
  void Write(string_view str, bool wrap_line = false) {
    if (str.empty()) return;
    std::vector<string_view> tokens;
    if (wrap_line) {
      for (string_view line : StrSplit(str, ByAnyChar("\n\r"), AllowEmpty())) {
        // Breaks before the first word are dropped; later ones are kept, so an empty line inside
        // the text stays an empty line.
        if (!tokens.empty()) tokens.push_back(kNewline);
        for (string_view word : StrSplit(line, ByAnyChar(" \t"), SkipEmpty())) {
          tokens.push_back(word);
        }
      }
    } else {
      tokens.push_back(str);
    }
    for (string_view token : tokens) {
      if (token.data() == kNewline.data()) {
        out_ << '\n';
        line_len_ = 0;
        continue;
      }
      // The strict comparison leaves room for the joining space: at 70 columns a 9-character token
      // fits and gives exactly 80, while a 10-character one starts a new line.
      if (line_len_ != 0 && line_len_ + token.size() < max_line_len_) {
        out_ << ' ' << token;
        line_len_ += token.size() + 1;
        continue;
      }
      // After an explicit break line_len_ is 0, so no second one is written. A token wider than
      // the limit also lands here and takes a line of its own.
      if (line_len_ != 0) out_ << '\n';
      size_t indent = first_line_ ? min_line_len_ : min_line_len_ + wrapped_line_indent_;
      first_line_ = false;
      out_ << std::string(indent, ' ') << token;
      line_len_ = indent + token.size();
    }
  }

  void EndLine() {
    out_ << '\n';
    line_len_ = 0;
  }

 private:
  // Told apart from words by its address: a word never contains a line break.
  static constexpr string_view kNewline = "\n";

  std::ostream& out_;
  const size_t max_line_len_;
  const size_t min_line_len_;
  const size_t wrapped_line_indent_;
  size_t line_len_;
  bool first_line_;
};

// "bool", "int32", "int64", "uint64", "double", "string", or empty for any other type.
const char* TypeName(const CommandLineFlag& flag) {
  if (flag.IsOfType<bool>()) return "bool";
  if (flag.IsOfType<int32_t>()) return "int32";
  if (flag.IsOfType<int64_t>()) return "int64";
  if (flag.IsOfType<uint64_t>()) return "uint64";
  if (flag.IsOfType<double>()) return "double";
  if (flag.IsOfType<std::string>()) return "string";
  return "";
}

using FlagFilter = std::function<bool(const CommandLineFlag&)>;

void FlagsHelpImpl(std::ostream& out, const FlagFilter& filter, HelpFormat format,
                   string_view program_usage_message) {
  if (format == HelpFormat::kHumanReadable) {
    out << ShortProgramInvocationName() << ": " << program_usage_message << "\n\n";
  } else {
    out << "<?xml version=\"1.0\"?>\n"
        << "<!-- This output should be used with care. We do not report type names for flags "
           "with user defined types -->\n"
        << "<!-- Prefer flag only_check_args for validating flag inputs -->\n"
        << "<AllFlags>\n"
        << XMLElement("program", ShortProgramInvocationName()) << "\n"
        << XMLElement("usage", program_usage_message) << "\n";
  }

  // package -> file -> flags
  std::map<std::string, std::map<std::string, std::vector<const CommandLineFlag*>>> listing;
  // Collects first and prints later because the registry does not visit flags by file. The listing
  // keeps pointers after the visit, so the flags must outlive it.
  ForEachFlag([&](CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    if (flag.Help() == kStrippedFlagHelp) return;
    if (filter && !filter(flag)) return;
    std::string filename = flag.Filename();
    size_t slash = filename.find_last_of("/\\");
    // The package is the directory with its separator: "core/flags/usage.cc" gives "core/flags/".
    // A bare file name gives the empty package, which sorts first.
    std::string package = slash == std::string::npos ? "" : filename.substr(0, slash + 1);
    listing[package][filename].push_back(&flag);
  });

  bool first_package = true;
  for (auto& [package, files] : listing) {
    // Each entry already ends its line, so this leaves two empty lines between packages; files
    // within one package are set apart by a single one.
    if (format == HelpFormat::kHumanReadable && !first_package) out << "\n\n";
    first_package = false;
    bool first_file = true;
    for (auto& [file, flags] : files) {
      if (format == HelpFormat::kHumanReadable) {
        if (!first_file) out << "\n";
        out << "  Flags from " << file << ":\n";
      }
      first_file = false;
      // The visit order is not enough: flags registered after the freeze come from the hash map,
      // behind the sorted array.
      std::sort(flags.begin(), flags.end(),
                [](const CommandLineFlag* a, const CommandLineFlag* b) {
                  return a->Name() < b->Name();
                });
      for (const CommandLineFlag* flag : flags) FlagHelp(out, *flag, format);
    }
  }

  if (format == HelpFormat::kHumanReadable) {
    FlagHelpPrettyPrinter printer(kMaxLineLength, 0, 0, out);
    // The message's own break ends its line, and EndLine then adds the empty line before the
    // trailer. After a non-empty listing EndLine alone produces that empty line.
    if (filter && listing.empty()) printer.Write("No flags matched.\n", true);
    printer.EndLine();
    printer.Write(kTrailer, true);
  } else {
    out << "</AllFlags>\n";
  }
}

}  // namespace

void FlagHelp(std::ostream& out, const CommandLineFlag& flag, HelpFormat format) {
  if (format == HelpFormat::kXml) {
    out << "<flag>" << XMLElement("file", flag.Filename()) << XMLElement("name", flag.Name())
        << XMLElement("meaning", flag.Help()) << XMLElement("default", flag.DefaultValue())
        << XMLElement("current", flag.CurrentValue()) << XMLElement("type", TypeName(flag))
        << "</flag>\n";
    return;
  }
  // The flag's name is indented by 4 and continuation lines by 6. Only the help text is written
  // with wrapping; name, type and values each stay whole as one token.
  FlagHelpPrettyPrinter printer(kMaxLineLength, kFlagIndent, kFlagWrappedIndent, out);
  printer.Write(StrCat("--", flag.Name()));
  printer.Write(StrCat("(", flag.Help(), ");"), true);
  if (!PrivateHandleAccessor::IsCoreFlag(flag) && !flag.IsRetired()) {
    printer.Write(StrCat("type: ", TypeName(flag), ";"));
  }
  std::string dflt_val = flag.DefaultValue();
  std::string curr_val = flag.CurrentValue();
  // Compared as text, before the quotes are added. A flag set to its own default shows no
  // "currently:" part, while default /tmp and value /var give: default: "/tmp"; currently: "/var";
  bool is_modified = curr_val != dflt_val;
  if (flag.IsOfType<std::string>()) {
    dflt_val = StrCat("\"", dflt_val, "\"");
    curr_val = StrCat("\"", curr_val, "\"");
  }
  printer.Write(StrCat("default: ", dflt_val, ";"));
  if (is_modified) printer.Write(StrCat("currently: ", curr_val, ";"));
  printer.EndLine();
}

void FlagsHelp(std::ostream& out, string_view filter, HelpFormat format,
               string_view program_usage_message) {
  FlagFilter flag_filter;
  if (!filter.empty()) {
    flag_filter = [filter](const CommandLineFlag& flag) {
      return StrContains(flag.Filename(), filter);
    };
  }
  FlagsHelpImpl(out, flag_filter, format, program_usage_message);
}

// The part after "help" picks the mode, and an unknown one such as "helpme" returns false with
// nothing recorded. Each request overwrites the mode, but only --helpxml touches the format, so
// --helpxml followed by --helpfull prints the full listing as XML.
bool DeduceUsageFlags(string_view name, string_view value) {
  if (StartsWith(name, "help")) {
    string_view rest = name.substr(4);
    if (rest.empty()) {
      if (value.empty()) {
        SetHelpMode(HelpMode::kImportant);
      } else {
        SetHelpMode(HelpMode::kMatch);
        SetFlagsHelpMatchSubstr(value);
      }
    } else if (rest == "on") {
      SetHelpMode(HelpMode::kMatch);
      // Slash and dot tie the value to a whole file name: "usage_test" becomes "/usage_test.",
      // which finds "dir/usage_test.cc" but not "dir/usage_test_more.cc".
      SetFlagsHelpMatchSubstr(StrCat("/", value, "."));
    } else if (rest == "xml") {
      SetHelpMode(HelpMode::kMatch);
      SetFlagsHelpMatchSubstr(value);
      SetHelpFormat(HelpFormat::kXml);
    } else if (rest == "full") {
      SetHelpMode(HelpMode::kFull);
    } else if (rest == "short") {
      SetHelpMode(HelpMode::kShort);
    } else if (rest == "match") {
      SetHelpMode(HelpMode::kMatch);
      SetFlagsHelpMatchSubstr(value);
    } else if (rest == "package") {
      SetHelpMode(HelpMode::kPackage);
    } else {
      return false;
    }
    return true;
  }
  if (name == "version") {
    SetHelpMode(HelpMode::kVersion);
    return true;
  }
  if (name == "only_check_args") {
    SetHelpMode(HelpMode::kOnlyCheckArgs);
    return true;
  }
  return false;
}

void SetFlagsHelpMatchSubstr(string_view substr) {
  MutexLock lock(&help_attributes_guard);
  if (match_substr == nullptr) {
    match_substr = new std::string(substr);
  } else {
    match_substr->assign(substr.data(), substr.size());
  }
}

HelpMode HandleUsageFlags(std::ostream& out, string_view program_usage_message) {
  FlagsUsageConfig config = GetUsageConfig();
  // A filter over the defining file by one member of the configuration; an empty member lists
  // nothing.
  auto by_file = [](const FlagKindFilter& member) -> FlagFilter {
    // The result is a non-empty function even for an empty member, because FlagsHelpImpl takes an
    // empty filter to mean that all flags are wanted.
    return [member](const CommandLineFlag& flag) {
      return member && member(flag.Filename());
    };
  };
  switch (GetHelpMode()) {
    case HelpMode::kImportant:
      FlagsHelpImpl(out, by_file(config.contains_help_flags), GetHelpFormat(),
                    program_usage_message);
      break;
    case HelpMode::kShort:
      FlagsHelpImpl(out, by_file(config.contains_helpshort_flags), GetHelpFormat(),
                    program_usage_message);
      break;
    case HelpMode::kPackage:
      FlagsHelpImpl(out, by_file(config.contains_helppackage_flags), GetHelpFormat(),
                    program_usage_message);
      break;
    case HelpMode::kFull:
      FlagsHelp(out, "", GetHelpFormat(), program_usage_message);
      break;
    case HelpMode::kMatch: {
      std::string substr = GetFlagsHelpMatchSubstr();
      // A match request without text, such as a plain --helpxml, lists everything in the recorded
      // format.
      if (substr.empty()) {
        FlagsHelp(out, "", GetHelpFormat(), program_usage_message);
        break;
      }
      FlagFilter matches = [substr](const CommandLineFlag& flag) {
        return StrContains(flag.Name(), substr) || StrContains(flag.Filename(), substr) ||
               StrContains(flag.Help(), substr);
      };
      // A substring search ignores the recorded format, so --helpxml=text prints human-readable
      // output.
      FlagsHelpImpl(out, matches, HelpFormat::kHumanReadable, program_usage_message);
      break;
    }
    case HelpMode::kVersion:
      if (config.version_string) out << config.version_string();
      break;
    case HelpMode::kNone:
    case HelpMode::kOnlyCheckArgs:
      break;
  }
  return GetHelpMode();
}

HelpMode HandleUsageFlags(FILE* out, string_view program_usage_message) {
  const HelpMode asked = GetHelpMode();
  if (asked == HelpMode::kNone || asked == HelpMode::kOnlyCheckArgs) return asked;
  std::ostringstream text;
  const HelpMode mode = HandleUsageFlags(text, program_usage_message);
  // The whole listing is rendered in memory and written in one piece; the flush keeps it from
  // waiting in stdio's buffer if the process later ends without std::exit.
  const std::string bytes = text.str();
  fwrite(bytes.data(), 1, bytes.size(), out);
  fflush(out);
  return mode;
}

void MaybeExit(HelpMode mode) {
  switch (mode) {
    case HelpMode::kNone:
      return;
    case HelpMode::kVersion:
    case HelpMode::kOnlyCheckArgs:
      std::exit(0);
    // Covers the listing modes, so a help request ends with 1 even when its listing was printed in
    // full.
    default:
      std::exit(1);
  }
}

void ReportUsageError(string_view msg, bool is_fatal) {
  // Through stdio, not std::cerr: a program that links this file for the error report alone (the
  // registry's) then carries no standard stream objects and does not construct them at start-up.
  fputs("ERROR: ", stderr);
  // Written by length because a string_view need not end in a zero byte.
  fwrite(msg.data(), 1, msg.size(), stderr);
  fputc('\n', stderr);
  fflush(stderr);
  // Comes after the flush, so the message is out even if the hook does not return.
  if (is_fatal) CoreInternalReportFatalUsageError(msg);
}

}  // namespace flags_internal
}  // namespace core
