# `docs` target (not part of ALL): HTML API documentation of the public
# headers with Doxygen, into <build>/docs/html.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(KORVIX_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile ${KORVIX_DOCS_OUTPUT}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${DOXYGEN_EXECUTABLE} ${KORVIX_DOCS_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${KORVIX_DOCS_OUTPUT}
    COMMENT "API documentation in ${KORVIX_DOCS_OUTPUT}/html/index.html"
    VERBATIM)
  # The documentation builds without a warning (a few tenths of a second).
  if(KORVIX_BUILD_TESTS)
    add_test(NAME docs_without_warnings
             COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN_EXECUTABLE} -DDOCS_DIR=${KORVIX_DOCS_OUTPUT}
                     -P ${PROJECT_SOURCE_DIR}/docs/check_docs.cmake)
    set_tests_properties(docs_without_warnings PROPERTIES TIMEOUT 300)
  endif()
else()
  message(STATUS "Doxygen not found: no docs target")
endif()
