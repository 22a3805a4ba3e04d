#include "base/build_data.h"

#include <cstdint>

// The revision and time of the checkout (kStampRevision, kStampTimeSeconds, kStampTimeText), the
// build information, tool, directory, depot path and platform (kStampBuildInfo, kStampBuildTool,
// kStampBuildDir, kStampDepotPath, kStampVPlatform), written by the build before every
// compilation of this file (cmake/write_build_stamp.cmake).
#include "build_stamp.inc"

// The build target and the program's name, defined by a small object that the build adds to each
// executable (cmake/build_stamp.cmake); absent from programs built otherwise.
extern "C" const char vornel_build_target[] __attribute__((weak));
extern "C" const char vornel_build_target_name[] __attribute__((weak));

namespace {

// The stamps of a build that stamps nothing.
constexpr char kUnstamped[] = "unknown";
constexpr char kNoOptimisation[] = "none";

std::string_view OrUnstamped(const char* stamp) {
  return stamp != nullptr ? std::string_view(stamp) : std::string_view(kUnstamped);
}

}  // namespace

std::string_view BuildData::BuildInfo() { return kStampBuildInfo; }
std::string_view BuildData::BuildTool() { return kStampBuildTool; }
std::string_view BuildData::BuildDir() { return kStampBuildDir; }
std::string_view BuildData::BuildTarget() { return OrUnstamped(vornel_build_target); }
std::string_view BuildData::BuildLabel() { return ""; }
std::string_view BuildData::Timestamp() { return kStampTimeText; }
int64_t BuildData::TimestampAsInt() { return kStampTimeSeconds; }
int64_t BuildData::BaselineChangelistAsInt() { return kStampRevision; }
std::string_view BuildData::BuildDepotPath() { return kStampDepotPath; }
std::string_view BuildData::ClientInfo() { return ""; }
std::string_view BuildData::TargetName() { return OrUnstamped(vornel_build_target_name); }
std::string_view BuildData::VPlatform() { return kStampVPlatform; }
bool BuildData::IsCoverageEnabled() { return false; }
bool BuildData::IsVerifiable() { return false; }
std::string_view BuildData::FdoType() { return kNoOptimisation; }
std::string_view BuildData::LtoType() { return kNoOptimisation; }
std::string_view BuildData::PropellerType() { return kNoOptimisation; }
