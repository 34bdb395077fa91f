# Installation: the shared library with its SONAME links, the public
# headers, libkorvix_opencv and the Python module when they are built, a CMake
# package (find_package(korvix CONFIG): korvix::korvix, korvix::opencv) and
# korvix.pc for pkg-config. The korvix program installs itself from tools/.
include(CMakePackageConfigHelpers)

set(KORVIX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvix" CACHE STRING
    "Install directory of the CMake package files, relative to the prefix")
set(KORVIX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Install directory of korvix.pc, relative to the prefix")

install(TARGETS korvix EXPORT korvixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT korvixTargets NAMESPACE korvix:: DESTINATION ${KORVIX_INSTALL_CMAKEDIR})

if(TARGET korvix_opencv)
  install(TARGETS korvix_opencv EXPORT korvixOpenCVTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT korvixOpenCVTargets NAMESPACE korvix:: DESTINATION ${KORVIX_INSTALL_CMAKEDIR})
endif()

if(TARGET korvix_python)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/korvix/
          DESTINATION ${KORVIX_PYTHON_INSTALL_DIR}/korvix
          PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
  install(TARGETS korvix_python LIBRARY DESTINATION ${KORVIX_PYTHON_INSTALL_DIR}/korvix)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvixConfig.cmake
  INSTALL_DESTINATION ${KORVIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvixConfig.cmake ${PROJECT_BINARY_DIR}/korvixConfigVersion.cmake
  DESTINATION ${KORVIX_INSTALL_CMAKEDIR})

# korvix.pc finds the prefix relative to itself, so that an installed tree
# can be moved (or installed with cmake --install --prefix).
if(IS_ABSOLUTE "${KORVIX_INSTALL_PKGCONFIGDIR}")
  set(KORVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH korvix_pc_up /prefix/${KORVIX_INSTALL_PKGCONFIGDIR} /prefix)
  string(REGEX REPLACE "/$" "" korvix_pc_up "${korvix_pc_up}")
  set(KORVIX_PC_PREFIX "\${pcfiledir}/${korvix_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KORVIX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KORVIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/korvix.pc.in ${PROJECT_BINARY_DIR}/korvix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvix.pc DESTINATION ${KORVIX_INSTALL_PKGCONFIGDIR})
if(TARGET gstkorvixmeta)
  configure_file(${PROJECT_SOURCE_DIR}/bindings/gstreamer/gstkorvixmeta-1.0.pc.in
                 ${PROJECT_BINARY_DIR}/gstkorvixmeta-1.0.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/gstkorvixmeta-1.0.pc DESTINATION ${KORVIX_INSTALL_PKGCONFIGDIR})
endif()

include(${PROJECT_SOURCE_DIR}/docs/docs.cmake OPTIONAL)
