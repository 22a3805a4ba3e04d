/*
 * Checks GetBuildId against hand-made images and against the running executable. AppendNote lays
 * out raw ELF notes, FakeImage wraps them in the dl_phdr_info that the loader would hand over, and
 * the first test runs a table of such images. The second test gets the build ID by two routes, the
 * section headers in the file and the program headers in memory, and expects the same text from
 * both.
 */
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/program_image_remapper/hugepage_text.h"
#include "core/debugging/internal/symbolize.h"
#include "testing/test.h"

namespace {

// A note: header, name padded to 4, descriptor padded to 4.
void AppendNote(std::vector<char>* out, uint32_t type, const std::string& name,
                const std::vector<uint8_t>& desc) {
  // The name size counts the closing NUL, so "GNU" gives 4; with the 12-byte header and a 4-byte
  // descriptor the note takes 20 bytes. The sizes are recorded without padding: the descriptor
  // {0x01} is stored as size 1 but fills 4 bytes.
  const Elf64_Nhdr header = {static_cast<Elf64_Word>(name.size() + 1),
                             static_cast<Elf64_Word>(desc.size()), type};
  const char* h = reinterpret_cast<const char*>(&header);
  out->insert(out->end(), h, h + sizeof(header));
  out->insert(out->end(), name.begin(), name.end());
  out->push_back('\0');
  while (out->size() % 4 != 0) out->push_back('\0');
  out->insert(out->end(), desc.begin(), desc.end());
  while (out->size() % 4 != 0) out->push_back('\0');
}

// An image whose note segments hold the given notes; addresses are absolute (bias 0).
struct FakeImage {
  std::vector<std::vector<char>> segments;
  std::vector<Elf64_Phdr> phdrs;
  dl_phdr_info info{};

  explicit FakeImage(std::vector<std::vector<char>> notes) : segments(std::move(notes)) {
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    phdrs.push_back(load);
    for (const std::vector<char>& s : segments) {
      Elf64_Phdr note{};
      note.p_type = PT_NOTE;
      note.p_vaddr = reinterpret_cast<uintptr_t>(s.data());
      note.p_memsz = s.size();
      phdrs.push_back(note);
    }
    info.dlpi_addr = 0;
    info.dlpi_name = "";
    // Taken after the last push_back, since growth of `phdrs` can move its array.
    info.dlpi_phdr = phdrs.data();
    info.dlpi_phnum = phdrs.size();
  }
};

TEST_CASE("GetBuildId finds the GNU build-ID note in any note segment") {
  std::vector<char> property, id, other_id;
  AppendNote(&property, NT_GNU_PROPERTY_TYPE_0, "GNU", {1, 2, 3, 4, 5, 6, 7, 8});
  AppendNote(&id, NT_GNU_ABI_TAG, "GNU", {0, 0, 0, 0});
  // Follows an ABI-tag note in the same segment, so the reader has to step over one note to reach
  // it. The byte 0x0b checks that a leading zero is kept in the text.
  AppendNote(&id, NT_GNU_BUILD_ID, "GNU", {0xde, 0xad, 0x0b, 0xef});
  AppendNote(&other_id, NT_GNU_BUILD_ID, "GNU", {0x01});
  std::vector<char> wrong_owner;
  // The owner is as long as "GNU", so the name's bytes have to be compared, not just its size.
  AppendNote(&wrong_owner, NT_GNU_BUILD_ID, "XYZ", {0x02});
  struct Case {
    std::string what;
    std::vector<std::vector<char>> segments;
    std::string expected;
  };
  const Case cases[] = {
      {"in the first segment", {id}, "dead0bef"},
      {"in a later segment", {property, id}, "dead0bef"},
      {"no note segment", {}, ""},
      {"another owner's note", {wrong_owner}, ""},
      {"two build IDs are dropped", {id, other_id}, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    FakeImage image(c.segments);
    EXPECT_EQ(program_image_remapper::GetBuildId(&image.info), c.expected);
  }
}

int FindMain(dl_phdr_info* info, size_t, void* data) {
  // The main program is listed with an empty name; returning 0 goes on to the next object and 1
  // ends the walk.
  if (info->dlpi_name[0] != '\0') return 0;
  *static_cast<std::string*>(data) = program_image_remapper::GetBuildId(info);
  return 1;
}

TEST_CASE("GetBuildId of this executable matches the note in its file") {
  const int fd = open("/proc/self/exe", O_RDONLY);
  REQUIRE(fd >= 0);
  std::string expected;
  core::debugging_internal::ForEachSection(fd, [&](core::string_view name, const Elf64_Shdr& shdr) {
    if (name != ".note.gnu.build-id") return true;
    std::vector<char> bytes(shdr.sh_size);
    REQUIRE(pread(fd, bytes.data(), bytes.size(), shdr.sh_offset) ==
            static_cast<ssize_t>(bytes.size()));
    Elf64_Nhdr header;
    memcpy(&header, bytes.data(), sizeof(header));
    // The descriptor starts after the name rounded up to 4 bytes: 12 + 4 = 16 for "GNU".
    const size_t desc_at = sizeof(header) + ((header.n_namesz + 3) & ~3u);
    program_image_remapper_internal::ParseBuildId(
        reinterpret_cast<const uint8_t*>(bytes.data() + desc_at), header.n_descsz, &expected);
    return false;
  });
  close(fd);
  // Without this, an executable lacking the note would pass by comparing two empty strings.
  REQUIRE_FALSE(expected.empty());
  std::string actual;
  dl_iterate_phdr(FindMain, &actual);
  EXPECT_EQ(actual, expected);
}

}  // namespace
