# Number parsing and printing against fast_float (header-only) and the C library.
vornel_bench_with_header(charconv fast_float/fast_float.h DEPS core)
