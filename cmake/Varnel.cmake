# Helpers that keep every package's CMakeLists.txt a few lines long.

# Partial aggregate initialisation ({"zfs", {"list"}}) is the idiom for option records.
set(VARNEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Unity builds: a target's sources are compiled a few at a time as one unit. Loading the
# precompiled schema header costs a unit several seconds before its own first line, and the units
# of one target instantiate the same gRPC, protobuf and GoogleTest templates; batching pays both
# once per batch. A source that cannot share a unit (a file-local name another source of its
# target also defines) is kept apart with varnel_unity_skip(); -DVARNEL_UNITY=OFF builds every
# source on its own.
option(VARNEL_UNITY "compile each target's sources in batches" ON)
set(VARNEL_UNITY_BATCH 8 CACHE STRING "sources per unity unit")
# Directories whose targets compile each source on its own: code being written there in parallel
# has not been checked for file-local names that clash within a batch.
set(VARNEL_UNITY_EXCLUDE_DIRS internal/frontend web cmd/varnelctl cmd/frontend internal/cloudflare
  internal/certreservation internal/loginconfig CACHE STRING "source directories kept out of unity builds")

function(_varnel_unity name)
  if(NOT VARNEL_UNITY)
    return()
  endif()
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(excluded ${VARNEL_UNITY_EXCLUDE_DIRS})
    if(dir STREQUAL excluded OR dir MATCHES "^${excluded}/")
      return()
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VARNEL_UNITY_BATCH})
  # g++ takes an included source for a header and reports a class with a member of a type from
  # the file's anonymous namespace (a pimpl's state), which is sound in a source file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# varnel_unity_skip(<source>...): sources of this directory compiled on their own in a unity build.
function(varnel_unity_skip)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# varnel_library(<name> SOURCES ... [DEPS ...])
# A package is one static library named after its directory; its headers are included as
# "internal/<package>/<file>.h" from the source root.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  _varnel_unity(${name})
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_CANDIDATES ${name})
endfunction()

# varnel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...] [SPLIT suite...])
# One GoogleTest binary registered as one CTest test; each suite named in SPLIT is a CTest test of
# its own (<name>.<suite>), so a binary of long process suites runs them side by side, and <name>
# runs the rest.
function(varnel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;SPLIT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  _varnel_unity(${name})
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_TESTS ${name})
  set(tests ${name})
  if(ARG_SPLIT)
    list(JOIN ARG_SPLIT ".*:" rest)
    add_test(NAME ${name} COMMAND ${name} "--gtest_filter=-${rest}.*")
    foreach(suite IN LISTS ARG_SPLIT)
      add_test(NAME ${name}.${suite} COMMAND ${name} "--gtest_filter=${suite}.*")
      list(APPEND tests ${name}.${suite})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(sanitizer_env "")
  if(VARNEL_SANITIZE)
    # Tests that preload pam_wrapper put it before the sanitizer's runtime.
    set(sanitizer_env "ASAN_OPTIONS=verify_asan_link_order=0;VARNEL_SANITIZED=1;")
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${sanitizer_env}VARNEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARNEL_BINARY_DIR=${CMAKE_BINARY_DIR};VARNEL_PYTHON=${VARNEL_PYTHON};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# varnel_program(<name> SOURCES ... [DEPS ...]): one of the system's programs.
function(varnel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  _varnel_unity(${name})
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_CANDIDATES ${name})
endfunction()

# varnel_proto_library(<name> PROTOS <path relative to the source root>... [GRPC] [DEPS ...])
# Generates C++ (and, with GRPC, the service stubs) once into the build tree; the generated headers
# are included as "api/<dir>/<file>.pb.h". Generated code is compiled without -Werror.
function(varnel_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(base ${proto} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/${dir}/${base})
    set(outputs ${out}.pb.cc ${out}.pb.h)
    set(args --cpp_out=${CMAKE_BINARY_DIR})
    if(ARG_GRPC)
      list(APPEND outputs ${out}.grpc.pb.cc ${out}.grpc.pb.h)
      list(APPEND args --grpc_out=${CMAKE_BINARY_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${PROTOC} -I ${CMAKE_SOURCE_DIR} ${args} ${CMAKE_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_SOURCE_DIR}/${proto}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${out}.pb.cc)
    if(ARG_GRPC)
      list(APPEND srcs ${out}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  # Debug info for generated code costs a third of its compile time and is never read.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-g0")
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
endfunction()
