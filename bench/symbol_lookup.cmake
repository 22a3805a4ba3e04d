# The executable's exported dlsym and dlvsym (the launcher's) against the C library's own, on the
# same look-ups in the C library's handle. The program exports its symbols, as the launcher
# exports its replacements of the C library's functions.
vornel_bench(symbol_lookup DEPS launcher base ${CMAKE_DL_LIBS})
set_target_properties(symbol_lookup_bench PROPERTIES ENABLE_EXPORTS ON)
