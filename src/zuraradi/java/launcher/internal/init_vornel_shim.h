// Stand-in for the process start-up sequence while it is not in the tree: parses the native
// flags with the runtime's flag parser (help flags answered) and runs the module initialisers.
// Same declaration as the real one, so the launcher's call does not change when it lands.
#ifndef ZURARADI_JAVA_LAUNCHER_INTERNAL_INIT_VORNEL_SHIM_H_
#define ZURARADI_JAVA_LAUNCHER_INTERNAL_INIT_VORNEL_SHIM_H_

void InitVornel(const char* usage, int* argc, char*** argv, bool remove_flags);

#endif  // ZURARADI_JAVA_LAUNCHER_INTERNAL_INIT_VORNEL_SHIM_H_
