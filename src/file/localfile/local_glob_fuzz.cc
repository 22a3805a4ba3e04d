// Fuzz target: the local factory's three match forms against a walk of a real directory tree
// with the reference glob matcher applied one component at a time.
//
// Input: the tree up to the first NUL, then the pattern (relative to the tree's root) up to the
// next NUL. The tree is entries separated by '\n', each a relative path that names a directory
// when it ends in '/' and a file otherwise (its missing parents are made as directories); bytes
// outside the name alphabet are mapped into it. Every input builds its tree in a fresh
// temporary directory and removes it.
//
// Each form runs with every match type and must report exactly the reference's paths:
// - the vector form (sorted) and the generic form follow fnmatch's dot rule, under which only a
//   '.' at the start of a component's glob takes a leading '.', and report only directories,
//   with the trailing '/', for a pattern ending in '/'; the vector form, as the C library's glob,
//   lifts that rule with MATCH_DOT for the last component only;
// - the breadth-first form lets a bracket expression take a leading '.'; after a final glob
//   component a trailing '/' is ignored, after a literal one it asks for a directory;
// - every form leaves out names ending in '~' when the pattern ends in '*' or '?', unless
//   recovery entries are asked for.
// The fnmatch forms are compared only on patterns whose bracket expressions both dialects read
// alike (no '\', '[' or leading ']' inside, no range without members); the breadth-first form only
// on patterns whose translation the engine accepts.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/str_cat.h"
#include "file/base/file_factory.h"
#include "file/base/options.h"
#include "file/localfile/local_file.h"
#include "util/glob/glob.h"
#include "util/glob/glob_reference_matcher.h"

namespace {

constexpr size_t kLocalGlobFuzzMaxEntries = 20;
constexpr size_t kLocalGlobFuzzMaxNameBytes = 8;
constexpr size_t kLocalGlobFuzzMaxPatternBytes = 48;
constexpr mode_t kLocalGlobFuzzDirectoryMode = 0755;
constexpr mode_t kLocalGlobFuzzFileMode = 0644;
constexpr int kLocalGlobFuzzMaxOpenDescriptors = 16;

// The bytes of names; '~' makes recovery entries, the last byte is above 127.
constexpr std::string_view kNameAlphabet = "ab._*?[]\\-~\xe9";

struct Entry {
  std::string path;  // under the root, with no leading '/'
  bool directory = false;
};

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// Makes the tree's entries under `root`; returns how many it made.
size_t BuildTree(const std::string& root, std::string_view layout) {
  size_t made = 0;
  while (!layout.empty() && made < kLocalGlobFuzzMaxEntries) {
    const size_t newline = layout.find('\n');
    std::string line(layout.substr(0, newline));
    layout.remove_prefix(newline == std::string_view::npos ? layout.size() : newline + 1);
    for (char& c : line) {
      if (c != '/' && kNameAlphabet.find(c) == std::string_view::npos) {
        c = kNameAlphabet[static_cast<unsigned char>(c) % kNameAlphabet.size()];
      }
    }
    const bool directory = !line.empty() && line.back() == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : SplitComponents(line)) {
      if (!part.empty()) parts.push_back(part);
    }
    bool usable = !parts.empty();
    for (std::string_view part : parts) {
      usable &= !IsDotOrDotDot(part) && part.size() <= kLocalGlobFuzzMaxNameBytes;
    }
    if (!usable) continue;
    std::string path = root;
    for (size_t i = 0; i < parts.size() && made < kLocalGlobFuzzMaxEntries; ++i) {
      path += '/';
      path += parts[i];
      if (i + 1 < parts.size() || directory) {
        if (mkdir(path.c_str(), kLocalGlobFuzzDirectoryMode) == 0) ++made;
        continue;
      }
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          kLocalGlobFuzzFileMode);
      if (fd < 0) break;
      // The content is the name, so that a reported length can be told from another file's.
      CHECK(write(fd, parts[i].data(), parts[i].size()) == static_cast<ssize_t>(parts[i].size()));
      close(fd);
      ++made;
    }
  }
  return made;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& root) {
  CHECK(nftw(root.c_str(), RemoveOne, kLocalGlobFuzzMaxOpenDescriptors, FTW_DEPTH | FTW_PHYS) == 0)
      << root;
}

// Every entry below `root`/`relative` (relative paths), parents before children.
void ListTree(const std::string& root, const std::string& relative, std::vector<Entry>* entries) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* handle = opendir(directory.c_str());
  CHECK(handle != nullptr) << directory;
  std::vector<Entry> here;
  for (struct dirent* e; (e = readdir(handle)) != nullptr;) {
    if (IsDotOrDotDot(e->d_name)) continue;
    Entry entry;
    entry.path = relative.empty() ? std::string(e->d_name) : relative + "/" + e->d_name;
    struct stat st;
    CHECK(lstat((root + "/" + entry.path).c_str(), &st) == 0) << entry.path;
    entry.directory = S_ISDIR(st.st_mode);
    here.push_back(std::move(entry));
  }
  closedir(handle);
  for (const Entry& entry : here) {
    entries->push_back(entry);
    if (entry.directory) ListTree(root, entry.path, entries);
  }
}

