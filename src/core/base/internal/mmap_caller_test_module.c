// A shared object for the allocation-hook test: it maps and unmaps through whatever `mmap` and
// `munmap` the dynamic linker binds it to, as a library loaded at run time (the JVM) would.
#include <stddef.h>
#include <sys/mman.h>

void* TestModuleMapPages(size_t length) {
  return mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int TestModuleUnmapPages(void* start, size_t length) { return munmap(start, length); }
