# The packages the kit's libraries link, and what an application of the installed kit links with
# them. Each package is found through korveli_find_package or korveli_pkg_check_modules, which
# record how the installed package finds it again; the installed CMake config and pkg-config file
# are then written from what the installed libraries link (korveli_installed_dependencies), so
# that they name each package a static kit needs, and a shared kit's own public ones only.

# korveli_find_package(<package> [<find_package arguments>...] TARGETS <target>... [PKG_CONFIG <module>...])
#   find_package(<package> ... REQUIRED) (a macro: the package's variables are the caller's).
#   Where an installed library links one of TARGETS, the installed config calls find_dependency
#   with the same arguments, and the pkg-config file requires the PKG_CONFIG modules ("name" or
#   "name >= version"). A package with none links the targets' own flags, if any (threads in a
#   C library that has them built in, headers only).
macro(korveli_find_package korveli_package)
  cmake_parse_arguments(korveli_find "" "" "TARGETS;PKG_CONFIG" ${ARGN})
  find_package(${korveli_package} ${korveli_find_UNPARSED_ARGUMENTS} REQUIRED)
  list(JOIN korveli_find_UNPARSED_ARGUMENTS " " korveli_find_arguments)
  string(STRIP "${korveli_package} ${korveli_find_arguments}" korveli_find_arguments)
  foreach(korveli_find_target IN LISTS korveli_find_TARGETS)
    if(NOT TARGET ${korveli_find_target})
      message(FATAL_ERROR "find_package(${korveli_find_arguments}) made no target ${korveli_find_target}")
    endif()
    set(korveli_find_libs "")
    if(NOT korveli_find_PKG_CONFIG)
      get_target_property(korveli_find_libs ${korveli_find_target} INTERFACE_LINK_LIBRARIES)
      if(NOT korveli_find_libs)
        set(korveli_find_libs "")
      endif()
      foreach(korveli_find_lib IN LISTS korveli_find_libs)
        if(NOT korveli_find_lib MATCHES "^-")
          message(FATAL_ERROR "${korveli_find_target} links ${korveli_find_lib}: name the pkg-config module "
            "that an installed kit requires for it (korveli_find_package's PKG_CONFIG)")
        endif()
      endforeach()
    endif()
    _korveli_record_dependency(${korveli_find_target} "find_dependency(${korveli_find_arguments})"
      "${korveli_find_PKG_CONFIG}" "${korveli_find_libs}")
  endforeach()
endmacro()

# korveli_pkg_check_modules(<name> <module>...)
#   The modules as one imported target, PkgConfig::<name>, seen by the whole build (the tests
#   link some of them too). The installed config makes it again from the same modules, and the
#   pkg-config file requires them.
function(korveli_pkg_check_modules name)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  list(JOIN ARGN " " modules)
  _korveli_record_dependency(PkgConfig::${name}
    "find_dependency(PkgConfig);pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${modules})" "${ARGN}" "")
endfunction()

function(_korveli_record_dependency target config requires libs)
  set_property(GLOBAL PROPERTY KORVELI_DEPENDENCY_CONFIG_${target} "${config}")
  set_property(GLOBAL PROPERTY KORVELI_DEPENDENCY_REQUIRES_${target} "${requires}")
  set_property(GLOBAL PROPERTY KORVELI_DEPENDENCY_LIBS_${target} "${libs}")
endfunction()

