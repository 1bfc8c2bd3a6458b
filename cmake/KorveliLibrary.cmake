# korveli_library(<target>): a library the kit installs. Shared by default (static with
# -DBUILD_SHARED_LIBS=OFF), with a versioned soname, finding its sibling libraries beside itself.
function(korveli_library target)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} EXPORT KorveliOSTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # Whatever it links, the installed package names (cmake/KorveliDependencies.cmake).
  set_property(GLOBAL APPEND PROPERTY KORVELI_LIBRARIES ${target})
endfunction()
