# Warnings for the kit's own targets (not for third-party sources such as llhttp).
function(korveli_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>)
endfunction()
