// A file for a fuzz target to fill with each input and hand to a reader: it lies in a directory of
// its own under /tmp, made when the object is, and both are removed when the object goes (a
// function-local static: at the process's exit).
#ifndef TESTING_FUZZ_FILE_H_
#define TESTING_FUZZ_FILE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/log/check.h"

namespace testing {

class FuzzFile {
 public:
  // `tag` names the directory, `name` the file in it.
  FuzzFile(std::string_view tag, std::string_view name) {
    std::string dir = "/tmp/" + std::string(tag) + ".XXXXXX";
    CHECK(mkdtemp(dir.data()) != nullptr) << dir;
    dir_ = dir;
    path_ = dir_ + "/" + std::string(name);
  }
  ~FuzzFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  FuzzFile(const FuzzFile&) = delete;
  FuzzFile& operator=(const FuzzFile&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file's contents with `contents`.
  void Write(std::string_view contents) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK_GE(fd, 0) << path_;
    CHECK_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace testing

#endif  // TESTING_FUZZ_FILE_H_
