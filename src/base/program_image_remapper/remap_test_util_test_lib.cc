/*
 * Gives the remapping tests a view of the process's own mappings and memory whose place and
 * contents are known. Pattern files are mapped over an address range reserved beforehand, which is
 * how they get their huge-page alignment. Failures in the mapping helpers go through ChildCheck
 * and end the whole process, so those helpers belong in a forked child.
 */
#include "base/program_image_remapper/remap_test_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace remap_test {

Mapping MappingAt(const void* addr) {
  Mapping result;
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return result;
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  char line[4096];
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long start, end;
    char perms[8];
    int name_at = 0;
    // The count covers only the two addresses and the permissions; skipped fields and %n do not
    // add to it. name_at stays 0 if the line ends before the name column is reached.
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &name_at) < 3) continue;
    if (a < start || a >= end) continue;
    result.found = true;
    result.perms = perms;
    std::string name = name_at > 0 ? line + name_at : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    result.name = name;
    break;
  }
  fclose(f);
  return result;
}

void ChildCheck(bool ok, const std::string& message) {
  if (ok) return;
  const std::string text = "child check failed: " + message + "\n";
  (void)!write(2, text.data(), text.size());
  // _exit skips the exit handlers and stdio buffers that the child inherited from its parent, so
  // nothing of the parent's is run or printed twice.
  _exit(1);
}

char* ReserveAligned(size_t length) {
  // Rounding up uses less than one of the two extra huge pages, so at least one remains reserved
  // behind the result.
  void* raw = mmap(nullptr, length + 2 * kHugePage, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ChildCheck(raw != MAP_FAILED, "reserve");
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) / kHugePage * kHugePage;
  return reinterpret_cast<char*>(aligned);
}

char* MapPatternFileAligned(const std::string& dir, size_t length, std::string* path) {
  *path = dir + "/pattern";
  const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ChildCheck(fd >= 0, "create " + *path);
  std::vector<char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(PatternByte(i));
  ChildCheck(write(fd, bytes.data(), length) == static_cast<ssize_t>(length), "write pattern");
  char* at = ReserveAligned(length);
  // MAP_FIXED replaces whatever is at the address; here that is the reservation just made, so no
  // other mapping is hit.
  void* mapped = mmap(at, length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
  // The mapping keeps the file open by itself.
  close(fd);
  ChildCheck(mapped == at, "map pattern file");
  return at;
}

bool HasPattern(const char* p, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<uint8_t>(p[i]) != PatternByte(i)) return false;
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
  char dir[] = "/tmp/remap_testXXXXXX";
  path_ = mkdtemp(dir);
}

TempDir::~TempDir() {
  const std::string cmd = "rm -rf " + path_;
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string full = path_ + "/" + name;
  FILE* f = fopen(full.c_str(), "w");
  if (f != nullptr) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return full;
}

}  // namespace remap_test
