/* A library that looks names up with RTLD_NEXT, for the tests of the executable's dlsym: the C
   library finds the caller of such a look-up by its return address. */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>

int next_lookup_module_marker(void) { return 7; }

void* next_lookup_module_next(const char* name) {
  /* Kept from being a tail call, which would make this function's caller the look-up's. */
  void* volatile found = dlsym(RTLD_NEXT, name);
  return found;
}

/* The dlsym this library's calls bind to. */
void* next_lookup_module_dlsym(void) { return (void*)&dlsym; }

/* A versioned look-up with RTLD_NEXT, kept from being a tail call likewise. */
void* next_lookup_module_next_versioned(const char* name, const char* version) {
  void* volatile found = dlvsym(RTLD_NEXT, name, version);
  return found;
}
