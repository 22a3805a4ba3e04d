# The debugger's token bucket against a bare atomic counter and a mutex-guarded counter.
vornel_bench(cost_limit DEPS zuvo_debuglets_java)
