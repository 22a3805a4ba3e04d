# Fails unless every binary in BINARIES defines each of the threads library's hooks strongly
# (nm type T): a weak definition (W) would mean the core library's default won.
set(hooks
  CoreInternalPerThreadSemInit CoreInternalPerThreadSemPost CoreInternalPerThreadSemPoke
  CoreInternalPerThreadSemWait CoreInternalSleepFor CoreInternalMutexYield
  CoreInternalSpinLockDelay CoreInternalSpinLockWake
  __vornel_cxa_guard_acquire_begin __vornel_cxa_guard_acquire_end __vornel_cxa_guard_release_end
  __wrap___cxa_guard_acquire __wrap___cxa_guard_release __wrap___cxa_guard_abort)
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${NM} ${binary} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${binary} failed")
  endif()
  foreach(hook IN LISTS hooks)
    if(NOT symbols MATCHES "\n[0-9a-f]+ T ${hook}\n")
      message(FATAL_ERROR "${binary} does not define ${hook} strongly")
    endif()
  endforeach()
endforeach()
