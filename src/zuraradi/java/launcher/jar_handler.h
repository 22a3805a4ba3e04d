// JarHandler: answers what the launcher asks of one Java archive file: whether it is an executable
// deploy archive built for this processor family (an ELF image with a zip appended whose offsets
// are absolute within the file), and what its manifest says.
//
// The archive is opened in the constructor and closed in the destructor; the manifest is read at
// most once with success, on first demand. Not thread-safe: one handler belongs to one thread.
// Failures answer false or empty text and are logged at verbosity 2 (an unsupported build platform
// at ERROR); nothing here ends the process except broken invariants.
#ifndef ZURARADI_JAVA_LAUNCHER_JAR_HANDLER_H_
#define ZURARADI_JAVA_LAUNCHER_JAR_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zuraradi/java/launcher/zip_entry_reader.h"

namespace zuraradi_java_launcher {
namespace internal {

class JarHandler {
 public:
  explicit JarHandler(const std::string& path);
  ~JarHandler();

  JarHandler(const JarHandler&) = delete;
  JarHandler& operator=(const JarHandler&) = delete;

  // Whether the file is an ELF executable carrying a zip whose manifest names a main class and a
  // build platform of this processor family.
  bool IsExecutableJar();

  // Whether the file opened as a zip archive.
  bool IsZip() const { return archive_ != nullptr; }

  // The value of the manifest header named `key` in the first section that has one, its last
  // there when the name repeats, as the JDK reads a section; empty when there is none. `key` must
  // be lower case, since header names are stored lower-cased.
  std::string ManifestValueFor(const std::string& key);
  // The manifest's Main-Class without the blanks and control characters around it, which the
  // JDK's launcher trims too; empty when there is none.
  std::string MainClass();

  // Whether a build-platform value names this processor family.
  static bool IsArchMatch(const std::string& platform);

  // Whether the file at `path` is a 64-bit ELF image followed by more bytes, where an executable
  // deploy archive carries its zip. False when it cannot be read, is no such image, or its section
  // header table, which ends the image, is gone.
  static bool HasBytesAfterElfImage(const std::string& path);
  // Reads the header of the 64-bit ELF image at the start of `path`: *image_end receives where
  // the image ends (its header tables, which the linker writes after everything else) and
  // *file_size the file's size. False when the file cannot be read or is no such image.
  static bool ElfImageExtent(const std::string& path, uint64_t* image_end, uint64_t* file_size);
  // Where the image of the running program ends in its file, as ElfImageExtent finds it, read
  // from the ELF header loaded with the program: it tells whether a file its user may run but not
  // read holds more than the image.
  static uint64_t RunningImageEnd();

 private:
  void ExtractManifestHeaders();

  std::string path_;
  std::unique_ptr<ZipEntryReader> archive_;  // null when the file is not a readable zip
  struct Header {
    std::string name;  // lower-cased
    std::string value;
    size_t section;  // 0 for the main section, then each entry's in turn
  };
  std::vector<Header> headers_;
};

// Reads the lines of one zip entry's text, which its owner keeps for the reader's lifetime; CR
// bytes are dropped and LF ends a line.
class ZipLines {
 public:
  explicit ZipLines(const std::string* text) : text_(text) {}

  // Fills `line` with the next line, without its line end; false only at the end of the entry with
  // nothing read.
  bool Read(std::string* line);

 private:
  const std::string* text_;
  size_t pos_ = 0;
};

// Reads manifest headers ("Name: value", continued by lines that begin with a blank).
class ManifestHeaders {
 public:
  explicit ManifestHeaders(ZipLines* lines) : lines_(lines) {}

  // The next header, its name lower-cased; false at the end.
  bool Read(std::string* name, std::string* value);

 private:
  ZipLines* lines_;
  std::string lookahead_;
};

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_JAR_HANDLER_H_
