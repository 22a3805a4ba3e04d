/*
 * Splits the class path at each ':' and rebuilds it in order, copying plain elements and putting
 * the archives found on disk in the place of each wildcard element. The output string is written
 * only after the whole input has been walked. Relative elements are looked up from the process's
 * current directory.
 */
#include "zuraradi/java/launcher/classpath_wildcards.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

bool IsWildcard(std::string_view element) {
  if (element == "*") return true;
  return element.size() >= 2 && element.back() == '*' && element[element.size() - 2] == '/';
}

bool IsArchiveName(std::string_view name) {
  // A ':' in a file name would read as a separator once the list is joined.
  if (name.size() < 4 || name.find(':') != std::string_view::npos) return false;
  std::string_view suffix = name.substr(name.size() - 4);
  return suffix == ".jar" || suffix == ".JAR";
}

// Appends `directory` + name for every archive in `directory` ("" is the current directory).
void AppendArchives(const std::string& directory, std::vector<std::string>* out) {
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  // A directory that cannot be opened adds nothing, so its element disappears from the result.
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    if (IsArchiveName(entry->d_name)) out->push_back(directory + entry->d_name);
  }
  closedir(dir);
}

}  // namespace

bool ExpandClasspathWildcards(const char* original_classpath, std::string* replacement) {
  CHECK(original_classpath != nullptr);
  CHECK(replacement != nullptr);
  std::string_view classpath(original_classpath);
  if (classpath.find('*') == std::string_view::npos) {
    VLOG(2) << "Java Launcher, classpath wildcard expansion: none.";
    return false;
  }
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    size_t end = classpath.find(':', start);
    std::string element(classpath.substr(start, end == std::string_view::npos ? end : end - start));
    // The check uses the literal text, so a file really named "*" wins over expansion.
    if (!IsWildcard(element) || access(element.c_str(), F_OK) == 0) {
      result.push_back(element);
    } else {
      AppendArchives(element.substr(0, element.size() - 1), &result);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  replacement->clear();
  for (size_t i = 0; i < result.size(); ++i) {
    if (i > 0) replacement->push_back(':');
    replacement->append(result[i]);
  }
  VLOG(2) << "Java Launcher, classpath wildcard expansion: yes.";
  return true;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
