/*
 * Converts between the compact FileStat, the StatProto message and FileProperties. Each FileStat
 * conversion first resets its target, then fills the plain fields, and finally calls the matching
 * properties conversion, so that properties win over the plain fields going out and keep the exact
 * nanoseconds coming in. The two properties conversions do not reset their target; they merge the
 * present fields into it. Small helpers handle the places where the two forms differ: seconds
 * against nanoseconds, a bit set against three optional fields, and a 128-bit number against
 * decimal text.
 */
#include "file/base/file_stat.h"

#include <limits>
#include <string_view>

#include "core/strings/numbers.h"
#include "core/strings/str_format.h"

namespace file {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// The top four bits of a 16-bit mode hold one type code, not separate flags, so a mode must be
// masked and compared whole. For example 0x81a4 splits into 0x8000, a regular file, and 0x1a4,
// which is 0644.
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeFifo = 0x1000;
constexpr uint32_t kTypeDirectory = 0x4000;
constexpr uint32_t kTypeRegular = 0x8000;
// Covers read, write and execute for owner, group and others. The setuid, setgid and sticky mode
// bits lie above it and are not carried into the message.
constexpr uint32_t kPermissionMask = 0777;
// PROTECTED, IMMUTABLE and STICKY together: 2 + 8 + 32 = 42 = 0x2a. A new attribute bit must be
// added here or NormalizeAttributes strips it.
constexpr int32_t kKnownAttributes = 0x2a;

// True for every attribute when `a` is DEFAULT, since 0x7fffffff contains all their bits. Callers
// must deal with DEFAULT first.
bool Has(Attr_t a, Attr_t bit) { return (a & bit) != Attr_t::NONE; }

// Compares before multiplying because signed overflow is undefined. The largest value that is
// multiplied is 9223372036 seconds; 9223372037 already gives the maximum, and the negative side
// mirrors this.
int64_t SecondsToNanosSaturating(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kNanosPerSecond) return kMax;
  if (seconds < kMin / kNanosPerSecond) return kMin;
  return seconds * kNanosPerSecond;
}

int64_t NanosToSecondsFloor(int64_t nanos) {
  int64_t seconds = nanos / kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder means that the quotient is one too
  // high. For -1 the quotient is 0 and the result -1; for -1000000000 the remainder is 0 and -1
  // stays.
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The identifier written in `text`, or 0 unless the whole text is one base-10 number.
FileStatIdentifier ParseIdentifier(std::string_view text) {
  // The empty test must come first, since front() and back() are undefined on an empty view. Outer
  // whitespace is refused here, so " 5" gives 0 however the number parser treats spaces.
  if (text.empty() || IsAsciiSpace(text.front()) || IsAsciiSpace(text.back())) return 0;
  core::int128 value = 0;
  // Returns a literal 0 on failure, so nothing the parser may have left in `value` gets out. A
  // caller cannot tell bad text from a written "0".
  if (!core::numbers_internal::safe_strto128_base(text, &value, 10)) return 0;
  return value;
}

}  // namespace

Attr_t AttributesFromStatProto(const tech::file::StatProto& m) {
  // Presence decides here, not the values: one present field, even if false, makes the set known,
  // and the absent ones then count as false. A message with only sticky=false gives NONE.
  if (!m.has_immutable() && !m.has_protected_() && !m.has_sticky()) return Attr_t::DEFAULT;
  Attr_t a = Attr_t::NONE;
  if (m.protected_()) a = a | Attr_t::PROTECTED;
  if (m.immutable()) a = a | Attr_t::IMMUTABLE;
  if (m.sticky()) a = a | Attr_t::STICKY;
  return a;
}

