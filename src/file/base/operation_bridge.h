// Bridges between the two generations of file calls: an operation (file::Operation, the boolean
// calls) turned into options plus a request context for a status call, and options plus the
// current context turned into an operation; and, built on them, the older boolean entry points of
// file::compatibility over the status calls. Everything runs on the caller's thread and its
// current context.
#ifndef FILE_BASE_OPERATION_BRIDGE_H_
#define FILE_BASE_OPERATION_BRIDGE_H_

#include <cstdint>
#include <string_view>

#include "file/base/file_stat.h"
#include "file/base/operation.h"
#include "file/base/options.h"
#include "thread/context.h"

class File;
class FileFactory;

namespace file {

// The options an operation asks for; empty for a null operation.
Options OptionsFromOperation(const Operation* op);
// Fills `op` (required) from the current context's deadline and the options.
void OperationFromContextAndOptions(Operation* op, const Options& options);
// A new operation, owned by the caller, filled as above.
Operation* NewOperationFromContextAndOptions(const Options& options);
// The current context with the operation's earlier deadline and its request identifier.
base::Context ContextFromOperation(const Operation* op);
base::Context* NewContextFromOperation(const Operation* op);
// Puts the request identifier into `trace`'s tags and `trace` into `builder`.
void CidToContext(const stats_norvik::CID& cid, TraceContext* trace,
                  base::ContextBuilder* builder);
// The request identifier of the current context's tags, when there is one.
void PopulateCidFromCurrentTraceContext(stats_norvik::CID* cid);

namespace compatibility {

// file->Stat into a StatProto, converted into *stat (when given) also on failure.
core::Status Stat(File* file, FileStat* stat, const Options& options);
// The boolean forms: a failure is stored in `op` (or logged without one) and gives false.
bool TruncateWithOp(File* file, int64_t length, Operation* op);
bool SetAttributes(FileFactory* factory, std::string_view path, Attr_t attributes);
bool SetModeWithOp(FileFactory* factory, std::string_view path, uint32_t mode, Operation* op);
bool SetGroupWithOp(FileFactory* factory, std::string_view path, const char* group,
                    Operation* op);
// The factory's Snapshot with `snapshot` as the options' snapshot options.
bool SnapshotWithOptions(FileFactory* factory, std::string_view source,
                         std::string_view destination, const tech::file::SnapshotOptions& snapshot,
                         Operation* op);

}  // namespace compatibility
}  // namespace file

#endif  // FILE_BASE_OPERATION_BRIDGE_H_
