// Test fixtures: writes small stored zip archives, optionally behind a prefix (such as an ELF
// image), with every offset counted from the start of the whole file.
#ifndef ZURARADI_JAVA_LAUNCHER_ZIP_FIXTURE_H_
#define ZURARADI_JAVA_LAUNCHER_ZIP_FIXTURE_H_

#include <string>
#include <utility>
#include <vector>

namespace zuraradi_java_launcher {
namespace testing_zip {

using Entries = std::vector<std::pair<std::string, std::string>>;  // (name, contents)

// The bytes of `prefix` followed by a zip of `entries`.
std::string MakeArchive(const std::string& prefix, const Entries& entries);

// A prefix that starts like an ELF image.
std::string ElfPrefix();

// Writes `contents` to a new file under the test's temporary directory; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& contents);

}  // namespace testing_zip
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_ZIP_FIXTURE_H_
