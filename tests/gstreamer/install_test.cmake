# Installs the build into a fresh prefix and plays a pipeline with the
# installed plugin, found only through GST_PLUGIN_PATH, which must find the
# installed libkorvix.so.0 by its run path; then builds a C user of the
# metadata library with pkg-config gstkorvixmeta-1.0 and runs it.
# Arguments: BUILD_DIR, WORK_DIR, GST_LAUNCH, GST_INSPECT, C_COMPILER,
# PKG_CONFIG, SOURCE_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

file(GLOB_RECURSE plugin ${prefix}/*/gstreamer-1.0/libgstkorvix.so)
file(GLOB_RECURSE header ${prefix}/include/korvix/gstkorvixmeta.h)
file(GLOB_RECURSE meta ${prefix}/*/libgstkorvixmeta-1.0.so.0)
foreach(item plugin header meta)
  if(NOT ${item})
    message(FATAL_ERROR "the installed tree under ${prefix} has no ${item}")
  endif()
endforeach()
get_filename_component(plugin_dir ${plugin} DIRECTORY)

set(env GST_PLUGIN_PATH=${plugin_dir} GST_REGISTRY=${WORK_DIR}/registry.bin LD_LIBRARY_PATH=)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${GST_INSPECT} korvixsubtract
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "Filename +${plugin}")
  message(FATAL_ERROR "gst-inspect-1.0 does not find the installed plugin:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${GST_LAUNCH} -m
                  videotestsrc pattern=ball num-buffers=30 ! video/x-raw,format=GRAY8,width=64,height=48
                  ! korvixsubtract ! fakesink
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "korvix, foreground-share" messages "${out}")
list(LENGTH messages count)
if(NOT result EQUAL 0 OR NOT count EQUAL 30)
  message(FATAL_ERROR "the installed plugin did not run (${count} messages):\n${out}\n${err}")
endif()

# The metadata library through its pkg-config file.
file(GLOB_RECURSE pc ${prefix}/*/gstkorvixmeta-1.0.pc)
if(NOT pc)
  message(FATAL_ERROR "the installed tree under ${prefix} has no gstkorvixmeta-1.0.pc")
endif()
get_filename_component(pc_dir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs gstkorvixmeta-1.0
                RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE err
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config gstkorvixmeta-1.0 failed:\n${err}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --variable=libdir gstkorvixmeta-1.0
                OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${C_COMPILER} ${SOURCE_DIR}/meta_user/meta_user.c ${flags}
                        -Wl,-rpath,${libdir} -o ${WORK_DIR}/meta_user
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building with pkg-config gstkorvixmeta-1.0 failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/meta_user RESULT_VARIABLE result OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the pkg-config user of the metadata library failed:\n${out}\n${err}")
endif()
message(STATUS "${out}")
