// What the build stamped into the executable: who built it, when, from what and how. A build
// without stamps carries placeholder texts, an empty label and client information, time 0 and
// revision -1. Constant after link time; thread-safe.
#ifndef BASE_BUILD_DATA_H_
#define BASE_BUILD_DATA_H_

#include <cstdint>
#include <string_view>

class BuildData {
 public:
  static std::string_view BuildInfo();
  static std::string_view BuildTool();
  static std::string_view BuildDir();
  static std::string_view BuildTarget();
  static std::string_view BuildLabel();
  // The build time as text, and as seconds since the epoch (0 when unstamped).
  static std::string_view Timestamp();
  static int64_t TimestampAsInt();
  // The source revision; -1 when unstamped.
  static int64_t BaselineChangelistAsInt();
  static std::string_view BuildDepotPath();
  static std::string_view ClientInfo();
  static std::string_view TargetName();
  static std::string_view VPlatform();
  static bool IsCoverageEnabled();
  static bool IsVerifiable();
  static std::string_view FdoType();
  static std::string_view LtoType();
  static std::string_view PropellerType();
};

#endif  // BASE_BUILD_DATA_H_
