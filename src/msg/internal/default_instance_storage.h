// DefaultInstanceStorage: where a generated class's default instance lives. The storage's
// constructor builds the instance in place, in the static initialisation of the file that defines
// it, and nothing ever destroys it: the storage's own destructor is trivial, so no destructor is
// registered to run at exit. A process's other threads keep running while exit runs the static
// destructors, and any of them may still parse or build a message of the type from its default
// instance (the prototype of its sub-messages and repeated fields), so the instance must outlive
// exit.
//
// The generated code names the instance through a symbol of the class's own type that is an alias
// of the storage: the storage's address is the instance's.
#ifndef MSG_INTERNAL_DEFAULT_INSTANCE_STORAGE_H_
#define MSG_INTERNAL_DEFAULT_INSTANCE_STORAGE_H_

#include <new>

namespace msg::internal {

template <typename T>
struct alignas(T) DefaultInstanceStorage {
  DefaultInstanceStorage() { ::new (static_cast<void*>(bytes)) T(); }

  unsigned char bytes[sizeof(T)];
};

}  // namespace msg::internal

#endif  // MSG_INTERNAL_DEFAULT_INSTANCE_STORAGE_H_
