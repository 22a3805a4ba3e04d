// Stat records of the file layer: the compact FileStat of the older calls, its attribute bit set
// Attr_t and 128-bit identifier, and the conversions to and from tech::file::StatProto (the
// record of the newer calls) and file::FileProperties (stat_messages.h).
//
// Invariants: Attr_t::DEFAULT (attributes not available) is never combined with other bits; a
// FileStat's mode holds S_IFMT type bits and permission bits as stat(2) gives them. All functions
// are pure; records are values used by one thread at a time.
#ifndef FILE_BASE_FILE_STAT_H_
#define FILE_BASE_FILE_STAT_H_

#include <cstdint>
#include <string>

#include "core/numeric/int128.h"
#include "file/base/stat_messages.h"

// Attribute bits of a file. Only PROTECTED, IMMUTABLE and STICKY have a meaning.
enum class Attr_t : int32_t {
  NONE = 0,
  PROTECTED = 2,
  IMMUTABLE = 8,
  STICKY = 32,
  DEFAULT = 0x7fffffff,  // not available; never combined with other bits
};

constexpr Attr_t operator|(Attr_t a, Attr_t b) {
  return static_cast<Attr_t>(static_cast<int32_t>(a) | static_cast<int32_t>(b));
}
constexpr Attr_t operator&(Attr_t a, Attr_t b) {
  return static_cast<Attr_t>(static_cast<int32_t>(a) & static_cast<int32_t>(b));
}

// The identity of a file within its file system (the local factory stores the inode number).
// Formats with "%d" as its decimal value.
using FileStatIdentifier = core::int128;

struct FileStat {
  int64_t length = -1;            // bytes; -1 when not available
  int64_t mtime = 0;              // whole seconds since the Unix epoch
  Attr_t attributes = Attr_t::NONE;
  uint32_t mode = 0;              // S_IFMT type bits and permission bits
  std::string owner;
  std::string group;
  std::string encoding;           // content encoding
  int64_t write_quantum = 1;      // unit of writes in bytes
  FileStatIdentifier identifier = 0;
  file::FileProperties properties;

  bool IsDirectory() const { return (mode & 0xF000) == 0x4000; }
  // Restores every initial value.
  void Clear() { *this = FileStat(); }
};

namespace file {

// The attributes that the message's immutable, protected and sticky fields describe;
// Attr_t::DEFAULT when none of them is present.
Attr_t AttributesFromStatProto(const tech::file::StatProto& m);

// Sets all three attribute fields from `a`, or clears them for Attr_t::DEFAULT.
void SetStatProtoAttributes(Attr_t a, tech::file::StatProto* m);

// Only the known bits of `a`; Attr_t::DEFAULT stays.
Attr_t NormalizeAttributes(Attr_t a);

// Replaces *m with the message form of `stat`, then applies the fields present in its
// properties. Nothing for a null `m`.
void ConvertFileStatToStatProto(const FileStat& stat, tech::file::StatProto* m);

// Replaces *stat with the record form of `m`. Nothing for a null `stat`.
void ConvertStatProtoToFileStat(const tech::file::StatProto& m, FileStat* stat);

// Copies the fields present in `p` onto *m, leaving the others. The extended lists are replaced
// only when p's are non-empty.
void ConvertFilePropertiesToStatProto(const FileProperties& p, tech::file::StatProto* m);

// The reverse of ConvertFilePropertiesToStatProto, except that mtime_nsecs is always set (0 when
// m has none).
void ConvertStatProtoToFileProperties(const tech::file::StatProto& m, FileProperties* p);

}  // namespace file

#endif  // FILE_BASE_FILE_STAT_H_
