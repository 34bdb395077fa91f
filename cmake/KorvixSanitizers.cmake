# Sanitizer builds apply to everything compiled in the tree.
if(KORVIX_ASAN AND KORVIX_TSAN)
  message(FATAL_ERROR "KORVIX_ASAN and KORVIX_TSAN cannot be combined")
endif()
if(KORVIX_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVIX_FUZZ AND KORVIX_TSAN)
  message(FATAL_ERROR "KORVIX_FUZZ and KORVIX_TSAN cannot be combined")
endif()
# Fuzzing builds: the whole tree carries coverage instrumentation for
# libFuzzer and runs under AddressSanitizer and UBSan; only the harnesses
# link the fuzzer itself (tests/fuzz).
if(KORVIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # clang flags the logger's deliberate empty fallback format; keep it a warning.
  add_compile_options(-Wno-error=format-zero-length)
endif()
if(KORVIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
