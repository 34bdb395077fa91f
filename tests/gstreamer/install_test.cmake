# Installs the build into a fresh prefix and plays a pipeline with the
# installed plugin, found only through GST_PLUGIN_PATH, which must find the
# installed libkorvix.so.0 by its run path.
# Arguments: BUILD_DIR, WORK_DIR, GST_LAUNCH, GST_INSPECT.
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
