// Timestamp: a point in time as whole Unix seconds and the nanoseconds past them (0 to
// 999999999 when valid). A plain value class; not thread-safe for concurrent writes.
#ifndef MSG_TIMESTAMP_H_
#define MSG_TIMESTAMP_H_

#include <cstdint>

namespace msg {

class Timestamp {
 public:
  int64_t seconds() const { return seconds_; }
  void set_seconds(int64_t value) { seconds_ = value; }
  int32_t nanos() const { return nanos_; }
  void set_nanos(int32_t value) { nanos_ = value; }

 private:
  int64_t seconds_ = 0;  // field 1
  int32_t nanos_ = 0;    // field 2
};

}  // namespace msg

#endif  // MSG_TIMESTAMP_H_
