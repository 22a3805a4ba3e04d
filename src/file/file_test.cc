/*
 * Tests whole-file reads on real files in a fresh temporary directory, and Basename on plain
 * strings.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file/base/helpers.h"
#include "file/base/test_tree_factory.h"
#include "file/base/path.h"
#include "testing/test.h"

namespace file {
namespace {

TEST_CASE("GetContents reads whole files, binary and empty ones too, and reports errors") {
  file_testing::InitLocalFiles();
  std::string templ = "/tmp/file_test.XXXXXX";
  REQUIRE(mkdtemp(templ.data()) != nullptr);
  const std::string dir = templ;
  // At 100000 bytes this needs several of the reader's 16384-byte reads; i * 7 modulo 256 passes
  // through each byte value, zero included.
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const std::string& data : {std::string(), std::string("a\nb\n"), big}) {
    std::ofstream(dir + "/f", std::ios::binary | std::ios::trunc) << data;
    // Old text in the string shows that the content is replaced, not appended to.
    std::string got = "stale";
    EXPECT(GetContents(dir + "/f", &got, Defaults()).ok());
    EXPECT(got == data);
  }
  std::string got;
  core::Status missing = GetContents(dir + "/missing", &got, Defaults());
  EXPECT_EQ(missing.code(), core::StatusCode::kNotFound);
  EXPECT_FALSE(GetContents(dir, &got, Defaults()).ok());  // a directory
  // rmdir removes only an empty directory, so the file goes first.
  unlink((dir + "/f").c_str());
  rmdir(dir.c_str());
}

TEST_CASE("Basename is the text after the last slash") {
  EXPECT_EQ(Basename("/a/b/c.jar"), "c.jar");
  EXPECT_EQ(Basename("c.jar"), "c.jar");
  EXPECT_EQ(Basename("/a/"), "");
  EXPECT_EQ(Basename(""), "");
}

}  // namespace
}  // namespace file
