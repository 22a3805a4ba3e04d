# Hashing and hash-table lookups against std::unordered_map and Boost's open-addressing map
# (header-only; the bench is skipped when the headers are missing).
find_path(BOOST_UNORDERED_INCLUDE boost/unordered/unordered_flat_map.hpp)
if(BOOST_UNORDERED_INCLUDE)
  vornel_bench(hash DEPS core)
  target_include_directories(hash_bench PRIVATE ${BOOST_UNORDERED_INCLUDE})
else()
  message(STATUS "hash_bench skipped: boost/unordered/unordered_flat_map.hpp not found")
endif()
