// FileOpenOptions: how a factory creates a file (FileFactory::CreateWithOptions). A plain value;
// 0x7fffffff in `permissions` and Attr_t::DEFAULT in `attributes` mean not given. With an
// operation, a creation that cannot be honoured stores its failure there.
#ifndef FILE_BASE_FILE_OPEN_OPTIONS_H_
#define FILE_BASE_FILE_OPEN_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "file/base/file_stat.h"
#include "file/base/operation.h"
#include "file/base/options.msg.h"

struct FileOpenOptions {
  static constexpr uint32_t kPermissionsNotGiven = 0x7fffffff;

  std::string group;                     // empty: no group change
  file::Operation* operation = nullptr;  // not owned
  uint32_t permissions = kPermissionsNotGiven;
  Attr_t attributes = Attr_t::DEFAULT;
  tech::file::AccessPattern access_pattern = tech::file::ACCESS_NONE;
  tech::file::CachePolicy cache_policy = tech::file::CACHED;
  // Filled by the local file from the OpenOptions fields of the same names.
  bool direct_io = false;
  bool noatime = false;
  bool fail_if_exists = false;

  void set_group(std::string_view value) { group = std::string(value); }
  void set_permissions(unsigned value) { permissions = value; }
  void set_attributes(Attr_t value) { attributes = value; }
  void set_access_pattern(tech::file::AccessPattern value) { access_pattern = value; }
  void set_cache_policy(tech::file::CachePolicy value) { cache_policy = value; }
};

#endif  // FILE_BASE_FILE_OPEN_OPTIONS_H_
