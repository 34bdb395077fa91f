# korvix eval / korvix bench: CDnet scoring, the OpenCV peer subtractors and
# the reports. Included by tools/CMakeLists.txt and by tests/eval; defines the
# static library korvix_eval_core that the tests link, and gives the korvix
# program (which compiles these sources itself) the OpenCV modules they use.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs videoio video bgsegm)
if(NOT OpenCV_FOUND)
  message(STATUS "OpenCV with bgsegm not found: korvix eval and bench are not built")
  return()
endif()
set(KORVIX_EVAL_OPENCV_LIBS opencv_core opencv_imgproc opencv_imgcodecs opencv_videoio
    opencv_video opencv_bgsegm)

if(TARGET korvix_cli_lib)
  target_link_libraries(korvix_cli_lib PUBLIC ${KORVIX_EVAL_OPENCV_LIBS})
endif()

if(NOT TARGET korvix_eval_core)
  set(KORVIX_EVAL_SOURCES)
  foreach(name scoring peers report eval bench homography_file frame_source options checked_file
               messages video_log)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/korvix/${name}.cpp)
      list(APPEND KORVIX_EVAL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvix/${name}.cpp)
    endif()
  endforeach()
  add_library(korvix_eval_core STATIC ${KORVIX_EVAL_SOURCES})
  target_include_directories(korvix_eval_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/korvix)
  target_include_directories(korvix_eval_core SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
  include(${CMAKE_CURRENT_LIST_DIR}/video_log.cmake)
  target_link_libraries(korvix_eval_core PUBLIC korvix ${KORVIX_EVAL_OPENCV_LIBS} korvix_video_log)
  korvix_set_warnings(korvix_eval_core)
endif()
