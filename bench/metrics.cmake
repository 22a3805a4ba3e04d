# Counter and CpuLocalCounter increments against a shared std::atomic fetch-add and against the
# peer's lock-free hash table lookup under its read lock plus an atomic add.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(METRICS_PEER QUIET IMPORTED_TARGET liburcu-memb liburcu-cds)
endif()
if(METRICS_PEER_FOUND)
  vornel_bench(metrics DEPS pylonex PkgConfig::METRICS_PEER)
else()
  message(STATUS "metrics bench skipped: liburcu-memb or liburcu-cds not found")
endif()
