# The symbolizer bench compares with glibc's backtrace_symbols, which names only exported
# symbols: the program exports its own.
vornel_bench(symbolize DEPS core)
set_target_properties(symbolize_bench PROPERTIES ENABLE_EXPORTS ON)
