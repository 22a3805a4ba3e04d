// Helpers of the huge-page remapping tests: mapping lookups, aligned test mappings, fixture files
// for the system switches, and checks that end a forked child with a message.
#ifndef BASE_PROGRAM_IMAGE_REMAPPER_REMAP_TEST_UTIL_H_
#define BASE_PROGRAM_IMAGE_REMAPPER_REMAP_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace remap_test {

inline constexpr size_t kHugePage = 2 << 20;

// The maps line that holds `addr`: its permissions and file name ("" for anonymous memory).
struct Mapping {
  bool found = false;
  std::string perms;
  std::string name;
};
Mapping MappingAt(const void* addr);

// Whether the runtime keeps a thread of its own in every process (the thread sanitizer does), so
// that no process is ever single-threaded.
inline constexpr bool kRuntimeHasOwnThread =
#ifdef __SANITIZE_THREAD__
    true;
#else
    false;
#endif

// In a forked child: writes the message to standard error and exits with status 1 unless ok.
void ChildCheck(bool ok, const std::string& message);

// `length` bytes reserved at a huge-page boundary (an extra huge page stays reserved after it).
char* ReserveAligned(size_t length);

// A file of `length` bytes whose byte i is PatternByte(i), mapped read-only at a huge-page
// boundary. Its path is stored in *path.
char* MapPatternFileAligned(const std::string& dir, size_t length, std::string* path);
inline uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 12)); }
bool HasPattern(const char* p, size_t length);

// A fresh temporary directory, removed with its files by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `text` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace remap_test

#endif  // BASE_PROGRAM_IMAGE_REMAPPER_REMAP_TEST_UTIL_H_
