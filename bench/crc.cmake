# CRC32C against the storage-acceleration library's crc32_iscsi (Debian libisal-dev); the CRC
# library and Adler-32 against it, zlib, Boost's CRC (libboost1.81-dev) and the deflate library's
# Adler-32 (libdeflate-dev).
find_path(CRC_PEER_INCLUDE isa-l/crc.h)
find_library(CRC_PEER_LIBRARY isal)
find_path(CRC_BOOST_INCLUDE boost/crc.hpp)
find_path(CRC_DEFLATE_INCLUDE libdeflate.h)
find_library(CRC_DEFLATE_LIBRARY deflate)
find_package(ZLIB)
if(CRC_PEER_INCLUDE AND CRC_PEER_LIBRARY AND CRC_BOOST_INCLUDE AND CRC_DEFLATE_INCLUDE AND
   CRC_DEFLATE_LIBRARY AND ZLIB_FOUND)
  vornel_bench(crc DEPS core util ${CRC_PEER_LIBRARY} ${CRC_DEFLATE_LIBRARY} ZLIB::ZLIB)
  target_include_directories(crc_bench PRIVATE ${CRC_PEER_INCLUDE} ${CRC_BOOST_INCLUDE}
                             ${CRC_DEFLATE_INCLUDE})
else()
  message(STATUS "crc bench skipped: isa-l, Boost's crc.hpp, libdeflate or zlib not found")
endif()
