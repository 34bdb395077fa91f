# Examples of the bindings (C++, OpenCV, Python), run by the tests on the
# demo clip; a test is skipped when the clip is absent. examples/CMakeLists.txt
# includes every examples/*.cmake (so no return() here).
set(KORVIX_DEMO_CLIP /usr/share/doc/opencv-doc/examples/data/vtest.avi CACHE FILEPATH
    "Video the examples are tested on")
set(KORVIX_EXAMPLE_FRAMES 40)

find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs videoio video)
if(NOT OpenCV_FOUND)
  message(STATUS "OpenCV not found: the binding examples are not built")
else()
  set(korvix_examples_dir ${CMAKE_CURRENT_LIST_DIR})

  add_executable(example_cpp_subtractor ${korvix_examples_dir}/cpp_subtractor.cpp)
  target_link_libraries(example_cpp_subtractor PRIVATE korvix opencv_core opencv_imgproc
                        opencv_imgcodecs opencv_videoio)
  target_include_directories(example_cpp_subtractor SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  korvix_set_warnings(example_cpp_subtractor)

  add_executable(example_video_to_pgm ${korvix_examples_dir}/video_to_pgm.cpp)
  target_link_libraries(example_video_to_pgm PRIVATE opencv_core opencv_imgproc opencv_videoio)
  target_include_directories(example_video_to_pgm SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  korvix_set_warnings(example_video_to_pgm)

  if(TARGET korvix_opencv)
    add_executable(example_opencv_subtractor ${korvix_examples_dir}/opencv_subtractor.cpp)
    target_link_libraries(example_opencv_subtractor PRIVATE korvix_opencv opencv_imgcodecs
                          opencv_videoio)
    korvix_set_warnings(example_opencv_subtractor)
  endif()

  if(KORVIX_BUILD_TESTS)
    # Each test exits 77 (skipped) when the clip is missing.
    set(korvix_skip_without_clip "test -f \"$1\" || { echo \"no clip $1\"; exit 77; }")
    add_test(NAME example_cpp_subtractor
             COMMAND sh -c "${korvix_skip_without_clip}; exec \"$0\" \"$1\" ${KORVIX_EXAMPLE_FRAMES} \"$2\""
                     $<TARGET_FILE:example_cpp_subtractor> ${KORVIX_DEMO_CLIP}
                     ${CMAKE_CURRENT_BINARY_DIR}/cpp_subtractor_mask.png)
    set_tests_properties(example_cpp_subtractor PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

    if(TARGET example_opencv_subtractor)
      add_test(NAME example_opencv_subtractor
               COMMAND sh -c "${korvix_skip_without_clip}; exec \"$0\" \"$1\" ${KORVIX_EXAMPLE_FRAMES} \"$2\""
                       $<TARGET_FILE:example_opencv_subtractor> ${KORVIX_DEMO_CLIP}
                       ${CMAKE_CURRENT_BINARY_DIR}/opencv_subtractor_background.png)
      set_tests_properties(example_opencv_subtractor PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    endif()

    if(TARGET korvix_python)
      # Frames reach Python as a PGM stream: OpenCV's Python module may be missing.
      add_test(NAME example_python_subtractor
               COMMAND sh -c "${korvix_skip_without_clip}; \"$0\" \"$1\" ${KORVIX_EXAMPLE_FRAMES} \"$2\" && exec \"$3\" \"$4\" \"$2\""
                       $<TARGET_FILE:example_video_to_pgm> ${KORVIX_DEMO_CLIP}
                       ${CMAKE_CURRENT_BINARY_DIR}/python_subtractor_frames.pgm
                       ${KORVIX_PYTHON_EXECUTABLE} ${korvix_examples_dir}/python_subtractor.py)
      set_tests_properties(example_python_subtractor PROPERTIES
        SKIP_RETURN_CODE 77 TIMEOUT 300
        ENVIRONMENT "PYTHONPATH=${KORVIX_PYTHON_MODULE_DIR};PYTHONDONTWRITEBYTECODE=1")
    endif()
  endif()
endif()
