// scripts/pack joins a launcher and a jar into an executable deploy archive that the archive test
// accepts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"
#include "zuraradi/java/launcher/jar_handler.h"
#include "zuraradi/java/launcher/zip_fixture.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using testing_zip::MakeArchive;
using testing_zip::WriteTempFile;

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  REQUIRE(n > 0);
  return std::string(path, static_cast<size_t>(n));
}

// scripts/pack's output and status, run on the given paths.
e2e::Run PackRun(const std::string& launcher, const std::string& jar, const std::string& out) {
  return e2e::RunCommand(std::string(VORNEL_SOURCE_DIR) + "/scripts/pack '" + launcher + "' '" +
                         jar + "' '" + out + "'");
}

int Pack(const std::string& launcher, const std::string& jar, const std::string& out) {
  std::string command = std::string(VORNEL_SOURCE_DIR) + "/scripts/pack '" + launcher + "' '" +
                        jar + "' '" + out + "' 2>/dev/null";
  return system(command.c_str());
}

TEST_CASE("pack makes an executable deploy archive and adds the build platform") {
  std::string jar = WriteTempFile(
      "app.jar", MakeArchive("", {{"META-INF/MANIFEST.MF",
                                   "Manifest-Version: 1.0\r\nMain-Class: com.example.Main\r\n"},
                                  {"com/example/Main.class", "not really a class"}}));
  std::string out = WriteTempFile("packed", "");
  REQUIRE(Pack(SelfPath(), jar, out) == 0);
  EXPECT(access(out.c_str(), X_OK) == 0);
  JarHandler handler(out);
  EXPECT(handler.IsExecutableJar());
  EXPECT_EQ(handler.ManifestValueFor("main-class"), "com.example.Main");
  EXPECT(JarHandler::IsArchMatch(handler.ManifestValueFor("build-vplatform")));
}

TEST_CASE("pack refuses a jar without a main class and a launcher that is no ELF file") {
  std::string no_main =
      WriteTempFile("nomain.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "X: y\n"}}));
  std::string good = WriteTempFile(
      "good.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  std::string out = WriteTempFile("refused", "");
  EXPECT_NE(Pack(SelfPath(), no_main, out), 0);
  EXPECT_NE(Pack(good, good, out), 0);
}

TEST_CASE("pack says that a jar which is no zip archive is not one") {
  const std::string jar = WriteTempFile("text.jar", "Main-Class: a.B\n");
  const std::string out = WriteTempFile("unpacked", "");
  const e2e::Run run = e2e::RunCommand(std::string(VORNEL_SOURCE_DIR) + "/scripts/pack '" +
                                       SelfPath() + "' '" + jar + "' '" + out + "'");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(e2e::Contains(run.output, jar + " is not a zip archive"));
  EXPECT_FALSE(e2e::Contains(run.output, "Main-Class"));
}

TEST_CASE("pack names a start-up script before a jar's zip data, and takes it after zip -A") {
  // The zip's offsets count from its own start, after the script, as `cat script app.jar` makes.
  const std::string jar = WriteTempFile(
      "script.jar", "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n" +
                        MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  const std::string out = WriteTempFile("script_out", "before");
  const e2e::Run run = PackRun(SelfPath(), jar, out);
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(e2e::Contains(run.output, "pack: " + jar + " has bytes before its zip data"));
  EXPECT_FALSE(e2e::Contains(run.output, "not a zip archive"));
  EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
  REQUIRE_EQ(e2e::RunCommand("zip -qA '" + jar + "'").status, 0);
  REQUIRE(Pack(SelfPath(), jar, out) == 0);
  EXPECT_EQ(JarHandler(out).MainClass(), "a.B");

  // unzip warns of bytes before the zip data of this one too, whose comment holds an empty end
  // record, but zip -A does not mend it: it is a broken zip, not one behind a script.
  const std::string broken = WriteTempFile("false_end.jar", "");
  REQUIRE_EQ(e2e::RunCommand("python3 -c 'import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                             "  z.writestr(\"META-INF/MANIFEST.MF\", \"Main-Class: a.B\\n\")\n"
                             "  z.comment = b\"PK\\x05\\x06\" + bytes(18)\n' '" +
                             broken + "'")
                 .status,
             0);
  const e2e::Run broken_run = PackRun(SelfPath(), broken, out);
  CAPTURE(broken_run.output);
  EXPECT_EQ(broken_run.status, 1);
  EXPECT(e2e::Contains(broken_run.output, broken + " is not a zip archive"));
}

TEST_CASE("pack refuses a manifest whose lines end with a carriage return alone") {
  // The JVM reads both; the launcher would read one line, which in the second names the class
  // "a.BManifest-Version: 1.0".
  const char* const kManifests[] = {
      "Manifest-Version: 1.0\rMain-Class: a.B\r\r",
      "Main-Class: a.B\rManifest-Version: 1.0\r",
  };
  for (const char* manifest : kManifests) {
    CAPTURE(manifest);
    const std::string jar =
        WriteTempFile("cr.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", manifest}}));
    const std::string out = WriteTempFile("cr_out", "before");
    const e2e::Run run = PackRun(SelfPath(), jar, out);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 1);
    EXPECT(e2e::Contains(run.output, "pack: the manifest of " + jar +
                                         " ends its lines with a carriage return alone"));
    EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
  }
  // One line ended by a carriage return is read the same by both.
  const std::string one_line = WriteTempFile(
      "cr_one.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\r"}}));
  const std::string out = WriteTempFile("cr_one_out", "");
  REQUIRE(Pack(SelfPath(), one_line, out) == 0);
  EXPECT_EQ(JarHandler(out).MainClass(), "a.B");
}

