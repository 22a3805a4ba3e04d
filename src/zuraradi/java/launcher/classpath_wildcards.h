// Class-path wildcard expansion: an element "dir/*" (or a lone "*") stands for every ".jar" or
// ".JAR" file in that directory, in directory-listing order. Keeps no state; runs on one thread.
#ifndef ZURARADI_JAVA_LAUNCHER_CLASSPATH_WILDCARDS_H_
#define ZURARADI_JAVA_LAUNCHER_CLASSPATH_WILDCARDS_H_

#include <string>

namespace zuraradi_java_launcher {
namespace internal {

// When `original_classpath` contains a "*" anywhere, stores the expanded class path in
// `replacement` and returns true (also when no element was a wildcard); otherwise leaves
// `replacement` alone and returns false. Both arguments must be non-null.
bool ExpandClasspathWildcards(const char* original_classpath, std::string* replacement);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_CLASSPATH_WILDCARDS_H_
