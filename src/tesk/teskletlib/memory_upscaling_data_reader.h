// The reader of the node agent's memory-upscaling record for this task: how much memory the task
// could grow to. Every read takes the file as it is now; change callbacks run on the reader's
// watcher thread. Outside a cluster task there is no data directory and Create fails.
//
// Thread safety: GetMemoryUpscalingData keeps no state and may be called from any thread.
#ifndef TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_
#define TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "tesk/teskletlib/memory_upscaling.msg.h"

namespace file {
class FileHandler;
}  // namespace file

namespace tesk {

class TeskdataTmpfsReader;

class MemoryUpscalingDataReader {
 public:
  // An owned reader with its watcher thread running, or the data directory's or the watcher's
  // failure.
  static core::StatusOr<std::unique_ptr<MemoryUpscalingDataReader>> Create();

  virtual ~MemoryUpscalingDataReader();

  // The record file parsed; the file layer's status when it cannot be read, INTERNAL when it is
  // no valid record.
  virtual core::StatusOr<MemoryUpscalingData> GetMemoryUpscalingData() const;
  // Calls `callback` with each record the agent renames into place; the handler identifies the
  // registration. Fails when the record file does not exist.
  virtual core::StatusOr<file::FileHandler*> AddMemoryUpscalingDataCallback(
      std::function<void(const MemoryUpscalingData&)> callback);
  // Ends a registration; the handler is no longer valid afterwards.
  virtual core::Status RemoveCallback(file::FileHandler* handler);
  // The record file: memory_upscaling_data.binarypb in the data directory's memory_upscaling.
  virtual std::string_view MemoryUpscalingDataFilePath() const;

 protected:
  explicit MemoryUpscalingDataReader(std::unique_ptr<TeskdataTmpfsReader> reader);

 private:
  std::unique_ptr<TeskdataTmpfsReader> reader_;
};

}  // namespace tesk

#endif  // TESK_TESKLETLIB_MEMORY_UPSCALING_DATA_READER_H_
