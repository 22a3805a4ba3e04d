/*
 * Keeps one process-wide name string behind a mutex; the setter creates it on first use and
 * overwrites it afterwards, and both readers return copies made under the lock.
 */
#include "core/flags/internal/program_name.h"

#include <string>

#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {
namespace {

constinit Mutex program_name_guard;
std::string* program_name = nullptr;  // guarded by program_name_guard

}  // namespace

std::string ProgramInvocationName() {
  MutexLock lock(&program_name_guard);
  return program_name != nullptr ? *program_name : "UNKNOWN";
}

std::string ShortProgramInvocationName() {
  MutexLock lock(&program_name_guard);
  if (program_name == nullptr) return "UNKNOWN";
  size_t pos = program_name->find_last_of("/\\");
  // "/usr/bin/tool" gives "tool"; a name without a separator is returned whole, and one ending in
  // a separator gives an empty string.
  return pos == std::string::npos ? *program_name : program_name->substr(pos + 1);
}

void SetProgramInvocationName(string_view prog_name_str) {
  MutexLock lock(&program_name_guard);
  if (program_name == nullptr) {
    program_name = new std::string(prog_name_str);
  } else {
    program_name->assign(prog_name_str.data(), prog_name_str.size());
  }
}

}  // namespace flags_internal
}  // namespace core
