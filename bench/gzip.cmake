# Gzip compression and decompression through the message core's streams against zlib's deflate
# and inflate called directly.
find_package(ZLIB REQUIRED)
vornel_bench(gzip DEPS msg ZLIB::ZLIB)
