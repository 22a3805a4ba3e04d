# Expanding compressed ELF debug sections: the zlib wrapper against zlib's inflate called directly.
# The bench looks for the largest program of the build tree it is built in.
find_package(ZLIB REQUIRED)
vornel_bench(elf_inflate DEPS zlibwrapper ZLIB::ZLIB)
target_compile_definitions(elf_inflate_bench PRIVATE VORNEL_BUILD_DIR="${CMAKE_BINARY_DIR}")