TEST_CASE("pack refuses a signed jar it would have to give a build platform") {
  // Many entries after the signature file: a check that stops reading the listing at its first
  // match must still see the jar as signed while the rest of the listing is being written.
  testing_zip::Entries entries = {
      {"META-INF/MANIFEST.MF", "Main-Class: a.B\n"},
      {"META-INF/SIGNER.SF", "Signature-Version: 1.0\n"},
      {"META-INF/SIGNER.RSA", "not really a signature"}};
  for (int i = 0; i < 3000; ++i) entries.emplace_back("a/C" + std::to_string(i) + ".class", "");
  const std::string signed_jar = WriteTempFile("signed.jar", MakeArchive("", entries));
  const std::string out = WriteTempFile("signed_out", "");
  const e2e::Run run = e2e::RunCommand(std::string(VORNEL_SOURCE_DIR) + "/scripts/pack '" +
                                       SelfPath() + "' '" + signed_jar + "' '" + out + "'");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(e2e::Contains(run.output, "is signed and its manifest has no Build-Vplatform"));
  // With the attribute there before signing, pack leaves the manifest alone.
  const std::string ready = WriteTempFile(
      "ready.jar",
      MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\nBuild-Vplatform: gcc-12-k8\n"},
                       {"META-INF/SIGNER.SF", "Signature-Version: 1.0\n"}}));
  REQUIRE(Pack(SelfPath(), ready, out) == 0);
  EXPECT(JarHandler(out).IsExecutableJar());
}

