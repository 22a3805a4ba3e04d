// The bytes of one sample parse table, for tests of every table producer: the message
// "vtest.Sample" without has-bits, field 1 a UTF-8-checked string "name" at offset 40, field 2
// a bool at 48 and field 3 a repeated sub-message with its own table at 16; 184 bytes.
#ifndef MSG_TABLEGEN_TESTING_SAMPLE_TABLE_H_
#define MSG_TABLEGEN_TESTING_SAMPLE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace msg::table_testing {

// The expected bytes, with 0 where a pointer goes.
std::vector<uint8_t> SampleTableBytes();
// Whether byte `b` of the sample table belongs to a pointer: the default instance, the
// fallback, the fast entries' targets or aux entry 0.
bool IsSampleTablePointerByte(size_t b);

}  // namespace msg::table_testing

#endif  // MSG_TABLEGEN_TESTING_SAMPLE_TABLE_H_