void SetStatProtoAttributes(Attr_t a, tech::file::StatProto* m) {
  // Must precede the calls to Has, which would report all three attributes for DEFAULT.
  if (a == Attr_t::DEFAULT) {
    m->clear_immutable();
    m->clear_protected_();
    m->clear_sticky();
    return;
  }
  // False is written explicitly as well, so that NONE reads back as NONE; leaving all three fields
  // absent would read back as DEFAULT.
  m->set_protected_(Has(a, Attr_t::PROTECTED));
  m->set_immutable(Has(a, Attr_t::IMMUTABLE));
  m->set_sticky(Has(a, Attr_t::STICKY));
}

Attr_t NormalizeAttributes(Attr_t a) {
  // Without this test the mask would turn "not available" into all three attributes, 0x2a.
  if (a == Attr_t::DEFAULT) return a;
  return a & static_cast<Attr_t>(kKnownAttributes);
}

void ConvertFileStatToStatProto(const FileStat& stat, tech::file::StatProto* m) {
  if (m == nullptr) return;
  m->Clear();
  m->set_length(stat.length);
  m->set_mtime_nsecs(SecondsToNanosSaturating(stat.mtime));
  m->set_mode(stat.mode & kPermissionMask);
  m->set_owner(stat.owner);
  m->set_group(stat.group);
  m->set_encoding(stat.encoding);
  SetStatProtoAttributes(stat.attributes, m);
  m->set_write_quantum(static_cast<int32_t>(stat.write_quantum));
  // A FIFO is expressed as FILE plus the fifo flag. Every other type code, including none at all,
  // becomes a plain FILE, so a mode of 0 comes back from the reverse conversion with type 0x8000.
  switch (stat.mode & kTypeMask) {
    case kTypeFifo:
      m->set_file_type(tech::file::FILE);
      m->set_fifo(true);
      break;
    case kTypeDirectory:
      m->set_file_type(tech::file::DIRECTORY);
      break;
    default:
      m->set_file_type(tech::file::FILE);
      break;
  }
  m->set_version(core::StrFormat("%d", stat.identifier));
  // Must stay last: present properties replace what was set above, for example an mtime in whole
  // seconds by one in nanoseconds.
  ConvertFilePropertiesToStatProto(stat.properties, m);
}

void ConvertStatProtoToFileStat(const tech::file::StatProto& m, FileStat* stat) {
  if (stat == nullptr) return;
  stat->Clear();
  stat->length = m.length();
  stat->mtime = NanosToSecondsFloor(m.mtime_nsecs());
  stat->attributes = AttributesFromStatProto(m);
  // An absent field reads as 0 here, not as the initial 1 of a cleared FileStat.
  stat->write_quantum = m.write_quantum();
  // Without a file_type, or with one other than these two, the type bits stay 0 and only the
  // message's own mode is stored.
  uint32_t mode = 0;
  if (m.has_file_type()) {
    if (m.file_type() == tech::file::DIRECTORY) {
      mode = kTypeDirectory;
    } else if (m.file_type() == tech::file::FILE) {
      mode = m.fifo() ? kTypeFifo : kTypeRegular;
    }
  }
  stat->mode = mode | m.mode();
  stat->owner = m.owner();
  stat->group = m.group();
  stat->encoding = m.encoding();
  stat->identifier = m.has_version() ? ParseIdentifier(m.version()) : 0;
  // Keeps the full mtime beside the rounded one: 1999999999 ns gives stat->mtime 1 and the exact
  // value in properties. Converting back uses the properties value, so changing stat->mtime alone
  // has no effect on that message.
  ConvertStatProtoToFileProperties(m, &stat->properties);
}

