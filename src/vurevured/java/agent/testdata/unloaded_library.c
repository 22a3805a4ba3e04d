/* A library the agent's tests name from Java without ever loading it: its constructor marks the
   process, so that a test can tell it never ran. */
#include <stdlib.h>

__attribute__((constructor)) static void MarkLoaded(void) {
  setenv("VORNEL_UNLOADED_LIBRARY_RAN", "1", 1);
}

void UnloadedCallback(void) {}
