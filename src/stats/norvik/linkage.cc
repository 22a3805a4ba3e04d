/*
 * Reports whether another language's runtime hosts the process, with fixed answers except for
 * Python, where the executable's path decides.
 */
#include "stats/norvik/linkage.h"

#include <unistd.h>

#include <string_view>

extern "C" {

int NorvikJniLinkage() { return 0; }

int PythonLauncherLinkage() { return 0; }

int NorvikGoLinkage() { return 0; }

bool NorvikPythonLinkage() {
  if (PythonLauncherLinkage() != 0) return true;
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  if (length <= 0) return false;
  // readlink adds no terminating null, so the length bounds the view.
  return std::string_view(path, static_cast<size_t>(length)).find("python") !=
         std::string_view::npos;
}

}  // extern "C"
