// Fuzz target: the /proc readers of proc_maps.h, through the flag procfs_prefix pointed at a
// temporary tree whose files each input rewrites.
//
// Input: one byte that picks the reader (its value modulo 4), then that reader's bytes.
//  0  Maps text as it is: one byte (repeat count, and which out-parameters are null), then the
//     text, written 1 + (byte % 8) times in a row so that lines and files outgrow the iterator's
//     buffer. The iterator must return, in order, one record for each line that its field pattern
//     accepts: the text split at '\n', a last line without one included, a line longer than the
//     buffer less its sentinel byte cut to that length and the rest of it dropped. The fields of a
//     line are read with the same pattern from a copy, so what is checked is the framing.
//  1  Maps lines built from the bytes, in the kernel's layout or written by FormatLine (names
//     with spaces, " (deleted)", names long enough to be cut, and '#' lines that the pattern
//     refuses, whose tail may look like a mapping line). Every built line must come back with the
//     fields it was built from (the device as makedev(major, minor)), the name cut with the line;
//     a '#' line gives nothing. FormatLine with a small buffer returns 0 exactly when the line
//     does not fit and otherwise the same text.
//  2  A status file: one byte (bit 0: raw bytes or the kernel's layout), then the bytes. Raw
//     bytes must not fault; in the kernel's layout (a command name of up to 15 bytes, escaped as
//     the kernel escapes it) IsDebuggerAttached says whether TracerPid is not 0.
//  3  A file for ReadProcFileToString: two bytes of max_size, then the contents. The result is
//     min(max_size, size) and the output the first that many bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_maps.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"

