# Writes javap's listing of one class (members, descriptors, line and local-variable tables) to a
# file: cmake -DJAVAP=<javap> -DCLASS_PATH=<dir> -DCLASS=<binary name> -DOUTPUT=<file> -P <this>.
execute_process(COMMAND ${JAVAP} -p -l -s -cp ${CLASS_PATH} ${CLASS}
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE javap_result)
if(NOT javap_result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "javap failed for ${CLASS}: ${javap_result}")
endif()
