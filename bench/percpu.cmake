# Per-CPU counters over restartable sequences against sched_getcpu() with per-CPU atomics and a
# shared atomic counter.
vornel_bench(percpu DEPS dunmerrick_api_base)
