// Expanding the compressed debug sections of the build's largest program: ZLib::Uncompress, used
// as the ELF reader uses it (a new object per section, zlib header expected), against zlib's
// inflate called directly (inflateInit, one inflate with Z_FINISH, inflateEnd) on the same bytes
// into the same preallocated buffers.
//
// The program (the largest ELF file under the build tree, or the path given as the first
// argument) is copied with objcopy --compress-debug-sections=zlib; its SHF_COMPRESSED sections
// are the input. Prints MB/s (uncompressed bytes) of both and the ratio of the times.
#include <elf.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "zlibwrapper/zlibwrapper.h"

namespace {

struct CompressedSection {
  const Bytef* stream;
  uint64_t stream_size;
  uint64_t uncompressed_size;
};

std::string LargestElfFile(const std::string& root) {
  std::string best;
  uintmax_t best_size = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.file_size() <= best_size) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[SELFMAG] = {};
    in.read(magic, SELFMAG);
    if (memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    best = entry.path().string();
    best_size = entry.file_size();
  }
  return best;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The SHF_COMPRESSED sections of a 64-bit little-endian ELF image.
std::vector<CompressedSection> FindCompressedSections(const std::string& elf) {
  std::vector<CompressedSection> out;
  Elf64_Ehdr header;
  memcpy(&header, elf.data(), sizeof(header));
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    memcpy(&section, elf.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(section));
    if ((section.sh_flags & SHF_COMPRESSED) == 0 || section.sh_type == SHT_NOBITS) continue;
    Elf64_Chdr chdr;
    memcpy(&chdr, elf.data() + section.sh_offset, sizeof(chdr));
    if (chdr.ch_type != ELFCOMPRESS_ZLIB) continue;
    out.push_back({reinterpret_cast<const Bytef*>(elf.data() + section.sh_offset + sizeof(chdr)),
                   section.sh_size - sizeof(chdr), chdr.ch_size});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : LargestElfFile(VORNEL_BUILD_DIR);
  if (program.empty()) {
    std::fprintf(stderr, "no ELF file found under %s\n", VORNEL_BUILD_DIR);
    return 1;
  }
  char temp[] = "/tmp/elf_inflate_bench.XXXXXX";
  const int fd = mkstemp(temp);
  if (fd == -1) return 1;
  close(fd);
  const std::string command = "objcopy --compress-debug-sections=zlib '" + program + "' " + temp;
  if (system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    unlink(temp);
    return 1;
  }
  const std::string elf = ReadFile(temp);
  unlink(temp);
  const std::vector<CompressedSection> sections = FindCompressedSections(elf);
  uint64_t compressed = 0, uncompressed = 0;
  std::vector<std::vector<Bytef>> buffers;
  for (const CompressedSection& s : sections) {
    compressed += s.stream_size;
    uncompressed += s.uncompressed_size;
    buffers.emplace_back(s.uncompressed_size);
  }
  std::printf("%s: %zu compressed debug sections, %.1f MB -> %.1f MB\n", program.c_str(),
              sections.size(), compressed / 1e6, uncompressed / 1e6);
  if (sections.empty()) return 1;

  auto ours = [&] {
    uint64_t produced = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
      ZLib zlib;
      zlib.SetNoHeaderMode(false);
      uint64_t len = buffers[i].size();
      if (zlib.Uncompress(buffers[i].data(), &len, sections[i].stream,
                          sections[i].stream_size) != Z_OK) {
        std::abort();
      }
      produced += len;
    }
    return produced;
  };
  auto peer = [&] {
    uint64_t produced = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
      z_stream z{};
      if (inflateInit(&z) != Z_OK) std::abort();
      z.next_in = const_cast<Bytef*>(sections[i].stream);
      z.avail_in = static_cast<uInt>(sections[i].stream_size);
      z.next_out = buffers[i].data();
      z.avail_out = static_cast<uInt>(buffers[i].size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
      produced += z.total_out;
      inflateEnd(&z);
    }
    return produced;
  };

  // Per-item times are per uncompressed byte; MB/s follow from them.
  bench::Options options;
  options.repetitions = 21;
  std::vector<double> ours_ns, peer_ns;
  auto timed = [](auto& fn, std::vector<double>* times) {
    return [&fn, times] {
      const auto start = std::chrono::steady_clock::now();
      const uint64_t result = fn();
      times->push_back(
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
              .count());
      return result;
    };
  };
  const double ratio = bench::Compare("Uncompress debug sections", "zlib inflate",
                                      static_cast<int64_t>(uncompressed), timed(ours, &ours_ns),
                                      timed(peer, &peer_ns), options);
  // The first runs of each side were the warm-up.
  ours_ns.erase(ours_ns.begin(), ours_ns.begin() + options.warmup);
  peer_ns.erase(peer_ns.begin(), peer_ns.begin() + options.warmup);
  const double mb = uncompressed / 1e6;
  std::printf("ours %.0f MB/s, zlib inflate %.0f MB/s, time ratio %.3f (goal: at most 1.02)\n",
              mb / (bench::Median(ours_ns) / 1e9), mb / (bench::Median(peer_ns) / 1e9), ratio);
  return 0;
}
