# SANITIZE is a CMake list (address;undefined, thread, leak); it applies to every target so that
# the instrumented runtime sees the whole program, libraries included.
if(SANITIZE)
  list(JOIN SANITIZE "," _lumicorde_sanitizers)
  add_compile_options(-fsanitize=${_lumicorde_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_lumicorde_sanitizers})
endif()
