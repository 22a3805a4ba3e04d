// Fuzz target: the ELF file reader.
//
// The input is written to a file of its own and every question the symbolizer and the debug-info
// readers ask is put to it: the class, the section count and file type, the contents of the
// sections they look for (plain and compressed debug sections among them), and the symbols. Every
// byte handed out is read, so that the sanitizers catch a view outside the file or a section; a
// section is reported only when the file is ELF, and every symbol name is a string that ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log/check.h"
#include "util/symbolize/elf_reader.h"

namespace {

// The sections the symbolizer and the debug-info readers ask for.
const char* const kSectionNames[] = {".debug_line", ".debug_line_str", ".debug_info",
                                     ".debug_str",  ".text",           ".plt",
                                     ".dynsym",     ".symtab",         ".strtab",
                                     ".opd",        ".gnu_debuglink",  ".note.gnu.build-id"};

// Reads every name to its end.
class ReadingSink : public util::ElfReader::SymbolSink {
 public:
  void AddSymbol(const char* name, uint64_t value, uint64_t size, int binding, int type,
                 int section_index) override {
    CHECK(name != nullptr);
    total_ += strlen(name) + value + size + static_cast<uint64_t>(binding + type + section_index);
    ++symbols_;
  }
  uint64_t symbols() const { return symbols_; }

 private:
  uint64_t total_ = 0;
  uint64_t symbols_ = 0;
};

// A file of the process's own, rewritten for every input.
const std::string& ElfPath() {
  static const std::string* path = [] {
    char name[] = "/tmp/elf_reader_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    auto* result = new std::string(name);
    std::atexit([] { unlink(ElfPath().c_str()); });
    return result;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ElfPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  CHECK(file != nullptr);
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  util::ElfReader reader(path, 0, /*leak_mmap=*/false);
  const bool elf = reader.IsElf32File() || reader.IsElf64File();
  const uint64_t sections = reader.GetNumSections();
  const int type = reader.FileType();
  CHECK(elf || (sections == 0 && type == -1));
  uint64_t sum = 0;
  for (const char* name : kSectionNames) {
    uint64_t section_size = 0;
    const char* contents = reader.GetSectionByName(name, &section_size);
    if (contents == nullptr) continue;
    CHECK(sections != 0) << name;
    for (uint64_t i = 0; i < section_size; ++i) sum += static_cast<unsigned char>(contents[i]);
  }
  ReadingSink sink;
  reader.VisitSymbols(&sink);
  CHECK(sections != 0 || sink.symbols() == 0);
  (void)sum;
  return 0;
}