TEST_CASE("pack refuses a build platform of another processor family") {
  // The launcher would answer every start of such an archive with "missing or corrupt".
  const std::string out = WriteTempFile("foreign_out", "");
  // Of a repeated name the launcher reads the last.
  for (const char* before : {"", "Build-Vplatform: gcc-12-k8\n"}) {
    for (const char* platform : {"gcc-12-aarch64", "gcc-12-ppc"}) {
      CAPTURE(before);
      CAPTURE(platform);
      const std::string jar = WriteTempFile(
          "foreign.jar", MakeArchive("", {{"META-INF/MANIFEST.MF",
                                           std::string("Main-Class: a.B\n") + before +
                                               "Build-Vplatform: " + platform + "\n"}}));
      const e2e::Run run = PackRun(SelfPath(), jar, out);
      CAPTURE(run.output);
      EXPECT_EQ(run.status, 1);
      EXPECT(e2e::Contains(run.output, std::string("names Build-Vplatform \"") + platform + "\""));
    }
  }
  for (const char* platform : {"gcc-12-k8", "gcc-4-piii"}) {
    CAPTURE(platform);
    const std::string jar = WriteTempFile(
        "native.jar",
        MakeArchive("", {{"META-INF/MANIFEST.MF",
                          std::string("Main-Class: a.B\r\nBuild-Vplatform: ") + platform +
                              "\r\n"}}));
    REQUIRE(Pack(SelfPath(), jar, out) == 0);
    EXPECT(JarHandler(out).IsExecutableJar());
  }
}