# korveli_installed_dependencies(<target>)
#   What an application that links the installed <target> links with it: the kit's libraries it
#   reaches through their interfaces (a static library's private dependencies included), and the
#   packages those link. Sets, in the caller:
#     KORVELI_CONFIG_DEPENDENCIES  the installed CMake config's lines that find the packages
#     KORVELI_PC_REQUIRES          their pkg-config modules, comma-separated
#     KORVELI_PC_LIBS              -l of each of the kit's libraries (each before what it links),
#                                  then the packages' own link flags
#   A kit library (korveli_library) that links anything else, privately too (a target found
#   another way, a file, a flag), fails the configuration, shared or static: a static kit's
#   installed package could not name it.
function(korveli_installed_dependencies target)
  get_property(installed GLOBAL PROPERTY KORVELI_LIBRARIES)
  foreach(library IN LISTS installed)
    get_target_property(links ${library} LINK_LIBRARIES)
    if(links)
      foreach(link IN LISTS links)
        _korveli_classify("${link}" ${library} kind item)
      endforeach()
    endif()
  endforeach()

  set(korveli_visited "")
  set(korveli_libraries "")
  set(korveli_config "")
  set(korveli_requires "")
  set(korveli_libs "")
  _korveli_visit(${target})
  # Post-order lists each library after what it links; the linker wants it before.
  list(REVERSE korveli_libraries)
  list(TRANSFORM korveli_libraries PREPEND "-l")
  foreach(variable korveli_config korveli_requires korveli_libs)
    list(REMOVE_DUPLICATES ${variable})
  endforeach()
  list(JOIN korveli_config "\n" config)
  list(JOIN korveli_requires ", " requires)
  list(JOIN korveli_libraries " " libraries)
  list(JOIN korveli_libs " " libs)
  string(STRIP "${libraries} ${libs}" libs)
  set(KORVELI_CONFIG_DEPENDENCIES "${config}" PARENT_SCOPE)
  set(KORVELI_PC_REQUIRES "${requires}" PARENT_SCOPE)
  set(KORVELI_PC_LIBS "${libs}" PARENT_SCOPE)
endfunction()

# _korveli_visit(<library>): <library>, after what its link interface reaches.
function(_korveli_visit library)
  list(APPEND korveli_visited ${library})
  get_target_property(links ${library} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  foreach(link IN LISTS links)
    _korveli_classify("${link}" ${library} kind item)
    if(item IN_LIST korveli_visited)
      continue()
    elseif(kind STREQUAL "package")
      list(APPEND korveli_visited ${item})
      get_property(config GLOBAL PROPERTY KORVELI_DEPENDENCY_CONFIG_${item})
      get_property(requires GLOBAL PROPERTY KORVELI_DEPENDENCY_REQUIRES_${item})
      get_property(libs GLOBAL PROPERTY KORVELI_DEPENDENCY_LIBS_${item})
      list(APPEND korveli_config ${config})
      list(APPEND korveli_requires ${requires})
      list(APPEND korveli_libs ${libs})
    elseif(kind STREQUAL "library")
      _korveli_visit(${item})
    endif()
  endforeach()
  get_target_property(type ${library} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(name ${library} OUTPUT_NAME)
    if(NOT name)
      set(name ${library})
    endif()
    list(APPEND korveli_libraries ${name})
  endif()
  foreach(variable korveli_visited korveli_libraries korveli_config korveli_requires korveli_libs)
    set(${variable} "${${variable}}" PARENT_SCOPE)
  endforeach()
endfunction()

# _korveli_classify(<link> <linker> <kind variable> <item variable>): one entry of <linker>'s
# link libraries. Kind "package" (item: a target found through this file), "library" (item: the
# kit's own target, aliases resolved) or "build" (item empty: the kit's own build only).
function(_korveli_classify link linker kind_variable item_variable)
  set(kind "")
  set(item "${link}")
  # (CMake marks the entries that another directory linked with "::@" lines.)
  if(link MATCHES "^\\$<BUILD_INTERFACE:.*>$" OR link MATCHES "^::@")
    set(kind build)
    set(item "")
  elseif(link MATCHES "^\\$<(LINK_ONLY|INSTALL_INTERFACE):(.*)>$")
    set(item "${CMAKE_MATCH_2}")
  endif()
  if(NOT kind)
    if(item MATCHES "\\$<")
      message(FATAL_ERROR "${linker} links ${link}, which the installed package cannot name")
    endif()
    get_property(recorded GLOBAL PROPERTY KORVELI_DEPENDENCY_CONFIG_${item} SET)
    if(recorded)
      set(kind package)
    elseif(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      get_target_property(imported ${item} IMPORTED)
      if(imported)
        message(FATAL_ERROR "${linker} links ${item}, which the installed package cannot find again: "
          "find its package with korveli_find_package or korveli_pkg_check_modules (cmake/KorveliDependencies.cmake)")
      endif()
      set(kind library)
    else()
      message(FATAL_ERROR "${linker} links ${item}, which the installed package cannot name: "
        "link a target found with korveli_find_package or korveli_pkg_check_modules (cmake/KorveliDependencies.cmake)")
    endif()
  endif()
  set(${kind_variable} ${kind} PARENT_SCOPE)
  set(${item_variable} "${item}" PARENT_SCOPE)
endfunction()
