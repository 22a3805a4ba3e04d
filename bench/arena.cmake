# Message arena and block arena allocation against glibc malloc/free and the standard monotonic
# buffer resource; data buffer appends against std::string::append.
vornel_bench(arena DEPS msg base util)
