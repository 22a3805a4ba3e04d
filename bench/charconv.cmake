# Number parsing and printing against fast_float (header-only) and the C library.
if(FAST_FLOAT_INCLUDE)
  vornel_bench(charconv DEPS core)
  target_include_directories(charconv_bench PRIVATE ${FAST_FLOAT_INCLUDE})
else()
  message(STATUS "charconv bench skipped: fast_float/fast_float.h not found")
endif()
