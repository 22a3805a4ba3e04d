// Locking the program's pages in memory: the hot or the whole set of file-backed pages, and the
// pages that reading the build ID needs.
//
// The locking functions run at start-up on the main thread; failures are reported (to the error
// string or the ERROR log) and never fatal. Ranges already locked when a later one fails stay
// locked. Ranges are merged first so that few mlock calls are made; the count is logged.
#ifndef BASE_MLOCK_H_
#define BASE_MLOCK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/program_image_remapper/classified_sections.h"

namespace base {

// The mlock system call behind an interface, so that tests can record the calls.
class MLockWrapper {
 public:
  // 0 on success; otherwise failure with errno set.
  virtual int MLock(const void* addr, size_t length) = 0;
  virtual ~MLockWrapper();

 private:
  virtual void UnusedKeyMethod();
};

class MLockWrapperImpl : public MLockWrapper {
 public:
  int MLock(const void* addr, size_t length) override;
};

// Lock the hot set (file mappings less the whole huge pages of unneeded sections) or all
// file-backed mappings. True on success; a null `error` logs failures.
bool LockHotExecutablePages(std::string* error = nullptr);
bool LockAllExecutablePages(std::string* error = nullptr);

// Locks the ELF header, program headers and build-ID note when the flag lock_buildid is set.
void LockBuildID();

namespace internal {

enum MappingType {
  kHotMappings = 0,  // file-backed mappings without the unneeded sections
  kAllMappings = 1,  // all file-backed mappings
};

bool LockPages(MappingType type, MLockWrapper* wrapper, std::string* error);
bool LockBuildIDPages(MLockWrapper* wrapper, std::string* error);

// Locks `sections` rounded to whole pages of `page_size` bytes, merging ranges that touch or share
// a page; the work of LockBuildIDPages on a given list.
bool LockSectionPages(const std::vector<program_image_remapper::classification::Section>& sections,
                      size_t page_size, MLockWrapper* wrapper, std::string* error);

}  // namespace internal
}  // namespace base

// Locks all file-backed pages now and every file mapping made later (an mmap hook).
void MlockAllFileMappings();

#endif  // BASE_MLOCK_H_