// True when a component ends in a '\' that escapes nothing; the forms differ on whether it
// escapes the '/' after it.
bool EndsInLoneBackslash(std::string_view component) {
  size_t run = 0;
  while (run < component.size() && component[component.size() - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Whether the component holds an unescaped '*' or '?', or a '[' with a ']' after it: the
// breadth-first form's test for a glob.
bool HasWildcard(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    switch (component[i]) {
      case '\\':
        ++i;
        break;
      case '*':
      case '?':
        return true;
      case '[':
        if (component.find(']', i + 1) != std::string_view::npos) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Whether fnmatch reads the component's bracket expressions as the reference does.
bool BracketsReadAlike(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\') {
      ++i;
      continue;
    }
    if (component[i] != '[' || component.size() - i < 3 ||
        component.find(']', i + 2) == std::string_view::npos) {
      continue;
    }
    size_t j = i + 1;
    if (component[j] == '!' || component[j] == '^') ++j;
    if (component[j] == ']') return false;
    const size_t close = component.find(']', j);
    const std::string_view members = component.substr(j, close - j);
    if (members.find_first_of("\\[") != std::string_view::npos) return false;
    i = close;
  }
  return true;
}

// The pattern's components read by the reference.
struct Component {
  std::vector<util::glob_reference::GlobToken> tokens;
  bool may_refuse = false;
};

struct Form {
  bool match_dot = false;
  // The match_dot choice holds for the last component only; the others keep the dot rule.
  bool dot_in_last_only = false;
  // fnmatch's dot rule: without match_dot a leading '.' is matched only by a '.' that begins the
  // component's glob, never by a wildcard or a bracket expression, nor after a '*' that takes
  // nothing.
  bool leading_dot_needs_literal = false;
  // A trailing '/' asks for directories, reported with the '/'.
  bool trailing_slash_means_directory = true;
};

// The paths, under `root`, that the reference matches with `pattern`.
std::vector<std::string> ReferenceMatches(const std::string& root,
                                          const std::vector<Entry>& entries,
                                          const std::vector<Component>& components,
                                          bool trailing_slash, bool drop_recovery,
                                          const Form& form) {
  const util::GlobOptions last_options{form.match_dot, true, false};
  const util::GlobOptions options{form.match_dot && !form.dot_in_last_only, true, false};
  std::vector<std::string> out;
  for (const Entry& entry : entries) {
    const std::vector<std::string_view> parts = SplitComponents(entry.path);
    if (parts.size() != components.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < parts.size() && matches; ++i) {
      const util::GlobOptions& here = i + 1 == parts.size() ? last_options : options;
      const std::vector<util::glob_reference::GlobToken>& tokens = components[i].tokens;
      if (form.leading_dot_needs_literal && !here.match_leading_dot && parts[i][0] == '.' &&
          (tokens[0].kind != util::glob_reference::GlobToken::kLiteral ||
           tokens[0].literal != '.')) {
        matches = false;
        break;
      }
      matches = util::glob_reference::ReferenceMatcher(tokens, parts[i], here).Matches();
    }
    if (!matches) continue;
    if (drop_recovery && entry.path.back() == '~') continue;
    if (trailing_slash && form.trailing_slash_means_directory) {
      if (entry.directory) out.push_back(root + "/" + entry.path + "/");
      continue;
    }
    out.push_back(root + "/" + entry.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Describe(const std::vector<std::string>& paths) {
  std::string out = "{";
  for (const std::string& p : paths) out += " " + core::CHexEscape(p);
  return out + " }";
}

file::Options MatchOptions(int type) {
  file::Options options;
  options.mutable_match()->set_match_dot((type & file::MATCH_DOT) != 0);
  options.mutable_match()->set_match_recovery_entries((type & file::MATCH_RECOVERY) != 0);
  options.mutable_match()->set_match_strict((type & file::MATCH_STRICT) != 0);
  return options;
}

file::localfile::LocalFileFactory& Local() {
  static file::localfile::LocalFileFactory* const factory =
      new file::localfile::LocalFileFactory;
  return *factory;
}

// Runs every form with every match type on `relative` (under `root`); the first disagreement, or
// empty.
std::string CompareForms(const std::string& root, std::string_view relative) {
  const std::string pattern = root + "/" + std::string(relative);
  const bool trailing_slash = relative.back() == '/';
  std::string_view body = relative;
  if (trailing_slash) body.remove_suffix(1);
  std::vector<Component> components;
  bool read_alike = true;
  bool accepted = true;
  bool final_glob = false;
  for (std::string_view part : SplitComponents(body)) {
    Component component;
    component.tokens = util::glob_reference::ReadGlob(part, util::GlobOptions{false, true, false},
                                                      &component.may_refuse);
    accepted &= !component.may_refuse;
    read_alike &= !component.may_refuse && BracketsReadAlike(part);
    final_glob = HasWildcard(part);
    components.push_back(std::move(component));
  }
  std::vector<Entry> entries;
  ListTree(root, "", &entries);

  const bool ends_in_wildcard = pattern.back() == '*' || pattern.back() == '?';
  for (int type = 0; type < 8; ++type) {
    const bool dot = (type & file::MATCH_DOT) != 0;
    const bool drop_recovery = (type & file::MATCH_RECOVERY) == 0 && ends_in_wildcard;
    const std::string context =
        core::StrCat("pattern ", core::CHexEscape(pattern), " type ", type, ": ");
    std::string failure;
    if (read_alike) {
      // The C library's glob lifts the dot rule for the last component only.
      const std::vector<std::string> want =
          ReferenceMatches(root, entries, components, trailing_slash, drop_recovery,
                           Form{dot, true, true, true});
      std::vector<std::string> found;
      file::Operation op;
      if (!Local().MatchWithOp(pattern.c_str(), &found, static_cast<file::MatchType>(type), &op)) {
        return core::StrCat(context, "vector form fails: ", op.status().ToString());
      }
      if (!std::is_sorted(found.begin(), found.end()) || found != want) {
        return core::StrCat(context, "vector form ", Describe(found), ", the reference ",
                            Describe(want));
      }

      const std::vector<std::string> generic_want =
          ReferenceMatches(root, entries, components, trailing_slash, drop_recovery,
                           Form{dot, false, true, true});
      std::vector<std::string> generic;
      const core::Status status = Local().Match(
          pattern,
          FileFactory::StatusOrMatchCallback(
              [&](std::string_view path, const core::StatusOr<tech::file::StatProto>& stat,
                  bool*) {
                if (!stat.ok() && failure.empty()) {
                  failure = core::StrCat(context, "generic form's stat of ",
                                         core::CHexEscape(path), ": ", stat.status().ToString());
                }
                generic.emplace_back(path);
              }),
          MatchOptions(type));
      if (!failure.empty()) return failure;
      if (!status.ok()) return core::StrCat(context, "generic form fails: ", status.ToString());
      std::sort(generic.begin(), generic.end());
      if (generic != generic_want) {
        return core::StrCat(context, "generic form ", Describe(generic), ", the reference ",
                            Describe(generic_want));
      }
    }
    if (accepted) {
      const std::vector<std::string> want =
          ReferenceMatches(root, entries, components, trailing_slash, drop_recovery,
                           Form{dot, false, false, !final_glob});
      std::vector<std::string> found;
      file::Options options = MatchOptions(type);
      options.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
      const core::Status status = Local().Match(
          pattern, FileFactory::MatchCallback([&](std::string_view path, FileStat* stat, bool*) {
            struct stat st;
            const bool stat_right = stat != nullptr &&
                                    lstat(std::string(path).c_str(), &st) == 0 &&
                                    (S_ISDIR(st.st_mode) || stat->length == st.st_size);
            if (!stat_right && failure.empty()) {
              failure = core::StrCat(context, "breadth-first form's stat of ",
                                     core::CHexEscape(path));
            }
            found.emplace_back(path);
          }),
          options);
      if (!failure.empty()) return failure;
      if (!status.ok()) {
        return core::StrCat(context, "breadth-first form fails: ", status.ToString());
      }
      std::sort(found.begin(), found.end());
      if (found != want) {
        return core::StrCat(context, "breadth-first form ", Describe(found), ", the reference ",
                            Describe(want));
      }
    }
  }
  return std::string();
}

// Whether the forms' shared reading applies: a relative pattern of non-empty components that
// do not name "." or "..", none ending in a lone '\', with at most one trailing '/'.
bool UsablePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > kLocalGlobFuzzMaxPatternBytes) return false;
  if (pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.empty() || pattern.back() == '/') return false;
  std::string unescaped;
  for (std::string_view part : SplitComponents(pattern)) {
    if (part.empty() || EndsInLoneBackslash(part)) return false;
    util::GlobUnescape(part, &unescaped);
    if (IsDotOrDotDot(unescaped)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string_view pattern = input.substr(nul + 1);
  pattern = pattern.substr(0, pattern.find('\0'));
  if (!UsablePattern(pattern)) return 0;

  char root_template[] = "/tmp/local_glob_fuzz.XXXXXX";
  CHECK(mkdtemp(root_template) != nullptr);
  const std::string root = root_template;
  BuildTree(root, input.substr(0, nul));
  const std::string failure = CompareForms(root, pattern);
  RemoveTree(root);
  CHECK(failure.empty()) << failure;
  return 0;
}
