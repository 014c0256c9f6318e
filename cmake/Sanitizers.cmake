# SANITIZE is a CMake list (address;undefined, thread, leak); it applies to every target so that
# the instrumented runtime sees the whole program, libraries included.
if(SANITIZE)
  list(JOIN SANITIZE "," _lumicorde_sanitizers)
  add_compile_options(-fsanitize=${_lumicorde_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_lumicorde_sanitizers})
  # The loader runs target_clones' resolvers before ThreadSanitizer's runtime is up, and an
  # instrumented resolver crashes the program before main: such functions keep their baseline only.
  string(REPLACE "," ";" _lumicorde_sanitizer_list "${SANITIZE}")
  if("thread" IN_LIST _lumicorde_sanitizer_list)
    add_compile_definitions(LUMICORDE_NO_TARGET_CLONES)
  endif()
endif()
