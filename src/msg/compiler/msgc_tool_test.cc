/*
 * Runs the msgc binary as a child process on small schemas written to a scratch directory, then
 * checks its exit status, its output and the descriptor file it leaves behind. The expected bytes
 * come from a Compiler in the test's own process that is given the same source text, so the tool
 * and the library are held to one result. Failing runs check the exact error text and the exit
 * codes.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "msg/compiler/compiler.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

// A scratch directory, removed with what the test wrote into it.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TEST_TMPDIR");
    // mkdtemp replaces the six X's in place, so path_ holds the real directory name afterwards.
    path_ = std::string(base != nullptr ? base : "/tmp") + "/msgc_tool.XXXXXX";
    REQUIRE(mkdtemp(path_.data()) != nullptr);
  }
  ~Scratch() {
    for (const std::string& f : files_) std::remove(f.c_str());
    // rmdir removes only an empty directory, so each file in it has to be listed in files_ first,
    // including one the child wrote.
    rmdir(path_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = path_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    REQUIRE(f != nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string Read(const std::string& name) {
    std::string text;
    FILE* f = std::fopen((path_ + "/" + name).c_str(), "rb");
    // A missing file reads as empty text, so an empty result does not tell the two apart.
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

::testing::ChildResult RunMsgc(std::vector<std::string> args) {
  return ::testing::RunInChild([&] {
    std::vector<char*> argv = {const_cast<char*>(MSGC_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(MSGC_BINARY, argv.data());
    // Reached only if execv fails; _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  });
}

TEST_CASE("msgc in a child process writes the compiler's bytes or the errors") {
  Scratch scratch;
  const std::string good = "package t;\nmessage A { optional int32 x = 1 [default = 0x10]; }\n";
  scratch.Write("good.proto", good);
  scratch.Write("bad.proto", "message A {\n  optional Missing m = 1;\n}\n");
  std::string out = scratch.path() + "/good.bin";
  ::testing::ChildResult r =
      RunMsgc({"-I", scratch.path(), "--descriptor_out=" + out, "good.proto"});
  scratch.Write("good.bin", scratch.Read("good.bin"));  // removed with the directory
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  Compiler compiler;
  compiler.AddSource("good.proto", good);
  std::string expected;
  REQUIRE(compiler.Compile("good.proto", &expected));
  EXPECT_EQ(scratch.Read("good.bin"), expected);

  r = RunMsgc(
      {"-I" + scratch.path(), "--descriptor_out=" + scratch.path() + "/bad.bin", "bad.proto"});
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "bad.proto:2:12: \"Missing\" is not defined.\n");
  EXPECT_EQ(scratch.Read("bad.bin"), "");

  r = RunMsgc({"good.proto"});
  EXPECT_EQ(r.exit_status, 2);
}

}  // namespace
}  // namespace msg::compiler
