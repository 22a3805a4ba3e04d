#include "zuraradi/java/launcher/zip_entry_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace zuraradi_java_launcher {
namespace internal {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kEncryptedFlag = 0x0001;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr size_t kChunkSize = 64 * 1024;
constexpr uint64_t kMaxStep = uint64_t{1} << 30;

uint16_t Get16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t Get32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t Get64(const char* p) {
  return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool ReadAt(int fd, uint64_t offset, size_t size, char* out) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Where the archive's central directory lies and how many entries it holds.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

// Finds the end record in the last `window` bytes of the file (at most the whole file): its offset
// in `tail`, which receives those bytes. The record found is the last one whose comment fits.
bool FindEndRecord(int fd, uint64_t file_size, size_t window, std::string* tail, size_t* at) {
  const auto tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, window));
  tail->resize(tail_size);
  if (!ReadAt(fd, file_size - tail_size, tail_size, tail->data())) return false;
  size_t end = tail_size - kEndSize + 1;
  for (;;) {
    if (end == 0) return false;
    --end;
    const char* p = tail->data() + end;
    if (Get32(p) == kEndSignature && end + kEndSize + Get16(p + 20) <= tail_size) break;
  }
  *at = end;
  return true;
}

// Finds the end record in the last bytes of the file and reads the directory's place from it (or
// from the zip64 end record it points to). Archives rarely carry a comment, so a short tail is
// searched first and the longest one the format allows only when that fails.
bool FindDirectory(int fd, uint64_t file_size, Directory* dir) {
  if (file_size < kEndSize) return false;
  constexpr size_t kShortTail = 1024;
  std::string tail;
  size_t end = 0;
  if (!FindEndRecord(fd, file_size, kShortTail, &tail, &end) &&
      (file_size <= kShortTail ||
       !FindEndRecord(fd, file_size, kEndSize + kMaxCommentSize, &tail, &end))) {
    return false;
  }
  const uint64_t tail_start = file_size - tail.size();
  const char* record = tail.data() + end;
  const uint64_t end_pos = tail_start + end;
  dir->entries = Get16(record + 10);
  dir->size = Get32(record + 12);
  dir->offset = Get32(record + 16);
  uint64_t directory_end = end_pos;
  if (dir->entries == 0xFFFF || dir->size == 0xFFFFFFFF || dir->offset == 0xFFFFFFFF) {
    if (end_pos < kEnd64LocatorSize) return false;
    char locator[kEnd64LocatorSize];
    if (!ReadAt(fd, end_pos - kEnd64LocatorSize, sizeof(locator), locator) ||
        Get32(locator) != kEnd64LocatorSignature) {
      return false;
    }
    const uint64_t record64_pos = end_pos - kEnd64LocatorSize - kEnd64Size;
    if (end_pos < kEnd64LocatorSize + kEnd64Size) return false;
    char record64[kEnd64Size];
    if (!ReadAt(fd, record64_pos, sizeof(record64), record64) ||
        Get32(record64) != kEnd64Signature) {
      return false;
    }
    dir->entries = Get64(record64 + 32);
    dir->size = Get64(record64 + 40);
    dir->offset = Get64(record64 + 48);
    directory_end = record64_pos;
  }
  return dir->offset <= directory_end && dir->size <= directory_end - dir->offset;
}

// One central directory record, its zip64 extra field applied.
struct Entry {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  const char* name = nullptr;
  size_t name_size = 0;
};

// Parses the record at `*pos` of `directory` and moves `*pos` behind it; false when it is cut
// short or carries no record signature.
bool NextEntry(const std::string& directory, size_t* pos, Entry* entry) {
  if (directory.size() - *pos < kDirectoryEntrySize) return false;
  const char* p = directory.data() + *pos;
  if (Get32(p) != kDirectorySignature) return false;
  const size_t name_size = Get16(p + 28);
  const size_t extra_size = Get16(p + 30);
  const size_t comment_size = Get16(p + 32);
  const size_t total = kDirectoryEntrySize + name_size + extra_size + comment_size;
  if (directory.size() - *pos < total) return false;
  entry->flags = Get16(p + 8);
  entry->method = Get16(p + 10);
  entry->crc = Get32(p + 16);
  entry->compressed_size = Get32(p + 20);
  entry->size = Get32(p + 24);
  entry->local_offset = Get32(p + 42);
  entry->name = p + kDirectoryEntrySize;
  entry->name_size = name_size;
  const char* extra = entry->name + name_size;
  const char* extra_end = extra + extra_size;
  while (extra_end - extra >= 4) {
    const uint16_t id = Get16(extra);
    const size_t size = Get16(extra + 2);
    const char* field = extra + 4;
    const char* next = field + size;
    if (static_cast<size_t>(extra_end - field) < size) break;
    if (id == kZip64ExtraId) {
      // Only the values that do not fit their 32-bit fields are here, in this order.
      for (uint64_t* value : {&entry->size, &entry->compressed_size, &entry->local_offset}) {
        if (*value != 0xFFFFFFFF) continue;
        if (next - field < 8) return false;
        *value = Get64(field);
        field += 8;
      }
    }
    extra = next;
  }
  *pos += total;
  return true;
}

