// Confinement of a privileged process at start-up: a new root directory, group, supplementary
// groups and user, as the flags chroot, gid and uid say. Lack of privilege turns a change into a
// verbose no-op; every failure of an attempted change ends the process. Main thread, start-up
// only.
#ifndef BASE_CHANGE_ROOT_AND_USER_H_
#define BASE_CHANGE_ROOT_AND_USER_H_

#include <string>

// Applies --chroot, --gid and --uid.
void ChangeRootAndUser();

// Takes the group `groupname`; with a non-empty `username` the supplementary groups are that
// user's, else the group alone. Only a process whose real user id is 0 changes anything.
void SwitchGroup(const std::string& groupname, const std::string& username);

namespace base {

// The absolute working directory; false (and *path unchanged) when it cannot be read.
bool GetCurrentWorkingDirectory(std::string* path);

namespace internal {
// Whether `user` may change the root directory, and whether `user` may switch to `target`.
bool MayChangeRoot(const std::string& user);
bool MaySwitchUser(const std::string& user, const std::string& target);
}  // namespace internal

}  // namespace base

#endif  // BASE_CHANGE_ROOT_AND_USER_H_
