# Regular-expression searches of Rex against PCRE2 with and without its JIT and std::regex.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
vornel_bench(rex DEPS rex PkgConfig::BENCH_PCRE2)
