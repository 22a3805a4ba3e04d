# Message arena allocation against glibc malloc/free and the standard monotonic buffer resource.
vornel_bench(arena DEPS msg)
