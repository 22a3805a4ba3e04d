/*
 * Checks JarHandler against small files that each test builds: manifest lookup, detection of
 * executable deploy archives, bytes after an ELF image, and processor matching. The tests are
 * mostly tables of cases, each case writing its contents to a temporary file and asking a handler
 * or a static method about it. Many different failures share one answer, an empty string or false,
 * so some tests also read the log to see which reason was given. CapturedLog supplies that text
 * and has to exist before the call under test.
 */
#include "zuraradi/java/launcher/jar_handler.h"

#include <elf.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_sink.h"
#include "testing/test.h"
#include "zuraradi/java/launcher/zip_fixture.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

using testing_zip::ElfPrefix;
using testing_zip::MakeArchive;
using testing_zip::WriteTempFile;

// Collects the text of every record logged while it lives, with verbose logging at level 2.
class CapturedLog : public core::LogSink {
 public:
  CapturedLog() : previous_v_(core::log_internal::GetVLogManager().UpdateGlobalV(2)) {
    // Registered last, once every member is constructed, because a record can reach Send as soon
    // as the sink is in the set.
    core::log_internal::AddLogSink(this);
  }
  ~CapturedLog() override {
    // Unregistered before the members go away, so no record arrives at a destroyed mutex or
    // string. The level is process-wide and is put back for the tests that follow.
    core::log_internal::RemoveLogSink(this);
    core::log_internal::GetVLogManager().UpdateGlobalV(previous_v_);
  }
  void Send(const core::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The newline ends each record, so a search for a one-line text cannot match across two
    // records.
    text_ += std::string(entry.text_message()) + "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  int previous_v_;
  std::mutex mu_;
  std::string text_;
};

// The archive follows an ELF prefix, so the same helper serves the manifest tests and the cases
// that need a file to be both ELF and zip.
std::string Manifest(const std::string& body) {
  return MakeArchive(ElfPrefix(), {{"META-INF/MANIFEST.MF", body}, {"Main.class", "x"}});
}

TEST_CASE("the manifest reader handles line ends, continuations and the case of names") {
  struct Case {
    const char* what;
    std::string manifest;
    std::string key;
    // Empty both for a missing key and for a header with no value; the lookup does not tell them
    // apart.
    std::string want;
  };
  // Keys are given in lower case, whatever the case in the manifest. The first section that has
  // the name decides, and within it the last repeat: for "sha", section x holds 1 then 2 and
  // section y holds 3, so the result is 2. One character after the colon is dropped unseen, which
  // turns "Main-Class:a.B" into ".B".
  const Case cases[] = {
      {"LF", "Manifest-Version: 1.0\nMain-Class: a.B\n\n", "main-class", "a.B"},
      {"CRLF", "Manifest-Version: 1.0\r\nMain-Class: a.B\r\n\r\n", "main-class", "a.B"},
      {"no final newline", "Manifest-Version: 1.0\nMain-Class: a.B", "main-class", "a.B"},
      {"last header then newline, no blank line", "Main-Class: a.B\n", "main-class", "a.B"},
      {"continuation", "Main-Class: com.exam\r\n ple.Main\r\nX: y\r\n", "main-class",
       "com.example.Main"},
      {"continuation at the end", "Main-Class: com.exam\n ple.Main", "main-class",
       "com.example.Main"},
      {"mixed-case name", "mAiN-cLaSs: a.B\n", "main-class", "a.B"},
      {"key with capitals is never found", "Main-Class: a.B\n", "Main-Class", ""},
      {"no blank after the colon loses a character", "Main-Class:a.B\n", "main-class", ".B"},
      {"empty value", "Main-Class:\nX: y\n", "main-class", ""},
      {"first section wins", "Main-Class: a.B\n\nName: x\nMain-Class: c.D\n", "main-class",
       "a.B"},
      {"later section read too", "Main-Class: a.B\n\nName: x\nSha: 1\n", "sha", "1"},
      // The JDK keeps the last of a name repeated in one section.
      {"repeated name, its last", "Main-Class: a.B\nMain-Class: c.D\n\nName: x\nMain-Class: e.F\n",
       "main-class", "c.D"},
      {"repeated in a later section", "X: 1\n\nName: x\nSha: 1\nSha: 2\n\nName: y\nSha: 3\n",
       "sha", "2"},
      {"repeated across a continuation", "Main-Class: a.B\nMain-Class: c.\n D\nX: y\n",
       "main-class", "c.D"},
      {"lines without a colon skipped", "garbage\nMain-Class: a.B\n", "main-class", "a.B"},
      {"missing key", "Main-Class: a.B\n", "build-vplatform", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    JarHandler handler(WriteTempFile("m.jar", Manifest(c.manifest)));
    EXPECT_EQ(handler.ManifestValueFor(c.key), c.want);
  }
}

TEST_CASE("a long value continued over many lines is read whole") {
  std::string long_value(3000, 'v');
  std::string body = "X-Long: " + long_value.substr(0, 70) + "\n";
  // The first line takes 70 characters and 42 continuation lines take the other 2930, the last one
  // holding 60. The leading blank marks a continuation and is not part of the value.
  for (size_t i = 70; i < long_value.size(); i += 70) {
    body += " " + long_value.substr(i, 70) + "\r\n";
  }
  body += "Main-Class: a.B\r\n";
  JarHandler handler(WriteTempFile("long.jar", Manifest(body)));
  EXPECT_EQ(handler.ManifestValueFor("x-long"), long_value);
  // Shows that the long value stops at the next header and does not swallow it.
  EXPECT_EQ(handler.ManifestValueFor("main-class"), "a.B");
}

TEST_CASE("a jar without a manifest, or a file that is no zip, has no values") {
  {
    CapturedLog log;
    JarHandler handler(WriteTempFile("nomf.jar", MakeArchive("", {{"a.txt", "x"}})));
    EXPECT_EQ(handler.ManifestValueFor("main-class"), "");
    EXPECT_NE(log.text().find(", no manifest found."), std::string::npos);
  }
  JarHandler missing("/nonexistent/x.jar");
  EXPECT_EQ(missing.ManifestValueFor("main-class"), "");
  EXPECT_FALSE(missing.IsExecutableJar());
}

TEST_CASE("IsExecutableJar tells executable deploy archives for this processor from the rest") {
  const std::string full = "Main-Class: a.B\nBuild-Vplatform: gcc-12-k8\n";
  struct Case {
    const char* what;
    std::string contents;
    bool want;
    const char* logged;
  };
  // The short file is three bytes, one less than the ELF magic. Its literal is split because a \x
  // escape takes in every hex digit after it, and E is one.
  const Case cases[] = {
      {"plain jar", MakeArchive("", {{"META-INF/MANIFEST.MF", full}}), false,
       "Exec deploy jar candidate not an ELF file: "},
      {"bare ELF", ElfPrefix(), false, "Exec deploy jar candidate not a JAR file: "},
      {"short file", "\x7F" "EL", false, "Exec deploy jar candidate not an ELF file: "},
      {"ELF and zip without a platform", Manifest("Main-Class: a.B\n"), false,
       "Exec deploy jar candidate manifest incomplete: "},
      {"ELF and zip without a main class", Manifest("Build-Vplatform: gcc-12-k8\n"), false,
       "Exec deploy jar candidate manifest incomplete: "},
      {"ELF and zip for this processor", Manifest(full), true,
       "Exec deploy jar candidate is a deploy jar && an ELF binary && architectures match: "},
      {"foreign processor", Manifest("Main-Class: a.B\nBuild-Vplatform: gcc-12-aarch64\n"), false,
       "Exec deploy jar candidate has architecture mismatch: "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    CapturedLog log;
    std::string path = WriteTempFile("cand.jar", c.contents);
    JarHandler handler(path);
    EXPECT_EQ(handler.IsExecutableJar(), c.want);
    // Six of the seven cases return false, so the message is what proves which check refused the
    // file. The path must come directly after it.
    EXPECT_NE(log.text().find(std::string(c.logged) + path), std::string::npos);
  }
}

TEST_CASE("HasBytesAfterElfImage finds what follows an ELF image") {
  // This test binary as linked, and a small system executable changed in copies.
  EXPECT_FALSE(JarHandler::HasBytesAfterElfImage("/proc/self/exe"));
  std::ifstream in("/bin/true", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Also stops the test if the file could not be opened, since the image is then empty.
  REQUIRE(image.size() > sizeof(Elf64_Ehdr));
  // A 64-byte header and 8 more bytes, with the section table offset zeroed in this copy alone.
  // The answer is false although bytes follow the header.
  std::string no_sections = image.substr(0, sizeof(Elf64_Ehdr)) + "appended";
  reinterpret_cast<Elf64_Ehdr*>(no_sections.data())->e_shoff = 0;
  struct Case {
    const char* what;
    std::string contents;
    bool want;
  };
  // One extra byte is enough for true. False does not mean the image is whole: a file cut short by
  // a byte gives false too.
  const Case cases[] = {
      {"an executable alone", image, false},
      {"an executable and a byte", image + "x", true},
      {"an executable cut short", image.substr(0, image.size() - 1), false},
      {"a zip", MakeArchive("", {{"a", "b"}}), false},
      {"an image without section headers", no_sections, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(JarHandler::HasBytesAfterElfImage(WriteTempFile("image", c.contents)), c.want);
  }
  EXPECT_FALSE(JarHandler::HasBytesAfterElfImage("/nonexistent/image"));
}

TEST_CASE("IsArchMatch accepts the k8 and piii families only") {
  struct Case {
    const char* platform;
    bool want;
  };
  // The family name needs something before it, so a bare "k8" is refused, but it need not come
  // last, as "gcc-k8-opt" shows.
  const Case cases[] = {
      {"gcc-12-k8", true}, {"clang-x-piii", true},   {"gcc-k8-opt", true},
      {"gcc-aarch64", false}, {"k8", false}, {"piii", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.platform);
    CapturedLog log;
    EXPECT_EQ(JarHandler::IsArchMatch(c.platform), c.want);
    bool error_logged =
        log.text().find("unsupported format detectedfor Build-Vplatform deploy jar manifest "
                        "attribute: " + std::string(c.platform)) != std::string::npos;
    // Checked both ways: a refusal must log the error and a match must not.
    EXPECT_EQ(error_logged, !c.want);
  }
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
