// The class file of the agent's internals class loader (internals_loader/), compiled by the build
// for class-file version 55 and carried in the program, so that the agent can define the loader
// in any JVM before it can read anything from the internals archive.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERNALS_CLASS_LOADER_BYTES_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERNALS_CLASS_LOADER_BYTES_H_

#include <cstddef>

namespace zuraradi::zuvo {

extern const unsigned char kInternalsClassLoaderClass[];
extern const size_t kInternalsClassLoaderClassSize;

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERNALS_CLASS_LOADER_BYTES_H_
