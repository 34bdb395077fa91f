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
else()
  message(STATUS "Doxygen not found: no docs target")
endif()