namespace {

// A line the iterator sees whole: the buffer less the sentinel byte.
constexpr size_t kProcMapsFuzzLineMax = ProcMapsIterator::kBufSize - 1;
constexpr size_t kProcMapsFuzzMaxRepeats = 8;
constexpr size_t kProcMapsFuzzMaxLines = 64;
constexpr size_t kProcMapsFuzzNameStretch = 48;    // a long name: up to 255 * 48 bytes
constexpr size_t kProcMapsFuzzFillerStretch = 40;  // a '#' line's filler: up to 255 * 40 bytes
constexpr size_t kProcMapsFuzzFormatBytes = 32768;
constexpr size_t kProcMapsFuzzNameColumn = 73;  // where the kernel starts a mapping's name
constexpr size_t kProcMapsFuzzMaxCommBytes = 15;
constexpr size_t kProcMapsFuzzShownBytes = 600;

// The input's bytes, read from the front; zero once they are used up.
class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Bits(int bits) {
    uint64_t value = 0;
    for (int i = 0; i < (bits + 7) / 8; ++i) value = value << 8 | Byte();
    return bits >= 64 ? value : value & ((uint64_t{1} << bits) - 1);
  }
  std::string_view Take(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    const std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }
  std::string_view Rest() { return Take(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The shown part of a long text.
std::string Shown(std::string_view text) {
  if (text.size() <= kProcMapsFuzzShownBytes) return core::CHexEscape(text);
  return core::CHexEscape(text.substr(0, kProcMapsFuzzShownBytes)) + "...(" +
         std::to_string(text.size()) + " bytes)";
}

// The temporary tree, made once; procfs_prefix points at it.
class FakeProcTree {
 public:
  FakeProcTree() {
    char dir[] = "/tmp/proc_maps_fuzz.XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    root_ = dir;
    const std::string pid = std::to_string(getpid());
    for (const std::string& sub : {std::string("/proc"), std::string("/proc/self"), "/proc/" + pid,
                                   "/proc/" + pid + "/task", "/proc/" + pid + "/task/" + pid}) {
      dirs_.push_back(root_ + sub);
      CHECK_EQ(mkdir(dirs_.back().c_str(), 0700), 0) << dirs_.back();
    }
    maps_ = root_ + "/proc/" + pid + "/task/" + pid + "/maps";
    status_ = root_ + "/proc/self/status";
    cmdline_ = root_ + "/proc/" + pid + "/cmdline";
    core::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  ~FakeProcTree() {
    for (const std::string* file : {&maps_, &status_, &cmdline_}) unlink(file->c_str());
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) rmdir(dir->c_str());
    rmdir(root_.c_str());
  }
  const std::string& maps() const { return maps_; }
  const std::string& status() const { return status_; }
  const std::string& cmdline() const { return cmdline_; }

 private:
  std::string root_;
  std::vector<std::string> dirs_;
  std::string maps_, status_, cmdline_;
};

FakeProcTree& Tree() {
  static FakeProcTree* tree = new FakeProcTree;
  static const bool cleanup = [] { return atexit([] { delete tree; }) == 0; }();
  (void)cleanup;
  return *tree;
}

void WriteFile(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK_GE(fd, 0) << path;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    CHECK_GT(n, 0) << path;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

struct Record {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string flags;
  uint64_t offset = 0;
  int64_t inode = 0;
  std::string filename;
  dev_t dev = 0;
  bool fields_asked = true;  // false: read with null out-parameters, nothing to compare
  bool dev_asked = true;     // false: read with Next, which gives no device
};

std::string Describe(const Record& r) {
  char head[160];
  snprintf(head, sizeof(head),
           "%" PRIx64 "-%" PRIx64 " [%s] %" PRIx64 " dev %" PRIx64 " inode %" PRId64 " name ",
           r.start, r.end, core::CHexEscape(r.flags).c_str(), r.offset,
           static_cast<uint64_t>(r.dev), r.inode);
  return head + Shown(r.filename);
}

// One line's fields with the iterator's own pattern, or false when the pattern refuses it.
bool ParseWithPattern(const std::string& line, Record* record) {
  unsigned long long start, end, offset;
  long long inode;
  unsigned int major, minor;
  int name_at = 0;
  char perms[5] = {};
  if (sscanf(line.c_str(), "%llx-%llx %4s %llx %x:%x %lld %n", &start, &end, perms, &offset, &major,
             &minor, &inode, &name_at) != 7) {
    return false;
  }
  record->start = start;
  record->end = end;
  record->flags = perms;
  record->offset = offset;
  record->inode = inode;
  record->dev = makedev(major, minor);
  const std::string_view text(line.c_str());  // up to a NUL, as the iterator sees it
  record->filename = std::string(text.substr(std::min<size_t>(name_at, text.size())));
  return true;
}

// The lines as the header frames them: split at '\n', each cut to what the buffer holds.
std::vector<std::string> FramedLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t newline = text.find('\n', at);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    lines.emplace_back(text.substr(at, std::min(end - at, kProcMapsFuzzLineMax)));
    at = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  return lines;
}

// Every record of the maps file, at most `max_records` of them; which out-parameters are null
// follows the bits of `nulls`, rotated per record (a record read with null ones is left out of the
// comparison, and one read with Next has no device).
std::vector<Record> IterateMaps(uint8_t nulls, bool own_buffer, size_t max_records) {
  ProcMapsIterator::Buffer* buffer = own_buffer ? nullptr : new ProcMapsIterator::Buffer;
  std::vector<Record> records;
  {
    ProcMapsIterator it(0, buffer);
    CHECK(it.Valid());
    for (size_t k = 0;; ++k) {
      const unsigned mask =
          (static_cast<unsigned>(nulls) >> (k % 8)) | (static_cast<unsigned>(nulls) << (8 - k % 8));
      Record r;
      uint64_t start = 0, end = 0, offset = 0;
      int64_t inode = 0;
      char* flags = nullptr;
      char* filename = nullptr;
      dev_t dev = 0;
      // With bit 0, odd records are read with null out-parameters (bit 1: all of them); bit 2
      // picks Next over NextExt.
      const bool drop = (mask & 1) != 0 && k % 2 == 1;
      bool more;
      if (drop) {
        more = (mask & 2) != 0
                   ? it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                   : it.NextExt(nullptr, &end, nullptr, nullptr, &inode, nullptr, nullptr);
      } else if ((mask & 4) != 0) {
        more = it.Next(&start, &end, &flags, &offset, &inode, &filename);
      } else {
        more = it.NextExt(&start, &end, &flags, &offset, &inode, &filename, &dev);
      }
      if (!more) break;
      CHECK_LT(k, max_records) << "more records than lines";
      if (drop) {
        r.fields_asked = false;
        records.push_back(r);
        continue;
      }
      CHECK(flags != nullptr && filename != nullptr);
      CHECK_LE(strlen(flags), 4u) << core::CHexEscape(flags);
      r.start = start;
      r.end = end;
      r.flags = flags;
      r.offset = offset;
      r.inode = inode;
      r.filename = filename;
      r.dev = dev;
      r.dev_asked = (mask & 4) == 0;
      records.push_back(r);
    }
  }
  delete buffer;
  return records;
}

// Compares the iterator's records with the expected ones, each in the fields it was asked for.
void CheckRecords(const std::vector<Record>& got, const std::vector<Record>& want,
                  std::string_view text) {
  CHECK_EQ(got.size(), want.size()) << "maps text " << Shown(text);
  for (size_t i = 0; i < got.size(); ++i) {
    if (!got[i].fields_asked) continue;
    Record expected = want[i];
    if (!got[i].dev_asked) expected.dev = got[i].dev;
    CHECK(got[i].start == expected.start && got[i].end == expected.end &&
          got[i].flags == expected.flags && got[i].offset == expected.offset &&
          got[i].inode == expected.inode && got[i].filename == expected.filename &&
          got[i].dev == expected.dev)
        << "record " << i << ": got " << Describe(got[i]) << ", want " << Describe(expected)
        << "; maps text " << Shown(text);
  }
}

void FuzzRawMaps(FuzzBytes in) {
  const uint8_t control = in.Byte();
  const std::string_view piece = in.Rest();
  std::string text;
  for (size_t i = 0; i <= control % kProcMapsFuzzMaxRepeats; ++i) text.append(piece);
  WriteFile(Tree().maps(), text);
  std::vector<Record> want;
  for (const std::string& line : FramedLines(text)) {
    Record r;
    if (ParseWithPattern(line, &r)) want.push_back(std::move(r));
  }
  CheckRecords(IterateMaps(control >> 3, (control & 0x80) != 0, want.size() + 1), want, text);
}

// A mapping line built from the bytes and the record the iterator must make of it.
struct BuiltLine {
  std::string text;  // without its newline
  bool refused = false;
  Record record;
};

std::string BuildName(FuzzBytes& in, uint8_t kind) {
  std::string name(in.Take(in.Byte() % 64));
  for (char& c : name) {
    if (c == '\n' || c == '\0') c = '_';
  }
  // The pattern skips the white space before a name, so a name cannot begin with any.
  if (!name.empty() && strchr(" \t\v\f\r", name[0]) != nullptr) name[0] = '/';
  if ((kind & 0x10) != 0 && !name.empty()) {
    const size_t target = in.Byte() * kProcMapsFuzzNameStretch;
    const std::string unit = name;
    while (name.size() < target) name += unit;
  }
  if ((kind & 0x20) != 0) name += name.empty() ? "/memfd: (deleted)" : " (deleted)";
  return name;
}

// The kernel's layout: fixed-width fields, the name from its own column.
std::string KernelLine(const Record& r, unsigned major, unsigned minor, const std::string& name) {
  char head[160];
  snprintf(head, sizeof(head),
           "%08" PRIx64 "-%08" PRIx64 " %s %08" PRIx64 " %02x:%02x %" PRIu64 " ", r.start, r.end,
           r.flags.c_str(), r.offset, major, minor, static_cast<uint64_t>(r.inode));
  std::string line = head;
  if (!name.empty() && line.size() < kProcMapsFuzzNameColumn) {
    line.append(kProcMapsFuzzNameColumn - line.size(), ' ');
  }
  return line + name;
}

// A line written by FormatLine, checked against a second call with a buffer of the input's size.
std::string FormattedLine(FuzzBytes& in, const Record& r, const char* flags,
                          const std::string& name) {
  static char* big = new char[kProcMapsFuzzFormatBytes];
  const int n = ProcMapsIterator::FormatLine(big, kProcMapsFuzzFormatBytes, r.start, r.end, flags,
                                             r.offset, r.inode, name.c_str(), r.dev);
  CHECK_GT(n, 0) << "FormatLine refused " << Describe(r) << " with room to spare";
  const std::string text(big, static_cast<size_t>(n));
  CHECK_EQ(strlen(big), text.size());
  CHECK(text.back() == '\n') << Shown(text);
  const int small_size = static_cast<int>(in.Byte()) + 1;
  std::vector<char> small(static_cast<size_t>(small_size));
  const int m = ProcMapsIterator::FormatLine(small.data(), small_size, r.start, r.end, flags,
                                             r.offset, r.inode, name.c_str(), r.dev);
  if (static_cast<size_t>(small_size) > text.size()) {
    CHECK_EQ(m, n) << "FormatLine into " << small_size << " bytes: " << Shown(text);
    CHECK(text == small.data()) << Shown(small.data()) << " vs " << Shown(text);
  } else {
    CHECK_EQ(m, 0) << "FormatLine into " << small_size << " bytes of " << Shown(text);
  }
  return text.substr(0, text.size() - 1);
}

BuiltLine BuildLine(FuzzBytes& in) {
  BuiltLine out;
  const uint8_t kind = in.Byte();
  if ((kind & 0xc0) == 0xc0) {
    // A line the pattern refuses, its filler long enough to be cut, maybe ending in what looks
    // like a mapping line.
    out.refused = true;
    const char fill = static_cast<char>(in.Byte());
    out.text = "#" + std::string(in.Byte() * kProcMapsFuzzFillerStretch, fill == '\n' ? ' ' : fill);
    if ((kind & 1) != 0) out.text += " 10000-20000 r-xp 00000000 08:01 77 /tail";
    return out;
  }
  Record& r = out.record;
  r.start = in.Bits(48);
  r.end = in.Bits(48);
  static constexpr char kPerm[4][2] = {{'-', 'r'}, {'-', 'w'}, {'-', 'x'}, {'p', 's'}};
  const uint8_t perms = in.Byte();
  for (int i = 0; i < 4; ++i) r.flags.push_back(kPerm[i][(perms >> i) & 1]);
  r.offset = (kind & 2) != 0 ? in.Bits(64) : in.Bits(32) << 12;
  const unsigned major = static_cast<unsigned>(in.Bits(12));
  const unsigned minor = static_cast<unsigned>(in.Bits(20));
  r.dev = makedev(major, minor);
  const std::string name = BuildName(in, kind);
  if ((kind & 4) != 0) {
    r.inode = static_cast<int64_t>(in.Bits(64));
    r.start = (r.start << 16) | in.Bits(16);
    const bool no_flags = (perms & 0x10) != 0;
    out.text = FormattedLine(in, r, no_flags ? nullptr : r.flags.c_str(), name);
    // FormatLine writes no shared bit: 's' and a missing flags string come out as '-' and 'p'.
    if (no_flags) r.flags = "---p";
    if (r.flags[3] == 's') r.flags[3] = '-';
  } else {
    r.inode = static_cast<int64_t>(in.Bits(63));
    out.text = KernelLine(r, major, minor, name);
  }
  // The file gets the whole line; the iterator sees what its buffer holds of it.
  const size_t name_at = out.text.size() - name.size();
  const std::string seen = out.text.substr(0, kProcMapsFuzzLineMax);
  r.filename = seen.substr(std::min(name_at, seen.size()));
  return out;
}

void FuzzBuiltMaps(FuzzBytes in) {
  const uint8_t control = in.Byte();
  std::string text;
  std::vector<Record> want;
  for (size_t i = 0; i < kProcMapsFuzzMaxLines && !in.empty(); ++i) {
    BuiltLine line = BuildLine(in);
    text += line.text;
    text += '\n';
    if (!line.refused) want.push_back(std::move(line.record));
  }
  if ((control & 1) != 0 && !text.empty()) text.pop_back();  // a last line without a newline
  WriteFile(Tree().maps(), text);
  CheckRecords(IterateMaps(control >> 1, (control & 0x80) != 0, want.size() + 1), want, text);
}

// /proc/self/status as the kernel writes it, with a command name from the bytes.
void FuzzStatus(FuzzBytes in) {
  const uint8_t control = in.Byte();
  if ((control & 1) == 0) {
    WriteFile(Tree().status(), in.Rest());
    (void)IsDebuggerAttached();
    return;
  }
  static constexpr const char* kStates[] = {"R (running)", "S (sleeping)",     "D (disk sleep)",
                                            "T (stopped)", "t (tracing stop)", "Z (zombie)"};
  std::string name;
  for (char c : in.Take(in.Byte() % (kProcMapsFuzzMaxCommBytes + 1))) {
    if (c == '\0') break;  // the command name is a C string
    if (c == '\n') {
      name += "\\n";
    } else if (c == '\\') {
      name += "\\\\";
    } else {
      name += c;
    }
  }
  const uint32_t pid = static_cast<uint32_t>(in.Bits(22)) + 1;
  const uint32_t tracer = (control & 2) != 0 ? static_cast<uint32_t>(in.Bits(22)) : 0;
  char text[512];
  snprintf(text, sizeof(text),
           "Name:\t%s\nUmask:\t0022\nState:\t%s\nTgid:\t%u\nNgid:\t0\nPid:\t%u\nPPid:\t%u\n"
           "TracerPid:\t%u\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\n",
           name.c_str(), kStates[control / 4 % 6], pid, pid, pid / 2, tracer);
  WriteFile(Tree().status(), text);
  CHECK_EQ(IsDebuggerAttached(), tracer != 0) << "status " << core::CHexEscape(text);
}

void FuzzReadToString(FuzzBytes in) {
  const size_t max_size = static_cast<size_t>(in.Bits(16));
  const std::string_view contents = in.Rest();
  WriteFile(Tree().cmdline(), contents);
  std::string out = "stale";
  const int n = ReadProcFileToString("/proc/%d/cmdline", 0, max_size, &out);
  const size_t want = std::min(max_size, contents.size());
  CHECK_EQ(n, static_cast<int>(want)) << "max " << max_size << " of " << Shown(contents);
  CHECK(out == contents.substr(0, want)) << "max " << max_size << ": got " << Shown(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzBytes in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      FuzzRawMaps(in);
      break;
    case 1:
      FuzzBuiltMaps(in);
      break;
    case 2:
      FuzzStatus(in);
      break;
    default:
      FuzzReadToString(in);
      break;
  }
  return 0;
}
