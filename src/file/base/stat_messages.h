// The stat messages of the file layer, generated from stat.schema and file_properties.schema:
// tech::file::StatProto (what a stat of the newer calls answers), file::FileProperties (the
// storage-specific properties a FileStat carries), file::SetStatOptions (the values of an
// attribute change), tech::file::FSStat (a file system's space) and the sub-messages they carry,
// which the file layer copies whole and never interprets; and the type URL under which a stat
// carries a file's copyable extended attributes.
#ifndef FILE_BASE_STAT_MESSAGES_H_
#define FILE_BASE_STAT_MESSAGES_H_

#include "file/base/file_properties.msg.h"
#include "file/base/stat.msg.h"

namespace tech {
namespace file {

// The extended attributes that a copy carries to its destination; on the local file system the
// user.* attributes. A stat fills them in (as one StatProto.extended_attributes entry holding a
// CopyableExtendedAttributes) when its extended_attributes_types name this URL, and an open
// applies the entries of its open_file stat to the file it opens.
inline constexpr char kCopyableExtendedAttributesUrl[] =
    "type.vornel.dev/tech.file.CopyableExtendedAttributes";

}  // namespace file
}  // namespace tech

#endif  // FILE_BASE_STAT_MESSAGES_H_
