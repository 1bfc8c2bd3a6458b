# Warnings for the kit's own targets (not for third-party sources such as llhttp, whose headers
# come in as system headers). KORVELI_WARNINGS_AS_ERRORS turns them into errors, as CI builds.
option(KORVELI_WARNINGS_AS_ERRORS "Treat warnings in the kit's own code as errors" OFF)
function(korveli_warnings target)
  # g++ 12 reports, in code of Asio and of its own standard library once inlined into ours, what
  # cannot happen there; each of these is left out for it alone:
  # - -Wnull-dereference: Asio's scheduler reads its own thread's record, never null on that thread;
  # - -Wmismatched-new-delete: Asio's coroutine frames come from aligned_alloc and go back through
  #   the frame's own sized operator delete, which frees them with free();
  # - -Wrestrict (before g++ 13): std::string concatenation seen as overlapping copies.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Woverloaded-virtual -Wimplicit-fallthrough>
    $<$<CXX_COMPILER_ID:Clang>:-Wnull-dereference>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
    $<$<BOOL:${KORVELI_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