TEST_CASE("pack refuses an output that is a directory and writes nothing into it") {
  const std::string jar = WriteTempFile(
      "dir_app.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  const std::string dir = jar.substr(0, jar.rfind('/')) + "/out_dir";
  REQUIRE(mkdir(dir.c_str(), 0755) == 0);
  const e2e::Run run = PackRun(SelfPath(), jar, dir);
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(e2e::Contains(run.output, dir + " is a directory"));
  EXPECT(std::filesystem::is_empty(dir));
}

TEST_CASE("pack says which jar zip -A refuses when it is a zip64 archive") {
  // One entry more than the 16-bit count of a plain zip's end record holds: the jar has the
  // zip64 end records, which zip -A does not adjust.
  const std::string jar = WriteTempFile("zip64.jar", "");
  const e2e::Run made = e2e::RunCommand(
      "python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
      "  z.writestr(\"META-INF/MANIFEST.MF\", \"Main-Class: a.B\\n\")\n"
      "  for i in range(65535): z.writestr(\"a/C%d.class\" % i, \"\")\n' '" +
      jar + "'");
  REQUIRE_EQ(made.status, 0);
  // In a directory of its own, which must hold nothing else after the refusal.
  const std::string dir = jar.substr(0, jar.rfind('/')) + "/zip64_dir";
  REQUIRE(mkdir(dir.c_str(), 0755) == 0);
  const std::string out = dir + "/zip64_out";
  REQUIRE(system(("printf before >'" + out + "'").c_str()) == 0);
  const e2e::Run run = PackRun(SelfPath(), jar, out);
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 1);
  EXPECT(e2e::Contains(run.output, "pack: zip -A could not make the offsets of " + jar +
                                       " absolute; it refuses a zip64 archive"));
  EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    CAPTURE(entry.path().string());
    EXPECT_EQ(entry.path().string(), out);
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_CASE("pack names the output it cannot write for want of space, and blames no zip64 archive") {
  // A file system holding a 100 KB launcher: of 256 KiB, the launcher and jar joined fit beside
  // it, zip's rewritten copy of them does not; of 160 KiB, they do not fit either.
  const std::string jar = WriteTempFile(
      "full_app.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  const std::string dir = jar.substr(0, jar.rfind('/')) + "/full_fs";
  REQUIRE(mkdir(dir.c_str(), 0755) == 0);
  const std::string out = dir + "/prog";
  struct Case {
    const char* size;
    std::string said;
  };
  const Case kCases[] = {
      {"256k", "pack: zip -A could not write " + out + " with the offsets of " + jar +
                   " made absolute (zip's status 14, its message above)\n"},
      {"160k", "pack: cannot write " + out + ": No space left on device\n"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.size);
    const e2e::Run run = e2e::RunCommand(
        "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=" +
        std::string(c.size) +
        " tmpfs \"$0\" &&"
        " { printf \"\\177ELF\"; head -c 100000 /dev/zero; } >\"$0/launcher\" &&"
        " \"$1\" \"$0/launcher\" \"$2\" \"$0/prog\"; echo \"status $?\"; ls -A \"$0\"' '" +
        dir + "' '" + std::string(VORNEL_SOURCE_DIR) + "/scripts/pack' '" + jar + "'");
    CAPTURE(run.output);
    EXPECT(e2e::Contains(run.output, "No space left on device"));
    EXPECT(e2e::Contains(run.output, c.said));
    EXPECT_FALSE(e2e::Contains(run.output, "zip64"));
    EXPECT(e2e::Contains(run.output, "status 1\nlauncher\n"));  // nothing left beside the launcher
  }
}

TEST_CASE("pack refuses an output it cannot write as a regular file, in one line of its own") {
  const std::string jar = WriteTempFile(
      "out_app.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}}));
  const std::string base = jar.substr(0, jar.rfind('/'));
  const std::string fifo = base + "/out_fifo";
  REQUIRE(mkfifo(fifo.c_str(), 0644) == 0);
  struct Case {
    std::string out;
    std::string said;
  };
  const Case kCases[] = {
      {base + "/no_such_dir/prog", "pack: no directory " + base + "/no_such_dir to write " + base +
                                       "/no_such_dir/prog in\n"},
      {base + "/prog_dir/", "pack: " + base + "/prog_dir/ ends with \"/\", naming a directory; "
                                              "name the executable to write\n"},
      {"", "pack: the output path is empty; name the executable to write\n"},
      // Replaced by the program, the FIFO would be lost.
      {fifo, "pack: " + fifo + " is not a regular file; name the executable to write\n"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.out);
    const e2e::Run run = PackRun(SelfPath(), jar, c.out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.said);
  }
  struct stat st;
  REQUIRE(lstat(fifo.c_str(), &st) == 0);
  EXPECT(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(base + "/no_such_dir"));
}

TEST_CASE("pack reads the manifest's main section with its continuation lines, as the launcher") {
  struct Case {
    const char* manifest;
    const char* main_class;  // empty: refused
  };
  const Case kCases[] = {
      // A Build-Vplatform continued on the next line names this processor family all the same.
      {"Manifest-Version: 1.0\r\nMain-Class: a.\r\n B\r\nBuild-Vplatform: gcc-12-\r\n k8\r\n\r\n",
       "a.B"},
      {"Main-Class: a.B\nBuild-Vplatform: gcc-12\n -k8\n", "a.B"},
      // Attributes of an entry's section are not the archive's: pack adds the build platform.
      {"Main-Class: a.B\n\nName: a/B.class\nBuild-Vplatform: gcc-12-k8\n", "a.B"},
      {"Manifest-Version: 1.0\n\nName: a/B.class\nMain-Class: a.B\n", ""},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.manifest);
    const std::string jar =
        WriteTempFile("sections.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", c.manifest}}));
    const std::string out = WriteTempFile("sections_out", "before");
    const e2e::Run run = PackRun(SelfPath(), jar, out);
    CAPTURE(run.output);
    if (*c.main_class == '\0') {
      EXPECT_EQ(run.status, 1);
      EXPECT(e2e::Contains(run.output, "pack: the manifest of " + jar +
                                           " names no Main-Class in its main section"));
      EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
      continue;
    }
    REQUIRE_EQ(run.status, 0);
    JarHandler handler(out);
    EXPECT(handler.IsExecutableJar());
    EXPECT_EQ(handler.MainClass(), c.main_class);
  }
}

