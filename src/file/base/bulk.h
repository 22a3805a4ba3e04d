// Runs one function per index concurrently on fibres, each index with its own status. Up to 100
// indices get a fibre each (index 0 runs on the caller); more are served by 100 worker fibres
// fed through a bounded channel, whose feeding stops when the caller is cancelled or its request
// deadline passes. Every fibre runs under the caller's thread user name (file_util.h).
#ifndef FILE_BASE_BULK_H_
#define FILE_BASE_BULK_H_

#include <functional>
#include <vector>

#include "core/status/status.h"

namespace file {
namespace bulk {

// statuses->size() is the number of indices; slot i receives fn(i), or DEADLINE_EXCEEDED /
// CANCELLED "BulkRunN" for indices never handed out. The result is the lowest-indexed failure.
core::Status BulkRunN(std::vector<core::Status>* statuses, std::function<core::Status(int)> fn);

}  // namespace bulk
}  // namespace file

#endif  // FILE_BASE_BULK_H_
