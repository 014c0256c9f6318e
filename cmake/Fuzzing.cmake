# LUMICORDE_FUZZ instruments every target for libFuzzer's coverage feedback (the libraries are
# where the parsers live); only the harness executables link libFuzzer's driver itself.
if(LUMICORDE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMICORDE_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
