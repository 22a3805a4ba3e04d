// Test helper: a fresh directory under /tmp for the life of the object, removed with everything in
// it when the object goes.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <fstream>
#include <string>

#include "testing/test.h"

namespace testing {

class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/vornel_testXXXXXX";
    REQUIRE(mkdtemp(dir) != nullptr);
    path_ = dir;
  }
  ~TempDir() {
    if (system(("rm -rf '" + path_ + "'").c_str()) != 0) MESSAGE("could not remove " << path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Replaces the file `name` in the directory with `bytes`.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  std::string path_;
};

}  // namespace testing

#endif  // TESTING_TEMP_DIR_H_
