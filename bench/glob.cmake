# Glob matching of the file layer against the C library's glob(3) and a readdir loop with
# fnmatch(3), both in the C library itself.
vornel_bench(glob DEPS file)
