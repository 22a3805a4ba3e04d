// The one definition of each option message (msg/plain_message.h).
#include "file/base/options_messages.h"

namespace rpc {

MSG_PLAIN_DEFINE(RpcAuthorityProto);

}  // namespace rpc

namespace file {
namespace options_internal {

MSG_PLAIN_DEFINE(CredentialTokenWire);

}  // namespace options_internal
}  // namespace file

namespace tech {
namespace file {

MSG_PLAIN_DEFINE(EncryptionKey);
MSG_PLAIN_DEFINE(OpenOptions);
MSG_PLAIN_DEFINE(ReadOptions);
MSG_PLAIN_DEFINE(WriteOptions);
MSG_PLAIN_DEFINE(StatOptions);
MSG_PLAIN_DEFINE(FlushOptions);
MSG_PLAIN_DEFINE(CloseOptions);
MSG_PLAIN_DEFINE(RenameOptions);
MSG_PLAIN_DEFINE(SnapshotOptions);
MSG_PLAIN_DEFINE(CreateDirOptions);
MSG_PLAIN_DEFINE(DeleteOptions);
MSG_PLAIN_DEFINE(MatchOptions);
MSG_PLAIN_DEFINE(VerificationOptions);
MSG_PLAIN_DEFINE(SetStatOptions);
MSG_PLAIN_DEFINE(NetworkBucket);
MSG_PLAIN_DEFINE(MetadataBucket);
MSG_PLAIN_DEFINE(DiskTimeBucket);
MSG_PLAIN_DEFINE(Resources);

}  // namespace file
}  // namespace tech

namespace file {

MSG_PLAIN_DEFINE(CopyOptions);
MSG_PLAIN_DEFINE(SecurityOptions);
MSG_PLAIN_DEFINE(Options);

}  // namespace file
