# Runs Doxygen on the configured Doxyfile and fails when it warns.
#   cmake -DDOXYGEN=... -DDOCS_DIR=... -P check_docs.cmake
file(REMOVE ${DOCS_DIR}/warnings.txt)
execute_process(COMMAND ${DOXYGEN} ${DOCS_DIR}/Doxyfile WORKING_DIRECTORY ${DOCS_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${result}):\n${out}\n${err}")
endif()
file(READ ${DOCS_DIR}/warnings.txt warnings)
if(NOT warnings STREQUAL "")
  message(FATAL_ERROR "Doxygen warns:\n${warnings}")
endif()
