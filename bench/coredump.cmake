# The user-space core writer against gcore (Debian gdb), both writing to tmpfs.
vornel_bench(coredump DEPS base)
