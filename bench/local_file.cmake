# Local files through the file layer against plain open/read/pread/write loops of the same bytes.
vornel_bench(local_file DEPS file)
