/*
 * Gives typed access to one record file: MemoryUpscalingDataReader names the file and the message
 * type, while the TeskdataTmpfsReader it owns does the watching and its ReadMessage does the
 * parsing. Reads and watches both ask the virtual MemoryUpscalingDataFilePath, so a subclass that
 * overrides it redirects both.
 */
#include "tesk/teskletlib/memory_upscaling_data_reader.h"

#include <string>
#include <utility>

#include "tesk/teskletlib/teskdata_tmpfs_reader.h"

namespace tesk {

core::StatusOr<std::unique_ptr<MemoryUpscalingDataReader>> MemoryUpscalingDataReader::Create() {
  core::StatusOr<std::unique_ptr<TeskdataTmpfsReader>> reader = TeskdataTmpfsReader::Create();
  if (!reader.ok()) return core::Status(util::StatusBuilder(std::move(reader).status()));
  // The constructor is protected, which make_unique could not reach.
  return std::unique_ptr<MemoryUpscalingDataReader>(
      new MemoryUpscalingDataReader(*std::move(reader)));
}

MemoryUpscalingDataReader::MemoryUpscalingDataReader(std::unique_ptr<TeskdataTmpfsReader> reader)
    : reader_(std::move(reader)) {}

// Defined here because destroying reader_ needs the complete TeskdataTmpfsReader, which the header
// only declares.
MemoryUpscalingDataReader::~MemoryUpscalingDataReader() = default;

core::StatusOr<MemoryUpscalingData> MemoryUpscalingDataReader::GetMemoryUpscalingData() const {
  return TeskdataTmpfsReader::ReadMessage<MemoryUpscalingData>(MemoryUpscalingDataFilePath());
}

core::StatusOr<file::FileHandler*> MemoryUpscalingDataReader::AddMemoryUpscalingDataCallback(
    std::function<void(const MemoryUpscalingData&)> callback) {
  return reader_->AddFileWatch<MemoryUpscalingData>(MemoryUpscalingDataFilePath(),
                                                    std::move(callback));
}

core::Status MemoryUpscalingDataReader::RemoveCallback(file::FileHandler* handler) {
  return reader_->RemoveCallback(handler);
}

std::string_view MemoryUpscalingDataReader::MemoryUpscalingDataFilePath() const {
  // Built once, at the first call; being static, it outlives the returned view.
  static const std::string kMemoryUpscalingDataFilePath =
      TeskdataFile<kMemoryUpscaling>("memory_upscaling_data.binarypb");
  return kMemoryUpscalingDataFilePath;
}

}  // namespace tesk
