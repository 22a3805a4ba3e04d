# CRC32C against the storage-acceleration library's crc32_iscsi (Debian libisal-dev).
find_path(CRC_PEER_INCLUDE isa-l/crc.h)
find_library(CRC_PEER_LIBRARY isal)
if(CRC_PEER_INCLUDE AND CRC_PEER_LIBRARY)
  vornel_bench(crc DEPS core ${CRC_PEER_LIBRARY})
  target_include_directories(crc_bench PRIVATE ${CRC_PEER_INCLUDE})
else()
  message(STATUS "crc bench skipped: isa-l/crc.h or libisal not found")
endif()
