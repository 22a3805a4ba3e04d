# The read-copy-update domain's read side against the peer's memory-barrier flavour (inlined) and
# std::shared_mutex, and the delay from a queued callback to its run.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(RCU_PEER QUIET IMPORTED_TARGET liburcu-memb)
endif()
if(RCU_PEER_FOUND)
  vornel_bench(rcu DEPS dunmerrick_api_base_rcu PkgConfig::RCU_PEER)
else()
  message(STATUS "rcu bench skipped: liburcu-memb not found")
endif()
