// Opening a file with a predictable name in a directory that other users may write (a shared
// logging or profiling directory, /tmp): the name must not send the program's writes elsewhere or
// hold it.
#ifndef BASE_OWN_FILE_H_
#define BASE_OWN_FILE_H_

#include <sys/types.h>

namespace base {

// Opens `path` for writing (made with `mode` when missing) when it is, or becomes, a regular file
// of the effective user, and truncates it then; otherwise returns -1 with errno set and, when
// `reason` is given, the reason in *reason. No symbolic link is followed, and the open does not
// wait on a FIFO planted under the name (the descriptor's writes block again). A file that is not
// ours is left as it was.
int OpenOwnFileForWriting(const char* path, mode_t mode, const char** reason = nullptr);

}  // namespace base

#endif  // BASE_OWN_FILE_H_
