// What the request-tags library tells lower layers about the program it is linked into.
#ifndef STATS_NORVIK_LINKAGE_H_
#define STATS_NORVIK_LINKAGE_H_

// Whether the process embeds the request-tags library from another language's runtime. No such
// runtime is linked into this system, so all but NorvikPythonLinkage answer 0 outright.
extern "C" {
int NorvikJniLinkage();
int PythonLauncherLinkage();
int NorvikGoLinkage();
// True when PythonLauncherLinkage is, otherwise whether the running executable's path (at most
// 4096 bytes of it) contains "python"; false when that path cannot be read.
bool NorvikPythonLinkage();
}

#endif  // STATS_NORVIK_LINKAGE_H_
