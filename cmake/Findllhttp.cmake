# llhttp as shipped by Debian's node-llhttp: C sources and one header, compiled here into a
# small static library, linked into the transport module. Only a static kit installs it (its
# applications link it beside the kit's own archives); a shared kit carries it inside itself.
find_path(llhttp_INCLUDE_DIR NAMES llhttp.h PATHS /usr/share/include/llhttp NO_DEFAULT_PATH)
find_path(llhttp_SOURCE_DIR NAMES llhttp.c api.c http.c PATHS /usr/share/llhttp NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(llhttp REQUIRED_VARS llhttp_INCLUDE_DIR llhttp_SOURCE_DIR)
if(llhttp_FOUND AND NOT TARGET llhttp_static AND NOT TARGET KorveliOS::llhttp_static)
  add_library(llhttp_static STATIC
    ${llhttp_SOURCE_DIR}/llhttp.c ${llhttp_SOURCE_DIR}/api.c ${llhttp_SOURCE_DIR}/http.c)
  set_target_properties(llhttp_static PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
  target_include_directories(llhttp_static SYSTEM PUBLIC $<BUILD_INTERFACE:${llhttp_INCLUDE_DIR}>)
  add_library(llhttp::llhttp ALIAS llhttp_static)
  if(NOT BUILD_SHARED_LIBS)
    install(TARGETS llhttp_static EXPORT KorveliOSTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()
mark_as_advanced(llhttp_INCLUDE_DIR llhttp_SOURCE_DIR)
