# The Python pieces of the module and of its tests, found the same way
# everywhere: an interpreter with its development files, pybind11, and for the
# tests numpy and pytest importable by that interpreter.
#
#   korvix_find_python()
#
# leaves in the caller's scope what FindPython3 and pybind11's package define
# (Python3_FOUND, Python3_EXECUTABLE, Python3_VERSION_*, pybind11_FOUND,
# pybind11_add_module, ...) and
#
#   KORVIX_PYTHON_FOUND  interpreter, development files and pybind11: the
#                        module can be built
#   KORVIX_PYTEST_FOUND  all of that, and numpy and pytest import: the
#                        module's tests can run
#
# It is a macro so that the packages' variables reach the caller.
#
#   korvix_add_pytest(NAME DIR [ENV_ITEM...])
#
# registers the pytest suite in DIR as the test NAME, run by that interpreter
# with the built module on its path, plus the given environment entries.
include_guard(GLOBAL)

function(korvix_add_pytest name dir)
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${dir})
  set(environment "PYTHONPATH=${PROJECT_BINARY_DIR}/python" "PYTHONDONTWRITEBYTECODE=1" ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}")
endfunction()

macro(korvix_find_python)
  # Debian's interpreter has numpy and pytest; a python3 earlier on PATH may not.
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  set(KORVIX_PYTHON_FOUND OFF)
  set(KORVIX_PYTEST_FOUND OFF)
  find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
  if(Python3_FOUND)
    find_package(pybind11 CONFIG QUIET)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    set(KORVIX_PYTHON_FOUND ON)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy, pytest"
                    RESULT_VARIABLE korvix_find_python_result OUTPUT_QUIET ERROR_QUIET)
    if(korvix_find_python_result EQUAL 0)
      set(KORVIX_PYTEST_FOUND ON)
    endif()
    unset(korvix_find_python_result)
  endif()
endmacro()
