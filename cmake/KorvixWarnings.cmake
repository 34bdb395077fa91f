# Warning flags for every target of the project.
function(korvix_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KORVIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
