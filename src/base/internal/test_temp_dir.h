// A temporary directory for a test under /tmp, removed with everything in it when the object goes
// away. For tests only; not thread-safe.
#ifndef BASE_INTERNAL_TEST_TEMP_DIR_H_
#define BASE_INTERNAL_TEST_TEMP_DIR_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace base_internal_testing {

class TestTempDir {
 public:
  TestTempDir() {
    char templ[] = "/tmp/base_test.XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    path_ = templ;
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;
  ~TestTempDir() {
    constexpr int kMaxOpenDescriptors = 16;
    nftw(path_.c_str(), &RemoveEntry, kMaxOpenDescriptors, FTW_DEPTH | FTW_PHYS);
  }

  const std::string& path() const { return path_; }

 private:
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }

  std::string path_;
};

}  // namespace base_internal_testing

#endif  // BASE_INTERNAL_TEST_TEMP_DIR_H_
