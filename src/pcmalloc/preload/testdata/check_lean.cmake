# Symbols the preloaded object must not hold (cmake/check_absent_symbols.cmake reads this list).
#
# The preloaded object is every byte of its text that a process maps, and what it makes the
# process construct: it must carry only the code its entry points reach. Each row names a symbol
# that it must not define or need, and why it would be there.
set(rows
  # Unreached functions of a linked object stay when the link keeps every section.
  "_ZN4core14flags_internal9FlagsHelp|a function of an object linked for another one"
  # The standard streams: their construction at load makes the process map much of the C++
  # library (an object of a batch, or a file of ours, that includes <iostream>).
  "_ZNSt8ios_base4InitC1Ev|the construction of the standard streams"
  # The C math library's log2, whose tables the process would map at its first sample.
  "log2|a call of the math library's log2")
# Its entry points: the listing is the object's.
set(defined malloc)
