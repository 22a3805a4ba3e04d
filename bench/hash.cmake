# Hashing and hash-table lookups against std::unordered_map and Boost's open-addressing map
# (header-only).
vornel_bench_with_header(hash boost/unordered/unordered_flat_map.hpp DEPS core)
