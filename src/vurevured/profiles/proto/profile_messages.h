// The profile messages (vurevured.profiles.Profile and its records): written by hand
// (msg/plain_message.h) with the fields and numbers of profile.proto beside this file, from which
// the schema compiler will generate them. Scalars have no presence (a zero is not written) and
// repeated scalars are written packed.
#ifndef VUREVURED_PROFILES_PROTO_PROFILE_MESSAGES_H_
#define VUREVURED_PROFILES_PROTO_PROFILE_MESSAGES_H_

#include <cstdint>
#include <string>

#include "msg/plain_message.h"

namespace vurevured {
namespace profiles {

// Both fields are indices into Profile.string_table, not text. A sample type's position in Profile
// matters too: type i describes value i of each sample.
class ValueType : public msg::plain::Message<ValueType> {
  MSG_PLAIN_MESSAGE(ValueType, "vurevured.profiles.ValueType");
  MSG_IMPLICIT(int64_t, type, 1);
  MSG_IMPLICIT(int64_t, unit, 2);
};

// key, str and num_unit are string-table indices, while num is the number itself. A numeric label
// such as bytes=5000 sets key, num and num_unit and leaves str at zero.
class Label : public msg::plain::Message<Label> {
  MSG_PLAIN_MESSAGE(Label, "vurevured.profiles.Label");
  MSG_IMPLICIT(int64_t, key, 1);
  MSG_IMPLICIT(int64_t, str, 2);
  MSG_IMPLICIT(int64_t, num, 3);
  MSG_IMPLICIT(int64_t, num_unit, 4);
};

// location_id refers to Location.id, innermost frame first. The malloc encoder stores raw
// addresses here until the builder finalises, so the ids cannot be looked up before then.
class Sample : public msg::plain::Message<Sample> {
  MSG_PLAIN_MESSAGE(Sample, "vurevured.profiles.Sample");
  MSG_REPEATED_PACKED(uint64_t, location_id, 1);
  MSG_REPEATED_PACKED(int64_t, value, 2);
  MSG_REPEATED(Label, label, 3);
};

// filename and build_id are string-table indices; the memory range and file offset are plain
// numbers.
class Mapping : public msg::plain::Message<Mapping> {
  MSG_PLAIN_MESSAGE(Mapping, "vurevured.profiles.Mapping");
  MSG_IMPLICIT(uint64_t, id, 1);
  MSG_IMPLICIT(uint64_t, memory_start, 2);
  MSG_IMPLICIT(uint64_t, memory_limit, 3);
  MSG_IMPLICIT(uint64_t, file_offset, 4);
  MSG_IMPLICIT(int64_t, filename, 5);
  MSG_IMPLICIT(int64_t, build_id, 6);
  MSG_IMPLICIT(bool, has_functions, 7);
  MSG_IMPLICIT(bool, has_filenames, 8);
  MSG_IMPLICIT(bool, has_line_numbers, 9);
  MSG_IMPLICIT(bool, has_inline_frames, 10);
};

class Line : public msg::plain::Message<Line> {
  MSG_PLAIN_MESSAGE(Line, "vurevured.profiles.Line");
  MSG_IMPLICIT(uint64_t, function_id, 1);
  MSG_IMPLICIT(int64_t, line, 2);
};

// Samples refer to this by id, and mapping_id names a Mapping by its id. Several lines at one
// address stand for inlined calls.
class Location : public msg::plain::Message<Location> {
  MSG_PLAIN_MESSAGE(Location, "vurevured.profiles.Location");
  MSG_IMPLICIT(uint64_t, id, 1);
  MSG_IMPLICIT(uint64_t, mapping_id, 2);
  MSG_IMPLICIT(uint64_t, address, 3);
  MSG_REPEATED(Line, line, 4);
  MSG_IMPLICIT(bool, is_folded, 5);
};

// Line.function_id refers to id; the two names and filename are string-table indices.
class Function : public msg::plain::Message<Function> {
  MSG_PLAIN_MESSAGE(Function, "vurevured.profiles.Function");
  MSG_IMPLICIT(uint64_t, id, 1);
  MSG_IMPLICIT(int64_t, name, 2);
  MSG_IMPLICIT(int64_t, system_name, 3);
  MSG_IMPLICIT(int64_t, filename, 4);
  MSG_IMPLICIT(int64_t, start_line, 5);
};

class Profile : public msg::plain::Message<Profile> {
  MSG_PLAIN_MESSAGE(Profile, "vurevured.profiles.Profile");
  MSG_REPEATED(ValueType, sample_type, 1);
  MSG_REPEATED(Sample, sample, 2);
  MSG_REPEATED(Mapping, mapping, 3);
  MSG_REPEATED(Location, location, 4);
  MSG_REPEATED(Function, function, 5);
  // Other messages hold positions in this list, so reordering or removing entries changes what
  // they mean. Entries need not be UTF-8.
  MSG_REPEATED(std::string, string_table, 6);
  MSG_IMPLICIT(int64_t, drop_frames, 7);
  MSG_IMPLICIT(int64_t, keep_frames, 8);
  MSG_IMPLICIT(int64_t, time_nanos, 9);
  MSG_IMPLICIT(int64_t, duration_nanos, 10);
  // Unlike the scalars, this has presence: calling mutable_period_type() alone makes it written,
  // even with both fields zero.
  MSG_OPTIONAL_MESSAGE(ValueType, period_type, 11);
  MSG_IMPLICIT(int64_t, period, 12);
  MSG_REPEATED_PACKED(int64_t, comment, 13);
  // The string-table index of a sample type's name, not a position in sample_type.
  MSG_IMPLICIT(int64_t, default_sample_type, 14);
};

}  // namespace profiles
}  // namespace vurevured

#endif  // VUREVURED_PROFILES_PROTO_PROFILE_MESSAGES_H_
