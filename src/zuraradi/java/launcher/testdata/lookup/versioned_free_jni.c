/* The natives of com.vornel.launchertest.VersionedFree: malloc and free found with dlvsym in the
   C library's handle, mixed with the ones this library's calls bind to. */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>
#include <jni.h>
#include <stdlib.h>
#include <string.h>

JNIEXPORT jint JNICALL Java_com_vornel_launchertest_VersionedFree_freeBlocks(JNIEnv* env,
                                                                           jclass cls,
                                                                           jint count) {
  (void)env;
  (void)cls;
  void* libc = dlopen("libc.so.6", RTLD_NOW);
  if (libc == NULL) return -1;
  void (*const found_free)(void*) = (void (*)(void*))dlvsym(libc, "free", "GLIBC_2.2.5");
  void* (*const found_malloc)(size_t) = (void* (*)(size_t))dlvsym(libc, "malloc", "GLIBC_2.2.5");
  if (found_free == NULL || found_malloc == NULL) return -2;
  jint freed = 0;
  for (jint i = 0; i < count; ++i) {
    const size_t size = 16 + (size_t)i * 37 % 5000;
    void* bound = malloc(size);
    memset(bound, 1, size);
    found_free(bound);
    char* copy = strdup("a block of the process's allocator");
    found_free(copy);
    void* found = found_malloc(size);
    memset(found, 2, size);
    free(found);
    freed += 3;
  }
  dlclose(libc);
  return freed;
}
