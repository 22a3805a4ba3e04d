// The one definition of each stat message (msg/plain_message.h).
#include "file/base/stat_messages.h"

namespace tech {
namespace file {

MSG_PLAIN_DEFINE(ContentProperties);
MSG_PLAIN_DEFINE(PerPartitionUsage);
MSG_PLAIN_DEFINE(SpaceUsage);
MSG_PLAIN_DEFINE(QuotaAccounting);
MSG_PLAIN_DEFINE(EncryptionProperties);
MSG_PLAIN_DEFINE(EncryptionConfig);
MSG_PLAIN_DEFINE(BlobV2BucketStat);
MSG_PLAIN_DEFINE(CustomMetadataEntry);
MSG_PLAIN_DEFINE(BlobV2ObjectStat);
MSG_PLAIN_DEFINE(Unsigned128);
MSG_PLAIN_DEFINE(FSStat);
MSG_PLAIN_DEFINE(StatProto);
MSG_PLAIN_DEFINE(ExtendedAttribute);
MSG_PLAIN_DEFINE(CopyableExtendedAttributes);

}  // namespace file
}  // namespace tech

namespace file {

MSG_PLAIN_DEFINE(FileProperties);
MSG_PLAIN_DEFINE(SetStatOptions);

}  // namespace file