TEST_CASE("pack keeps the last of several manifests, the one the JVM reads") {
  // A jar merged from others may hold the name twice; the launcher would read the first copy.
  const std::string jar = WriteTempFile(
      "two_manifests.jar",
      MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.Old\n"},
                       {"a/B.class", "not really a class"},
                       {"META-INF/MANIFEST.MF", "Main-Class: a.New\nClass-Path: lib.jar\n"}}));
  const std::string out = WriteTempFile("two_manifests_out", "");
  const e2e::Run run = PackRun(SelfPath(), jar, out);
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  JarHandler handler(out);
  EXPECT(handler.IsExecutableJar());
  EXPECT_EQ(handler.MainClass(), "a.New");
  EXPECT_EQ(handler.ManifestValueFor("class-path"), "lib.jar");
  const e2e::Run names = e2e::RunCommand("unzip -Z1 '" + out + "' 2>/dev/null");
  EXPECT_EQ(names.output, "a/B.class\nMETA-INF/MANIFEST.MF\n");
}

// Sets a 16-bit field of the first entry's local header and directory record, `local_at` and
// `directory_at` bytes into them.
void SetHeaderField(std::string* archive, size_t local_at, size_t directory_at, uint16_t value) {
  for (const auto& [signature, at] : {std::pair<std::string, size_t>{"PK\x03\x04", local_at},
                                      std::pair<std::string, size_t>{"PK\x01\x02", directory_at}}) {
    const size_t header = archive->find(signature);
    REQUIRE(header != std::string::npos);
    (*archive)[header + at] = static_cast<char>(value & 0xFF);
    (*archive)[header + at + 1] = static_cast<char>(value >> 8);
  }
}

TEST_CASE("pack names a manifest that java cannot read for its method or encryption") {
  struct Case {
    size_t local_at, directory_at;
    uint16_t value;
    const char* what;
  };
  const Case kCases[] = {
      // The method, named as unzip lists it.
      {8, 10, 12, "compressed with \"bzp2\""},
      {8, 10, 14, "compressed with \"lzma\""},
      {8, 10, 9, "compressed with \"d64N\""},
      // The flags' encryption bit.
      {6, 8, 1, "encrypted"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.what);
    std::string archive = MakeArchive("", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n"}});
    SetHeaderField(&archive, c.local_at, c.directory_at, c.value);
    const std::string jar = WriteTempFile("unreadable.jar", archive);
    const std::string out = WriteTempFile("unreadable_out", "before");
    const e2e::Run run = PackRun(SelfPath(), jar, out);
    EXPECT_EQ(run.status, 1);
    EXPECT(e2e::Contains(run.output, "pack: the manifest of " + jar + " is " + c.what +
                                         ", which neither java nor the launcher reads (\"Invalid "
                                         "or corrupt jarfile\")"));
    EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
  }
}

TEST_CASE("pack reads a manifest whose entry sections fill more than a pipe holds") {
  // A signed jar's manifest holds a digest section for each of its entries.
  std::string manifest = "Main-Class: a.B\nBuild-Vplatform: gcc-12-k8\n\n";
  for (int i = 0; manifest.size() < 256 * 1024; ++i) {
    manifest += "Name: a/C" + std::to_string(i) + ".class\nSHA-256-Digest: " +
                std::string(44, 'A') + "\n\n";
  }
  const std::string jar =
      WriteTempFile("digests.jar", MakeArchive("", {{"META-INF/MANIFEST.MF", manifest}}));
  const std::string out = WriteTempFile("digests_out", "");
  const e2e::Run run = PackRun(SelfPath(), jar, out);
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  JarHandler handler(out);
  EXPECT(handler.IsExecutableJar());
  EXPECT_EQ(handler.MainClass(), "a.B");
}

TEST_CASE("pack names a jar without a manifest as such") {
  const std::string jar =
      WriteTempFile("no_manifest.jar", MakeArchive("", {{"a/B.class", "not really a class"}}));
  const std::string out = WriteTempFile("no_manifest_out", "before");
  const e2e::Run run = PackRun(SelfPath(), jar, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "pack: " + jar + " has no manifest (META-INF/MANIFEST.MF) to name its Main-Class\n");
  EXPECT_EQ(std::filesystem::file_size(out), 6u);  // left as it was
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
