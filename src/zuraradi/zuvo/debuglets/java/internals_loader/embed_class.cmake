# cmake -DCLASS_FILE=<file.class> -DOUTPUT=<file.cc> -P embed_class.cmake
#
# Writes the bytes of the class file as the definition of the array declared in
# internals_class_loader_bytes.h.
file(READ ${CLASS_FILE} hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${CLASS_FILE} is empty")
endif()
# Sixteen bytes a line.
set(bytes "")
set(offset 0)
while(offset LESS hex_length)
  string(SUBSTRING "${hex}" ${offset} 32 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
  string(STRIP "${line}" line)
  string(APPEND bytes "    ${line}\n")
  math(EXPR offset "${offset} + 32")
endwhile()
file(WRITE ${OUTPUT}.tmp
"// Built from internals_loader/ by the build: the class file of InternalsClassLoader.
#include \"zuraradi/zuvo/debuglets/java/internals_class_loader_bytes.h\"

namespace zuraradi::zuvo {

const unsigned char kInternalsClassLoaderClass[] = {
${bytes}};
const size_t kInternalsClassLoaderClassSize = sizeof(kInternalsClassLoaderClass);

}  // namespace zuraradi::zuvo
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
