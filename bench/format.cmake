# The formatter against the C library's snprintf and the fmt library.
if(fmt_FOUND)
  vornel_bench(format DEPS core fmt::fmt)
endif()