void ConvertFilePropertiesToStatProto(const FileProperties& p, tech::file::StatProto* m) {
  if (p.has_mtime_nsecs()) m->set_mtime_nsecs(p.mtime_nsecs());
  if (p.has_crc32c()) m->set_crc32c(p.crc32c());
  if (p.has_ttl_seconds_from_mtime()) m->set_ttl_secs(p.ttl_seconds_from_mtime());
  if (p.has_expiration_time_secs()) m->set_expiration_time_secs(p.expiration_time_secs());
  if (p.has_gc_delay_seconds()) m->set_gc_delay_secs(p.gc_delay_seconds());
  if (p.has_target_encoding()) m->set_target_encoding(p.target_encoding());
  if (p.has_partition()) m->set_partition(p.partition());
  // The mutable accessors make a sub-message present, so each is called only after the presence
  // test; otherwise absent parts would turn into present, empty ones.
  if (p.has_encryption_properties()) {
    *m->mutable_encryption_properties() = p.encryption_properties();
  }
  if (p.has_content_properties()) *m->mutable_content_properties() = p.content_properties();
  if (p.has_space_used()) *m->mutable_space_used() = p.space_used();
  if (p.has_blob_v2_bucket()) *m->mutable_blob_v2_bucket() = p.blob_v2_bucket();
  if (p.has_blob_v2_object()) *m->mutable_blob_v2_object() = p.blob_v2_object();
  if (p.has_locality()) m->set_locality(p.locality());
  if (p.has_fifo()) m->set_fifo(p.fifo());
  if (p.has_already_encrypted()) m->set_already_encrypted(p.already_encrypted());
  if (p.has_quota_accounting()) *m->mutable_quota_accounting() = p.quota_accounting();
  // Clearing first makes this a replacement and not an append, while an empty source list leaves
  // the target's entries in place.
  if (p.extended_attributes_size() > 0) {
    m->clear_extended_attributes();
    for (int i = 0; i < p.extended_attributes_size(); ++i) {
      *m->add_extended_attributes() = p.extended_attributes(i);
    }
  }
  if (p.extended_results_size() > 0) {
    m->clear_extended_results();
    for (int i = 0; i < p.extended_results_size(); ++i) {
      *m->add_extended_results() = p.extended_results(i);
    }
  }
}

void ConvertStatProtoToFileProperties(const tech::file::StatProto& m, FileProperties* p) {
  // Has no presence test, unlike the other fields, so *p always ends up with an mtime, 0 if the
  // message has none. Other fields absent from `m` keep what *p held before.
  p->set_mtime_nsecs(m.mtime_nsecs());
  if (m.has_crc32c()) p->set_crc32c(m.crc32c());
  if (m.has_ttl_secs()) p->set_ttl_seconds_from_mtime(m.ttl_secs());
  if (m.has_expiration_time_secs()) p->set_expiration_time_secs(m.expiration_time_secs());
  if (m.has_gc_delay_secs()) p->set_gc_delay_seconds(m.gc_delay_secs());
  if (m.has_target_encoding()) p->set_target_encoding(m.target_encoding());
  if (m.has_partition()) p->set_partition(m.partition());
  if (m.has_encryption_properties()) {
    *p->mutable_encryption_properties() = m.encryption_properties();
  }
  if (m.has_content_properties()) *p->mutable_content_properties() = m.content_properties();
  if (m.has_space_used()) *p->mutable_space_used() = m.space_used();
  if (m.has_blob_v2_bucket()) *p->mutable_blob_v2_bucket() = m.blob_v2_bucket();
  if (m.has_blob_v2_object()) *p->mutable_blob_v2_object() = m.blob_v2_object();
  if (m.has_locality()) p->set_locality(m.locality());
  if (m.has_fifo()) p->set_fifo(m.fifo());
  if (m.has_already_encrypted()) p->set_already_encrypted(m.already_encrypted());
  if (m.has_quota_accounting()) *p->mutable_quota_accounting() = m.quota_accounting();
  if (m.extended_attributes_size() > 0) {
    p->clear_extended_attributes();
    for (int i = 0; i < m.extended_attributes_size(); ++i) {
      *p->add_extended_attributes() = m.extended_attributes(i);
    }
  }
  if (m.extended_results_size() > 0) {
    p->clear_extended_results();
    for (int i = 0; i < m.extended_results_size(); ++i) {
      *p->add_extended_results() = m.extended_results(i);
    }
  }
}

}  // namespace file
