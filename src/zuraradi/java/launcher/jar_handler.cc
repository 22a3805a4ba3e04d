/*
 * Decides whether a file is an executable deploy archive and reads its manifest. IsExecutableJar
 * checks the ELF magic, then the zip, then two manifest values, and last the platform. The
 * manifest text passes through ZipLines, which cuts lines, and ManifestHeaders, which joins
 * continued lines into headers; ManifestValueFor fills the shared headers_ list on first demand
 * and searches it. The ELF extent functions stand apart and use only the image's header and the
 * file size.
 */
#include "zuraradi/java/launcher/jar_handler.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"

// The linker's name for the ELF header at the start of the loaded image.
extern "C" const Elf64_Ehdr __ehdr_start;  // NOLINT(readability-identifier-naming)

namespace zuraradi_java_launcher {
namespace internal {
namespace {

constexpr char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr char kManifestEntry[] = "META-INF/MANIFEST.MF";

// Reads the first four bytes of `path`; false when the file cannot be opened or is shorter.
bool ReadMagic(const std::string& path, char magic[4]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal, so it is repeated; end
  // of file leaves `got` below 4.
  while (got < 4) {
    ssize_t n = read(fd, magic + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == 4;
}

}  // namespace

JarHandler::JarHandler(const std::string& path)
    : path_(path), archive_(ZipEntryReader::Open(path)) {}

JarHandler::~JarHandler() = default;

bool JarHandler::IsExecutableJar() {
  char magic[4];
  // The archive's open file serves when there is one: the path is not looked up again.
  const bool have_magic =
      archive_ != nullptr ? archive_->ReadFileStart(magic, sizeof(magic)) : ReadMagic(path_, magic);
  if (!have_magic || memcmp(magic, kElfMagic, sizeof(kElfMagic)) != 0) {
    VLOG(2) << "Exec deploy jar candidate not an ELF file: " << path_;
    return false;
  }
  // An ordinary ELF program gets this far: its magic fits but no zip was opened.
  if (archive_ == nullptr) {
    VLOG(2) << "Exec deploy jar candidate not a JAR file: " << path_;
    return false;
  }
  std::string main_class = ManifestValueFor("main-class");
  std::string platform = ManifestValueFor("build-vplatform");
  if (main_class.empty() || platform.empty()) {
    VLOG(2) << "Exec deploy jar candidate manifest incomplete: " << path_;
    return false;
  }
  if (IsArchMatch(platform)) {
    VLOG(2) << "Exec deploy jar candidate is a deploy jar && an ELF binary && architectures match: "
            << path_;
    return true;
  }
  VLOG(2) << "Exec deploy jar candidate has architecture mismatch: " << path_;
  return false;
}

// headers_ is in section order, so the scan can stop at the first header of a later section once a
// match is found. With "A: 1" and "A: 2" in the main section and "A: 3" in the next, the answer
// for "a" is "2".
std::string JarHandler::ManifestValueFor(const std::string& key) {
  if (headers_.empty()) ExtractManifestHeaders();
  const Header* found = nullptr;
  for (const Header& header : headers_) {
    if (found != nullptr && header.section != found->section) break;
    if (header.name == key) found = &header;
  }
  return found != nullptr ? found->value : std::string();
}

std::string JarHandler::MainClass() {
  std::string name = ManifestValueFor("main-class");
  // The comparison is unsigned so that UTF-8 bytes of 0x80 and above, negative in a signed char,
  // do not count as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
  return name;
}

bool JarHandler::IsArchMatch(const std::string& platform) {
  // The mark may stand anywhere in the value: "linux-k8-opt" matches.
  if (platform.find("-k8") != std::string::npos || platform.find("-piii") != std::string::npos) {
    return true;
  }
  // The two pieces join without a blank ("detectedfor"): that is the line's established text,
  // which log readers match as it stands.
  LOG(ERROR) << "Exec deploy jar candidate: unsupported format detected"
             << "for Build-Vplatform deploy jar manifest attribute: " << platform;
  return false;
}

namespace {

// The linker writes the section header table after everything else of the image.
uint64_t ImageEnd(const Elf64_Ehdr& header) {
  // Each table ends at its offset plus count times entry size: 30 section headers of 64 bytes at
  // offset 10000 end at 11920. The later of the two ends is taken.
  return std::max(header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize,
                  header.e_phoff + uint64_t{header.e_phnum} * header.e_phentsize);
}

}  // namespace

uint64_t JarHandler::RunningImageEnd() { return ImageEnd(__ehdr_start); }

bool JarHandler::ElfImageExtent(const std::string& path, uint64_t* image_end,
                                uint64_t* file_size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header;
  struct stat st;
  const bool read_all = pread(fd, &header, sizeof(header), 0) == sizeof(header) &&
                        fstat(fd, &st) == 0;
  close(fd);
  // The outputs are written only after these checks, so a false answer leaves them untouched.
  if (!read_all || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shoff == 0) {
    return false;
  }
  *image_end = ImageEnd(header);
  *file_size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool JarHandler::HasBytesAfterElfImage(const std::string& path) {
  uint64_t image_end = 0, file_size = 0;
  // The sizes are compared only when the header was read; a file that ends exactly where its image
  // does has nothing appended.
  return ElfImageExtent(path, &image_end, &file_size) && file_size > image_end;
}

void JarHandler::ExtractManifestHeaders() {
  if (archive_ == nullptr) return;
  std::string text;
  if (!archive_->Read(kManifestEntry, &text)) {
    VLOG(2) << "Inspected jar " << path_ << ", no manifest found.";
    return;
  }
  // Sections end at blank lines; each is read by itself, so that a header knows its section.
  std::vector<std::string> sections(1);
  ZipLines all_lines(&text);
  std::string line;
  while (all_lines.Read(&line)) {
    if (line.empty()) {
      // Leading or repeated blank lines open no new section, so section numbers count only
      // sections with text before them.
      if (!sections.back().empty()) sections.emplace_back();
      continue;
    }
    // ZipLines dropped the line end; it is put back because the section is read again by lines
    // below.
    sections.back().append(line).push_back('\n');
  }
  for (size_t section = 0; section < sections.size(); ++section) {
    // The reader keeps a pointer into `sections`, which no longer grows here. A fresh
    // ManifestHeaders per section keeps a continuation from reaching across a blank line.
    ZipLines lines(&sections[section]);
    ManifestHeaders headers(&lines);
    std::string name;
    std::string value;
    while (headers.Read(&name, &value)) headers_.push_back({name, value, section});
  }
}

bool ZipLines::Read(std::string* line) {
  line->clear();
  for (;;) {
    // A last line without LF is still returned; a text that ends in LF yields no extra empty line.
    if (pos_ >= text_->size()) return !line->empty();
    char c = (*text_)[pos_++];
    if (c == '\r') continue;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// A header's end shows only when the next line is read, so that line waits in lookahead_ for the
// next call.
bool ManifestHeaders::Read(std::string* name, std::string* value) {
  CHECK(name != nullptr);
  CHECK(value != nullptr);
  std::string line;
  if (!lookahead_.empty()) {
    line.swap(lookahead_);
  } else if (!lines_->Read(&line)) {
    return false;
  }
  size_t colon;
  // A line without a colon is no header and is skipped.
  while ((colon = line.find(':')) == std::string::npos) {
    if (!lines_->Read(&line)) return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    line[i] = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
  }
  name->assign(line, 0, colon);
  // The colon and the one character after it, normally a blank, are not part of the value.
  value->assign(colon + 2 <= line.size() ? line.substr(colon + 2) : std::string());
  for (;;) {
    std::string next;
    if (!lines_->Read(&next)) {
      lookahead_.clear();
      return true;
    }
    // Only the one leading blank goes: "Main-Class: com.exa" followed by " mple.Main" gives
    // "com.example.Main".
    if (!next.empty() && next[0] == ' ') {
      value->append(next, 1, std::string::npos);
      continue;
    }
    lookahead_.swap(next);
    return true;
  }
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
