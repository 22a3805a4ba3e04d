#include "base/build_data.h"

namespace {

// The stamps of a build that stamps nothing.
constexpr char kUnstamped[] = "unknown";
constexpr char kNoOptimisation[] = "none";

}  // namespace

std::string_view BuildData::BuildInfo() { return kUnstamped; }
std::string_view BuildData::BuildTool() { return kUnstamped; }
std::string_view BuildData::BuildDir() { return kUnstamped; }
std::string_view BuildData::BuildTarget() { return kUnstamped; }
std::string_view BuildData::BuildLabel() { return ""; }
std::string_view BuildData::Timestamp() { return kUnstamped; }
int64_t BuildData::TimestampAsInt() { return 0; }
int64_t BuildData::BaselineChangelistAsInt() { return -1; }
std::string_view BuildData::BuildDepotPath() { return kUnstamped; }
std::string_view BuildData::ClientInfo() { return ""; }
std::string_view BuildData::TargetName() { return kUnstamped; }
std::string_view BuildData::VPlatform() { return kUnstamped; }
bool BuildData::IsCoverageEnabled() { return false; }
bool BuildData::IsVerifiable() { return false; }
std::string_view BuildData::FdoType() { return kNoOptimisation; }
std::string_view BuildData::LtoType() { return kNoOptimisation; }
std::string_view BuildData::PropellerType() { return kNoOptimisation; }
