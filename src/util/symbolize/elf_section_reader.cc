// Section readers of util::ElfReader: mapping a section and expanding compressed ones.
#include <elf.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/symbolize/internal/elf_reader_impl.h"
#include "zlibwrapper/zlibwrapper.h"

namespace util {
namespace {

// Sections this large are not mapped.
constexpr uint64_t kMaxSectionBytes = uint64_t{1} << 34;
constexpr char kCompressedDebugPrefix[] = ".zdebug_";
constexpr size_t kZdebugPrefixLength = sizeof(kCompressedDebugPrefix) - 1;
// The ".zdebug_" form: "ZLIB", the uncompressed size as a big-endian 64-bit number, the stream.
constexpr char kZdebugMagic[] = "ZLIB";
constexpr size_t kZdebugHeaderBytes = 12;
// Deflate expands at most 1032 times (a 258-byte match in two bits); a recorded size beyond that
// cannot be produced, so no more room than that is allocated for it.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlackBytes = 1024;

uint64_t BigEndian64(const char* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

}  // namespace

template <typename ElfArch>
ElfSectionReader<ElfArch>::ElfSectionReader(const char* name, const std::string& path, int fd,
                                            uint64_t file_offset, bool leak,
                                            const Shdr& header)
    : header_(header) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    PLOG(ERROR) << "Unale to fstat " << fd << " (" << path << ") ";
    return;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  const uint64_t sh_size = header.sh_size;
  // A section without file data has only a size; its offset means nothing.
  if (header.sh_type == SHT_NOBITS) {
    size_ = sh_size;
    return;
  }
  const uint64_t start = file_offset + header.sh_offset;
  if (start < file_offset || start > file_size) {
    LOG(ERROR) << "Bogus section offset " << start << " in " << path;
    return;
  }
  if (sh_size > file_size - start) {
    LOG(ERROR) << "Bogus section offset+size " << start + sh_size << " in " << path;
    return;
  }
  const uint64_t page_size = static_cast<uint64_t>(getpagesize());
  size_ = sh_size;
  size_aligned_ = sh_size + start % page_size;
  if (sh_size == 0) return;
  if (sh_size >= kMaxSectionBytes) {
    LOG(ERROR) << "Section " << name << " is too large: " << sh_size << " (limit "
               << kMaxSectionBytes << ")";
    return;
  }
  const uint64_t map_offset = start - start % page_size;
  void* mapping = mmap(nullptr, size_aligned_, PROT_READ, MAP_PRIVATE, fd,
                       static_cast<off_t>(map_offset));
  if (mapping == MAP_FAILED) {
    PLOG(FATAL) << "Could not mmap " << path << " with size " << size_aligned_ << " at offset "
                << map_offset;
  }
  contents_aligned_ = mapping;
  contents_ = static_cast<const char*>(mapping) + start % page_size;
  CompressionInit(name, leak);
  if (leak && contents_ != nullptr && !owns_contents_) {
    contents_aligned_ = nullptr;  // kept for the rest of the process
  }
}

template <typename ElfArch>
ElfSectionReader<ElfArch>::~ElfSectionReader() {
  if (contents_aligned_ != nullptr) {
    PCHECK(munmap(contents_aligned_, size_aligned_) != -1);
  }
  if (owns_contents_) delete[] contents_;
}

template <typename ElfArch>
void ElfSectionReader<ElfArch>::CompressionInit(const char* name, bool leak_mmap) {
  const bool flagged = (header_.sh_flags & SHF_COMPRESSED) != 0;
  if (!flagged && strncmp(name, kCompressedDebugPrefix, kZdebugPrefixLength) != 0) return;
  if (leak_mmap && header_.sh_type == SHT_STRTAB) {
    // Names are handed out as pointers into a leaked string table; an expanded copy would have
    // to leak too.
    LOG(ERROR) << "Can't handle compressed STRTAB with leak_mmap==true: " << name;
    contents_ = nullptr;
    size_ = 0;
    return;
  }
  if (DecompressZlibContents(/*zdebug=*/!flagged)) {
    PCHECK(munmap(contents_aligned_, size_aligned_) != -1);
    contents_aligned_ = nullptr;
    return;
  }
  LOG(ERROR) << "Unable to decompress section " << name;
  contents_ = nullptr;
  size_ = 0;
}

template <typename ElfArch>
bool ElfSectionReader<ElfArch>::DecompressZlibContents(bool zdebug) {
  using Chdr = typename ElfArch::Chdr;
  uint64_t expected;
  const char* stream;
  uint64_t stream_size;
  if (zdebug) {
    if (size_ < kZdebugHeaderBytes) {
      LOG(ERROR) << "section size unexpectedly small: " << size_;
      return false;
    }
    if (memcmp(contents_, kZdebugMagic, 4) != 0) {
      LOG(ERROR) << "Did not find expected ZLIB";
      return false;
    }
    expected = BigEndian64(contents_ + 4);
    stream = contents_ + kZdebugHeaderBytes;
    stream_size = size_ - kZdebugHeaderBytes;
  } else {
    if (size_ < sizeof(Chdr)) {
      LOG(ERROR) << "Unexpected section size: " << size_
                 << " < sizeof(ElfW(Chdr)) == " << sizeof(Chdr);
      return false;
    }
    Chdr chdr;
    memcpy(&chdr, contents_, sizeof(chdr));
    if (chdr.ch_type != ELFCOMPRESS_ZLIB) {
      LOG(ERROR) << "Unexpected chdr.ch_type: " << chdr.ch_type;
      return false;
    }
    expected = chdr.ch_size;
    stream = contents_ + sizeof(Chdr);
    stream_size = size_ - sizeof(Chdr);
  }

  // The recorded size comes from the file: a destination too long for one inflate call fails
  // as the call would, and no more room is allocated than the stream could fill.
  if (expected > UINT_MAX) {
    LOG(ERROR) << "Could not decompress section: " << Z_BUF_ERROR;
    return false;
  }
  const uint64_t room = std::min(expected, stream_size * kMaxInflateRatio + kInflateSlackBytes);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[room]);
  if (buffer == nullptr) {
    LOG(ERROR) << "Could not decompress section: " << Z_MEM_ERROR;
    return false;
  }
  ZLib zlib;
  zlib.SetNoHeaderMode(false);
  uint64_t produced = room;
  const int err = zlib.Uncompress(reinterpret_cast<Bytef*>(buffer.get()), &produced,
                                  reinterpret_cast<const Bytef*>(stream), stream_size);
  if (err != Z_OK) {
    LOG(ERROR) << "Could not decompress section: " << err;
    return false;
  }
  if (produced != expected) {
    LOG(ERROR) << "Unexpected decompressed size: " << produced << " vs. " << expected;
    return false;
  }
  contents_ = buffer.release();
  owns_contents_ = true;
  size_ = expected;
  return true;
}

template class ElfSectionReader<Elf32>;
template class ElfSectionReader<Elf64>;

}  // namespace util
