// file::DirectoryEntry: one entry of a directory listing, as the listing callables of the file
// layer produce it (the local lister is file::GetDirectory).
#ifndef FILE_BASE_DIRECTORY_ENTRY_H_
#define FILE_BASE_DIRECTORY_ENTRY_H_

#include <string>

#include "file/base/stat_messages.h"

namespace file {

struct DirectoryEntry {
  std::string name;
  tech::file::FileType type;  // DIRECTORY also for links and entries of unknown type
};

}  // namespace file

#endif  // FILE_BASE_DIRECTORY_ENTRY_H_
