# Symbols the launcher must not hold (cmake/check_absent_symbols.cmake reads this list): it must
# neither construct nor use the C++ standard streams. Their construction at
# start (a static object of every file that includes <iostream>) makes the C++ library build its
# locale and every facet of it, which maps much of that library's code into each packed
# application; the launcher writes through stdio instead. Each row names a symbol the program must
# not define or need, and why it would be there.
set(rows
  "_ZNSt8ios_base4InitC1Ev|the construction of the standard streams: a file including <iostream>"
  "_ZSt4cout|a use of std::cout"
  "_ZSt4cerr|a use of std::cerr"
  "_ZSt4clog|a use of std::clog")
set(defined main)
