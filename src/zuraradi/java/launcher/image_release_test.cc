#include "zuraradi/java/launcher/image_release.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <array>
#include <cstdint>
#include <string>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
constexpr size_t kFilePages = 8;

// Whether the page at `address` is mapped in the process's page table.
bool Present(uintptr_t address) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  REQUIRE(fd >= 0);
  uint64_t entry = 0;
  const ssize_t got =
      pread(fd, &entry, sizeof(entry), static_cast<off_t>(address / kPage * sizeof(entry)));
  close(fd);
  REQUIRE(got == static_cast<ssize_t>(sizeof(entry)));
  return (entry >> 63) != 0;
}

// The byte that page `i` of the test file holds throughout.
char FileByte(size_t i) { return static_cast<char>('a' + i); }

TEST_CASE("ReleaseFilePagesIn lets go of a private file mapping's pages and keeps its copies") {
  char path[] = "/tmp/image_release_testXXXXXX";
  const int fd = mkstemp(path);
  REQUIRE(fd >= 0);
  unlink(path);
  std::string contents;
  for (size_t i = 0; i < kFilePages; ++i) contents.append(kPage, FileByte(i));
  REQUIRE(write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
  void* mapping = mmap(nullptr, contents.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  close(fd);
  REQUIRE(mapping != MAP_FAILED);
  volatile char* bytes = static_cast<volatile char*>(mapping);
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  // Every page read, pages 3 and 7 written (private copies), page 6 given back already.
  constexpr size_t kWritten[] = {3, 7};
  constexpr size_t kAbsent = 6;
  for (size_t i = 0; i < kFilePages; ++i) REQUIRE(bytes[i * kPage] == FileByte(i));
  for (size_t i : kWritten) bytes[i * kPage + 1] = 'X';
  REQUIRE(madvise(const_cast<char*>(bytes) + kAbsent * kPage, kPage, MADV_DONTNEED) == 0);
  for (size_t i = 0; i < kFilePages; ++i) {
    CAPTURE(i);
    REQUIRE(Present(start + i * kPage) == (i != kAbsent));
  }

    // The pages that were resident and held the file's bytes: 0, 1, 2, 4 and 5.
  EXPECT(ReleaseFilePagesIn(start, start + contents.size()) == 5 * kPage);
  for (size_t i = 0; i < kFilePages; ++i) {
    CAPTURE(i);
    const bool written = i == kWritten[0] || i == kWritten[1];
    EXPECT(Present(start + i * kPage) == written);
  }
  // Every page reads as before: the file's bytes again, the copies' own.
  for (size_t i = 0; i < kFilePages; ++i) {
    CAPTURE(i);
    const bool written = i == kWritten[0] || i == kWritten[1];
    EXPECT(bytes[i * kPage] == FileByte(i));
    EXPECT(bytes[i * kPage + 1] == (written ? 'X' : FileByte(i)));
  }
  munmap(mapping, contents.size());
}

// Read-only data of this program's image, over many pages.
constexpr size_t kImageDataBytes = size_t{256} << 10;
// Bytes of their own on every page (the linker leaves a file's runs of zeros unwritten).
constexpr std::array<char, kImageDataBytes> ImageData() {
  std::array<char, kImageDataBytes> data = {};
  for (size_t i = 0; i < kImageDataBytes; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}
constexpr std::array<char, kImageDataBytes> kImageData = ImageData();

// Reads every cache line of kImageData; returns a sum of its bytes by position.
uint64_t ReadImageData() {
  // Through a volatile pointer: the compiler knows the bytes and would not read them.
  const volatile char* data = kImageData.data();
  uint64_t total = 0;
  for (size_t i = 0; i < kImageDataBytes; i += 64) {
    total += static_cast<unsigned char>(data[i]) * (i + 1);
  }
  return total;
}

// The pages wholly inside kImageData that are mapped.
size_t PresentImageDataPages() {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(kImageData.data()) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(kImageData.data()) + kImageDataBytes) & ~(kPage - 1);
  size_t present = 0;
  for (uintptr_t page = from; page < to; page += kPage) present += Present(page);
  return present;
}

TEST_CASE("ReleaseProgramImagePages lets go of the executable's resident read-only pages") {
  const uint64_t before = ReadImageData();
  const size_t before_present = PresentImageDataPages();
  REQUIRE(before_present > 0);
  const size_t released = ReleaseProgramImagePages();
  const size_t present = PresentImageDataPages();
  EXPECT(released > 0);
  // Not every page need stay unmapped: a read of the data beside kImageData maps again a window
  // of pages around it at once.
  EXPECT(present * 4 <= before_present);
  // The code and the data are there again when reached.
  EXPECT(ReadImageData() == before);
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
