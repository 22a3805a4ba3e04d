# Fibres on the default domain against plain threads of the C++ library.
vornel_bench(fiber DEPS thread)
