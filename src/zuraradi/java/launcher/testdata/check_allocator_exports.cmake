# Fails unless the dynamic symbol table of BINARY (the launcher) defines exactly the allocator's
# exported names: every one below, and no other name of the allocator's families.
set(expected
  malloc __libc_malloc free __libc_free calloc __libc_calloc realloc __libc_realloc
  memalign __libc_memalign valloc __libc_valloc pvalloc __libc_pvalloc
  posix_memalign aligned_alloc reallocarray malloc_usable_size mallinfo mallinfo2 malloc_stats
  malloc_trim mallopt malloc_info
  __malloc_hook __realloc_hook __free_hook __memalign_hook
  # operator new and new[]: plain, nothrow, aligned, aligned nothrow
  _Znwm _Znam _ZnwmRKSt9nothrow_t _ZnamRKSt9nothrow_t _ZnwmSt11align_val_t _ZnamSt11align_val_t
  _ZnwmSt11align_val_tRKSt9nothrow_t _ZnamSt11align_val_tRKSt9nothrow_t
  # operator delete and delete[]: plain, nothrow, aligned, aligned nothrow, sized aligned
  _ZdlPv _ZdaPv _ZdlPvRKSt9nothrow_t _ZdaPvRKSt9nothrow_t _ZdlPvSt11align_val_t
  _ZdaPvSt11align_val_t _ZdlPvSt11align_val_tRKSt9nothrow_t _ZdaPvSt11align_val_tRKSt9nothrow_t
  _ZdlPvmSt11align_val_t _ZdaPvmSt11align_val_t
  # the sized operator delete (not its array form)
  _ZdlPvm
  # vfork, which forks
  vfork)
# The names of the allocator's families, exported or not.
set(family_regex
  "^(__libc_)?(malloc|free|calloc|realloc|cfree|memalign|valloc|pvalloc)$|^(__)?posix_memalign$|^aligned_alloc$|^reallocarray$|^mall(oc_|info|opt)|^__(malloc|realloc|free|memalign)_hook$|^_Zn[wa]|^_Zd[la]|^(sd|n)allocx$|^free_(aligned_)?sized$|^PCMalloc|^pcmalloc_|^MallocExtension_|^MallocHook_|^vfork$")

execute_process(COMMAND ${NM} -D --defined-only ${BINARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${BINARY} failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "${family_regex}")
      list(APPEND exported ${name})
    endif()
  endif()
endforeach()
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "${BINARY}: allocator exports missing: ${missing}; exported but not meant to be: ${extra}")
endif()
list(LENGTH expected count)
message(STATUS "${BINARY} exports the allocator's ${count} names")
