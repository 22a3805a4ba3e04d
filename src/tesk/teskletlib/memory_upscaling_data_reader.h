// The reader of the cluster node agent's memory-upscaling data for this task. Outside a cluster
// task there is no such data: Create reports it unavailable. The record reader grows here.
#ifndef TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_
#define TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_

#include <memory>

#include "core/status/status.h"
#include "core/status/statusor.h"

namespace tesk {

class MemoryUpscalingDataReader {
 public:
  virtual ~MemoryUpscalingDataReader() = default;

  // An owned reader, or an error status when the data is unavailable.
  static core::StatusOr<std::unique_ptr<MemoryUpscalingDataReader>> Create() {
    return core::FailedPreconditionError(
        "memory-upscaling data is unavailable: this process does not run as a cluster task");
  }
};

}  // namespace tesk

#endif  // TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_
