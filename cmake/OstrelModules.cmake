# One static library per folder under src/, named ostrel_<folder>, linking only
# the folders below it. The top CMakeLists.txt adds the folders lowest first;
# a folder may link only libraries that exist by then, so the folders form
# layers and no cycle between them can be written.
#
# A library shows its users nothing but its own headers: it publishes an
# include root holding a single link, <build>/include/<folder>/<folder> ->
# src/<folder>. "#include "<folder>/x.hpp"" therefore compiles only in code
# that links ostrel_<folder>, directly or through a library above it: an
# include that points upward fails with "No such file or directory".
#
#   # src/<folder>/CMakeLists.txt
#   ostrel_module(mesh LINKS ostrel_api ostrel_tunnel)

# The include root that makes exactly `headers` (paths under src/, or one
# folder) visible as "<path>"; returns its directory in out_var.
function(ostrel_include_root out_var name)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  foreach(path ${ARGN})
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# ostrel_module(<folder> [LINKS <libraries>...] [EXCLUDE <file names>...])
# builds every .cpp in the folder except the EXCLUDEd ones.
function(ostrel_module folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS;EXCLUDE")
  set(target ostrel_${folder})
  foreach(library ${arg_LINKS})
    if(library MATCHES "^ostrel_" AND NOT TARGET ${library})
      message(FATAL_ERROR "${target} links ${library}, which is not below it: "
                          "a folder links only folders added before it (see CMakeLists.txt)")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(name ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endforeach()
  add_library(${target} STATIC ${sources})
  ostrel_include_root(root ${folder} ${folder})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
  # The window module (ostrel-window.so) holds a copy of these libraries, so
  # they are built position-independent; calls inside it are still bound at
  # link time.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()

# Links `target` with the library of every src/ folder that its sources
# include from ("#include "<folder>/..."), and with those that the local
# headers they include ("#include "x.hpp"" found in `local_dir`) include from:
# tests, benchmarks and fuzz targets link what they use.
function(ostrel_link_included target local_dir)
  set(libraries)
  set(files ${ARGN})
  set(seen)
  while(files)
    list(POP_FRONT files file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    file(STRINGS ${file} lines REGEX "^#include \"")
    foreach(line ${lines})
      if(line MATCHES "^#include \"([a-z_0-9]+)/")
        if(TARGET ostrel_${CMAKE_MATCH_1})
          list(APPEND libraries ostrel_${CMAKE_MATCH_1})
        endif()
      elseif(line MATCHES "^#include \"([^\"/]+)\"")
        if(EXISTS ${local_dir}/${CMAKE_MATCH_1})
          list(APPEND files ${local_dir}/${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES libraries)
  target_link_libraries(${target} PRIVATE ${libraries})
endfunction()
