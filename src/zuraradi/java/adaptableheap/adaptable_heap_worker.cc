#include "zuraradi/java/adaptableheap/adaptable_heap_worker.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace adaptable_heap_worker {

namespace {

constexpr char kHsperfDirPrefix[] = "/tmp/hsperfdata_";
constexpr size_t kPasswdBufferBytes = 16384;

// Holds the performance-data file open for the worker.
class HsperfFile : public hsperf_reader::HsperfReaderInterface {
 public:
  explicit HsperfFile(int fd) : fd_(fd) {}
  ~HsperfFile() override { close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string AhsWorker::HsperfPath(std::string_view user, int pid) {
  return std::string(kHsperfDirPrefix) + std::string(user) + "/" + std::to_string(pid);
}

core::StatusOr<std::unique_ptr<hsperf_reader::HsperfReaderInterface>>
AhsWorker::CreateHsperfReader() {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(kPasswdBufferBytes);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return core::NotFoundError("no user name for the effective user id");
  }
  const std::string path = HsperfPath(found->pw_name, getpid());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::NotFoundError("cannot open the JVM's performance data at " + path);
  return std::unique_ptr<hsperf_reader::HsperfReaderInterface>(new HsperfFile(fd));
}

core::StatusOr<std::unique_ptr<AhsWorker>> AhsWorker::Create(
    const AhsOptions&, std::unique_ptr<hsperf_reader::HsperfReaderInterface>,
    std::unique_ptr<tesk::MemoryUpscalingDataReader>, FlagAddressFunction) {
  return core::UnimplementedError("the heap-sizing passes are not available yet");
}

core::Status AhsWorker::Work() {
  return core::UnimplementedError("the heap-sizing passes are not available yet");
}

}  // namespace adaptable_heap_worker