// Inflates `compressed` (raw deflate data) into `out`; false unless it ends exactly at `size`.
// The data is inflated straight into `out`, with room for one byte more than `size` so that a
// longer stream shows itself. Asking for the whole stream at once (Z_FINISH) spares the inflater
// its sliding window whenever the stream fits the first step, as a manifest does; larger entries
// grow the room step by step, at most doubling it.
bool Inflate(const std::string& compressed, uint64_t size, std::string* out) {
  z_stream stream = {};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  const uint64_t room = size < std::numeric_limits<uint64_t>::max() ? size + 1 : size;
  out->clear();
  int status = Z_OK;
  for (;;) {
    const size_t have = out->size();
    const auto step = static_cast<size_t>(
        std::min<uint64_t>({room - have, std::max(have, kChunkSize), kMaxStep}));
    out->resize(have + step);
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + have);
    stream.avail_out = static_cast<uInt>(step);
    status = inflate(&stream, Z_FINISH);
    out->resize(have + step - stream.avail_out);
    if (status == Z_STREAM_END || out->size() > size) break;
    // Z_FINISH reports an unfinished stream as Z_BUF_ERROR; it goes on only when the room ran out.
    if (status != Z_BUF_ERROR || stream.avail_out != 0 || out->size() == room) break;
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END && out->size() == size;
}

}  // namespace

std::unique_ptr<ZipEntryReader> ZipEntryReader::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  Directory dir;
  std::string directory;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            FindDirectory(fd, static_cast<uint64_t>(info.st_size), &dir);
  if (ok) {
    directory.resize(static_cast<size_t>(dir.size));
    ok = ReadAt(fd, dir.offset, directory.size(), directory.data());
  }
  // Every recorded entry must be there, whole.
  size_t pos = 0;
  Entry entry;
  for (uint64_t i = 0; ok && i < dir.entries; ++i) ok = NextEntry(directory, &pos, &entry);
  if (!ok) {
    close(fd);
    return nullptr;
  }
  directory.resize(pos);
  return std::unique_ptr<ZipEntryReader>(new ZipEntryReader(fd, std::move(directory)));
}

ZipEntryReader::~ZipEntryReader() { close(fd_); }

bool ZipEntryReader::ReadFileStart(char* out, size_t size) const { return ReadAt(fd_, 0, size, out); }

bool ZipEntryReader::Read(const std::string& name, std::string* contents) const {
  size_t pos = 0;
  Entry entry;
  for (;;) {
    if (pos == directory_.size() || !NextEntry(directory_, &pos, &entry)) return false;
    if (entry.name_size == name.size() && memcmp(entry.name, name.data(), name.size()) == 0) break;
  }
  if ((entry.flags & kEncryptedFlag) != 0) return false;
  if (entry.method != kStored && entry.method != kDeflated) return false;
  if (entry.method == kStored && entry.compressed_size != entry.size) return false;
  char local[kLocalHeaderSize];
  const uint64_t local_pos = entry.local_offset;
  if (!ReadAt(fd_, local_pos, sizeof(local), local) || Get32(local) != kLocalSignature) {
    return false;
  }
  const uint64_t data_pos = local_pos + kLocalHeaderSize + Get16(local + 26) + Get16(local + 28);
  struct stat info;
  if (fstat(fd_, &info) != 0) return false;
  const auto file_size = static_cast<uint64_t>(info.st_size);
  if (data_pos > file_size || entry.compressed_size > file_size - data_pos) return false;
  std::string data(static_cast<size_t>(entry.compressed_size), '\0');
  if (!ReadAt(fd_, data_pos, data.size(), data.data())) return false;
  if (entry.method == kStored) {
    contents->swap(data);
  } else if (!Inflate(data, entry.size, contents)) {
    return false;
  }
  const uLong crc =
      crc32_z(0L, reinterpret_cast<const Bytef*>(contents->data()), contents->size());
  return crc == entry.crc;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
