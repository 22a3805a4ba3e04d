// Fuzz target: class-path wildcard expansion against a reference of the header's rules, on a
// directory tree the input builds.
//
// Input: one byte whose low four bits are how many tree entries follow, one byte per entry (a
// file or directory of kWildcardsFuzzTree: archives, near-miss names, hidden ones, a name with a
// colon, files named "*", directories named like archives), then one byte per class-path element:
// below kWildcardsFuzzElementCount an element of the vocabulary, above it a literal of that many
// following bytes (NULs dropped). The elements are joined with ':'.
//
// The tree is built afresh for every input in a temporary directory, the current one while the
// input runs. Reference: a class path without '*' is left alone (false, replacement untouched);
// otherwise every element stays as it is, empty ones included, except "*" and "dir/*" that name
// no existing file: those become the names in that directory (the current one for "*") ending in
// ".jar" or ".JAR" without a ':', each behind the element's directory text, in the order the
// directory lists them, and nothing when the directory cannot be listed. The elements join with
// ':'.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "zuraradi/java/launcher/classpath_wildcards.h"

namespace {

constexpr size_t kWildcardsFuzzMaxElements = 16;
constexpr size_t kWildcardsFuzzMaxLiteralBytes = 24;
constexpr uint8_t kWildcardsFuzzEntryCountMask = 0x0F;

struct TreeEntry {
  const char* path;
  bool directory;
};

constexpr TreeEntry kWildcardsFuzzTree[] = {
    {"top.jar", false},        {"lib/x.jar", false},       {"lib/y.JAR", false},
    {"lib/z.Jar", false},      {"lib/notes.txt", false},   {"lib/a:b.jar", false},
    {"lib/.hidden.jar", false}, {"lib/.jar", false},       {"lib/jar", false},
    {"lib/x.jarx", false},     {"lib/q.jar.JAR", false},   {"lib/\xff.jar", false},
    {"lib/ .jar", false},      {"lib/dir.jar", true},      {"lib/sub/w.jar", false},
    {"other/o.jar", false},    {"*", false},               {"lib/*", false},
    {"o*/p.jar", false},       {"empty", true},            {"lib/sub", true},
    {"a.jar", true},           {"top.JAR", false},         {"lib/b.jar:", false},
};
constexpr size_t kWildcardsFuzzTreeCount = std::size(kWildcardsFuzzTree);

constexpr const char* kWildcardsFuzzElements[] = {
    "lib/*", "*", "lib", "lib/", "lib/x.jar", "missing/*", "", "lib//*", "./lib/*", "lib/*.jar",
    "lib*", "a*b", "**", "lib/**", "other/*", "empty/*", "lib/sub/*", "top.jar/*", "o*/*",
    "/nonexistent/*", "lib/dir.jar/*", "\xff/*", "*/", "/*x", "a.jar/*", "lib/./*", "x.jar",
};
constexpr size_t kWildcardsFuzzElementCount = std::size(kWildcardsFuzzElements);
static_assert(kWildcardsFuzzElementCount < 128);

// The temporary directory the trees are built in.
const std::string& TreeRoot() {
  static const std::string* root = [] {
    char name[] = "/tmp/classpath_wildcards_fuzz_XXXXXX";
    CHECK(mkdtemp(name) != nullptr);
    auto* result = new std::string(name);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TreeRoot(), ignored);
    });
    return result;
  }();
  return *root;
}

void BuildTree(const std::vector<TreeEntry>& entries) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(TreeRoot(), error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
  for (const TreeEntry& entry : entries) {
    const std::filesystem::path path = std::filesystem::path(TreeRoot()) / entry.path;
    std::filesystem::create_directories(path.parent_path(), error);
    if (entry.directory) {
      std::filesystem::create_directories(path, error);
    } else {
      std::ofstream(path) << "x";
    }
  }
}

bool IsWildcard(std::string_view element) {
  return element == "*" || (element.size() >= 2 && element.substr(element.size() - 2) == "/*");
}

bool IsArchiveName(std::string_view name) {
  if (name.find(':') != std::string_view::npos || name.size() < 4) return false;
  const std::string_view suffix = name.substr(name.size() - 4);
  return suffix == ".jar" || suffix == ".JAR";
}

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t colon = text.find(':');
    parts.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

std::string Reference(const std::string& classpath) {
  std::string out;
  bool first = true;
  const auto append = [&](const std::string& element) {
    if (!first) out.push_back(':');
    out += element;
    first = false;
  };
  for (const std::string& element : Split(classpath)) {
    struct stat st;
    if (!IsWildcard(element) || stat(element.c_str(), &st) == 0) {
      append(element);
      continue;
    }
    const std::string directory = element.substr(0, element.size() - 1);
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {
      if (IsArchiveName(entry->d_name)) append(directory + entry->d_name);
    }
    closedir(dir);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t at = 0;
  const size_t entry_count = data[at++] & kWildcardsFuzzEntryCountMask;
  std::vector<TreeEntry> entries;
  for (size_t i = 0; i < entry_count && at < size; ++i) {
    entries.push_back(kWildcardsFuzzTree[data[at++] % kWildcardsFuzzTreeCount]);
  }
  std::vector<std::string> elements;
  while (at < size && elements.size() < kWildcardsFuzzMaxElements) {
    const uint8_t token = data[at++];
    if (token < kWildcardsFuzzElementCount) {
      elements.emplace_back(kWildcardsFuzzElements[token]);
      continue;
    }
    std::string literal;
    const size_t length =
        std::min<size_t>(token - kWildcardsFuzzElementCount, kWildcardsFuzzMaxLiteralBytes);
    for (size_t k = 0; k < length && at < size; ++k, ++at) {
      if (data[at] != 0) literal.push_back(static_cast<char>(data[at]));
    }
    elements.push_back(literal);
  }
  if (elements.empty()) return 0;
  std::string classpath = elements[0];
  for (size_t i = 1; i < elements.size(); ++i) classpath += ":" + elements[i];

  // The tree's directory is the current one while an input runs (the fuzzer names its own files
  // relative to the directory it was started in).
  const int previous_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  CHECK(previous_directory >= 0);
  CHECK(chdir(TreeRoot().c_str()) == 0);
  BuildTree(entries);
  std::string tree;
  for (const TreeEntry& entry : entries) {
    tree += std::string(" ") + core::CHexEscape(entry.path) + (entry.directory ? "/" : "");
  }
  const std::string shown = "class path \"" + core::CHexEscape(classpath) + "\" in tree" + tree;

  constexpr char kUntouched[] = "untouched";
  std::string replacement = kUntouched;
  const bool expanded =
      zuraradi_java_launcher::internal::ExpandClasspathWildcards(classpath.c_str(), &replacement);
  if (classpath.find('*') == std::string::npos) {
    CHECK(!expanded) << shown << ": expanded without a star";
    CHECK(replacement == kUntouched) << shown << ": the replacement changed to \""
                                     << core::CHexEscape(replacement) << "\"";
  } else {
    CHECK(expanded) << shown << ": not expanded";
    const std::string want = Reference(classpath);
    CHECK(replacement == want) << shown << ": \"" << core::CHexEscape(replacement)
                               << "\", the reference \"" << core::CHexEscape(want) << "\"";
  }
  CHECK(fchdir(previous_directory) == 0);
  close(previous_directory);
  return 0;
}
