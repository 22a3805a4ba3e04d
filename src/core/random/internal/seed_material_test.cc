/*
 * Drives ReadSeedMaterial with a fake entropy function and temporary files, then tries the real
 * system source and the fatal exit. The fake records its calls in globals shared by the tests, so
 * a test has to reset them before it relies on the recorded pieces or on the point of failure.
 */
#include "core/random/internal/seed_material.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace random_internal {
namespace {

using seed_material_internal::ReadSeedMaterial;

std::vector<size_t> calls;
// Number of successful calls after which the fake fails; SIZE_MAX lets every call succeed.
size_t fail_at_call = SIZE_MAX;

// A failed call is not recorded, so once the count reaches fail_at_call the fake goes on failing
// until calls is cleared.
int FakeGetEntropy(void* buffer, size_t length) {
  if (calls.size() == fail_at_call) {
    errno = ENOSYS;
    return -1;
  }
  calls.push_back(length);
  std::memset(buffer, 0xAB, length);
  return 0;
}

std::string WriteTempFile(const std::string& contents) {
  // mkstemp replaces the X characters in place, so the array must be writable and holds the real
  // name afterwards. The caller unlinks the file.
  char path[] = "/tmp/seed_material_test_XXXXXX";
  const int fd = mkstemp(path);
  REQUIRE_GE(fd, 0);
  REQUIRE_EQ(write(fd, contents.data(), contents.size()),
             static_cast<ssize_t>(contents.size()));
  close(fd);
  return path;
}

TEST_CASE("Seed material comes from getentropy in pieces of at most 256 bytes") {
  calls.clear();
  fail_at_call = SIZE_MAX;
  std::vector<uint32_t> words(300, 0);
  EXPECT(ReadSeedMaterial(Span<uint32_t>(words), FakeGetEntropy, "/nonexistent"));
  // 300 words are 1200 bytes: 4 * 256 + 176.
  EXPECT_EQ(calls, (std::vector<size_t>{256, 256, 256, 256, 176}));
  for (uint32_t w : words) EXPECT_EQ(w, 0xABABABABu);

  calls.clear();
  EXPECT(ReadSeedMaterial(Span<uint32_t>(words.data(), 0), FakeGetEntropy, "/nonexistent"));
  EXPECT(calls.empty());
  EXPECT_FALSE(ReadSeedMaterial(Span<uint32_t>(), FakeGetEntropy, "/nonexistent"));
}

TEST_CASE("A failing getentropy falls back to reading the whole buffer from the file") {
  std::string contents;
  for (int i = 0; i < 1300; ++i) contents.push_back(static_cast<char>(i * 7));
  const std::string path = WriteTempFile(contents);
  std::vector<uint32_t> words(300, 0);

  calls.clear();
  fail_at_call = 2;  // the first two pieces succeed, the third fails
  EXPECT(ReadSeedMaterial(Span<uint32_t>(words), FakeGetEntropy, path.c_str()));
  // The first 512 bytes had been filled with 0xAB by the fake, so a match over all 1200 shows that
  // the file read started again at the beginning. The file's 100 extra bytes are left unread.
  EXPECT_EQ(std::memcmp(words.data(), contents.data(), 1200), 0);

  // A file shorter than the buffer, or none at all, is a failure.
  const std::string short_path = WriteTempFile(contents.substr(0, 1199));
  calls.clear();
  fail_at_call = 0;
  EXPECT_FALSE(ReadSeedMaterial(Span<uint32_t>(words), FakeGetEntropy, short_path.c_str()));
  // calls is still empty here, so the fake fails at once again without a reset.
  EXPECT_FALSE(ReadSeedMaterial(Span<uint32_t>(words), FakeGetEntropy, "/nonexistent/x"));
  unlink(path.c_str());
  unlink(short_path.c_str());
}

TEST_CASE("The system's entropy fills a buffer") {
  std::vector<uint32_t> a(600, 0), b(600, 0);
  REQUIRE(ReadSeedMaterialFromOSEntropy(Span<uint32_t>(a)));
  REQUIRE(ReadSeedMaterialFromOSEntropy(Span<uint32_t>(b)));
  // Two independent draws of 2400 bytes are equal with negligible probability.
  EXPECT(a != b);
}

TEST_CASE("Missing entropy ends the process with its message (child)") {
  const auto r = testing::RunInChild([] { ThrowSeedGenException(); });
  EXPECT(r.Aborted());
  // rfind with position 0 can match only at the start, so the output must begin with the message.
  EXPECT_EQ(r.output.rfind("Failed generating seed-material for URBG.\n", 0), 0u);
}

}  // namespace
}  // namespace random_internal
}  // namespace core
