# varnel_embed(<target-source-var> NAME <symbol> ROOT <dir> FILES <embedded-name>=<path> ...)
# Generates a .cpp holding each file's bytes and a table of {name, data, size}, read through
# `const std::vector<varnel::embed::File>& <symbol>()` (internal/core-free: see embed.h beside the
# user). Paths are relative to the source root unless absolute; the list is explicit so that a file
# dropped into a directory is never served by accident.
function(varnel_embed outvar)
  cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.cpp)
  set(pairs "")
  set(deps "")
  foreach(entry ${ARG_FILES})
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\1" name "${entry}")
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\2" path "${entry}")
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_SOURCE_DIR}/${path})
    endif()
    list(APPEND pairs "${name}=${path}")
    list(APPEND deps ${path})
  endforeach()
  set(listfile ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.list)
  string(REPLACE ";" "\n" content "${pairs}")
  file(WRITE ${listfile}.in "${content}\n")
  configure_file(${listfile}.in ${listfile} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${listfile} -DOUT=${out} -DSYMBOL=${ARG_NAME}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${deps} ${listfile} ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
    COMMENT "embedding ${ARG_NAME}"
    VERBATIM)
  set(${outvar} ${out} PARENT_SCOPE)
endfunction()
