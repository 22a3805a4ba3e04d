# The message map's hash table against std::unordered_map (libstdc++).
vornel_bench(map DEPS msg)
