# Helpers that keep every package's CMakeLists.txt a few lines long.

# Partial aggregate initialisation ({"zfs", {"list"}}) is the idiom for option records.
set(VARNEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# A test program's own sources only drive the code under test, which its libraries keep optimised:
# unoptimised, a test unit compiles in about four fifths of the time. Benchmarks stay optimised.
set(VARNEL_TEST_OPTIONS -O0 CACHE STRING "compile options of the test programs' own sources")

# Unity builds: a target's sources are compiled a few at a time as one unit. Loading the
# precompiled schema header costs a unit several seconds before its own first line, and the units
# of one target instantiate the same gRPC, protobuf and GoogleTest templates; batching pays both
# once per batch. A source that cannot share a unit (a file-local name another source of its
# target also defines) is kept apart with varnel_unity_skip(); -DVARNEL_UNITY=OFF builds every
# source on its own.
option(VARNEL_UNITY "compile each target's sources in batches" ON)
set(VARNEL_UNITY_BATCH 8 CACHE STRING "sources per unity unit")
# Directories whose targets compile each source on its own: code being written there in parallel
# has not been checked for file-local names that clash within a batch (varnel_unity_groups batches
# the sources that have been).
set(VARNEL_UNITY_EXCLUDE_DIRS internal/frontend web cmd/varnelctl internal/certreservation CACHE STRING "source directories kept out of unity builds")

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

# varnel_unity_group(<target> <source>...): in a target kept out of batching by
# VARNEL_UNITY_EXCLUDE_DIRS, the named sources compile as one unit (each call one unit); the
# target's other sources compile on their own, so a source added beside them cannot clash with
# their file-local names until it joins a group. A group holds no two sources that define the same
# file-local name, which would clash or, as overloads, silently change what a call means.
function(varnel_unity_group target)
  if(NOT VARNEL_UNITY)
    return()
  endif()
  get_target_property(count ${target} VARNEL_UNITY_GROUPS)
  if(NOT count)
    set(count 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES UNITY_GROUP ${target}_${count})
  math(EXPR count "${count} + 1")
  set_target_properties(${target} PROPERTIES VARNEL_UNITY_GROUPS ${count})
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

# varnel_test_program(<program> TESTS <name>...): the named tests, each still declared with
# varnel_test and run as the CTest tests of its name, build into the one executable <program>
# instead of one each, and each runs it with a filter naming its own suites (those its sources
# define with TEST or TEST_F). Tests that parse the same heavy fixtures can then share
# units (varnel_unity_group); a source in no group compiles on its own. Called before the tests'
# varnel_test.
function(varnel_test_program program)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  add_executable(${program})
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${program} PRIVATE ${VARNEL_WARNINGS} ${VARNEL_TEST_OPTIONS})
  target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest_main)
  if(VARNEL_UNITY)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${program} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_TESTS ${program})
  foreach(t IN LISTS ARG_TESTS)
    set_property(GLOBAL PROPERTY VARNEL_TEST_PROGRAM_${t} ${program})
  endforeach()
endfunction()

# The GoogleTest suites the sources define, for a test that runs a shared program.
function(_varnel_test_suites out)
  set(suites)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} others REGEX "^(TEST_P|TYPED_TEST|INSTANTIATE_)")
    if(others)
      message(FATAL_ERROR "${src}: a test in a shared program is found by its TEST and TEST_F suites only")
    endif()
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${src} lines REGEX "^TEST(_F)?\\( *[A-Za-z_0-9]+")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^TEST(_F)?\\( *([A-Za-z_0-9]+).*" "\\2" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "no GoogleTest suite found in ${ARGN}")
  endif()
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# varnel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...] [SPLIT suite...])
# One GoogleTest binary registered as one CTest test; each suite named in SPLIT is a CTest test of
# its own (<name>.<suite>), so a binary of long process suites runs them side by side, and <name>
# runs the rest. A test named in a varnel_test_program builds into that program, and <name> is a
# target that builds it (add_dependencies on <name> still orders what its run needs).
function(varnel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;SPLIT" ${ARGN})
  get_property(program GLOBAL PROPERTY VARNEL_TEST_PROGRAM_${name})
  if(program)
    target_sources(${program} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${program} PRIVATE ${ARG_DEPS})
    add_custom_target(${name} ALL)
    add_dependencies(${name} ${program})
    _varnel_test_suites(suites ${ARG_SOURCES})
    if(ARG_SPLIT)
      list(REMOVE_ITEM suites ${ARG_SPLIT})
    endif()
    list(JOIN suites ".*:" own)
    set(rest "--gtest_filter=${own}.*")
  else()
    set(program ${name})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS} ${VARNEL_TEST_OPTIONS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    _varnel_unity(${name})
    set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_TESTS ${name})
    set(rest "")
    if(ARG_SPLIT)
      list(JOIN ARG_SPLIT ".*:" split)
      set(rest "--gtest_filter=-${split}.*")
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${program} ${rest})
  set(tests ${name})
  foreach(suite IN LISTS ARG_SPLIT)
    add_test(NAME ${name}.${suite} COMMAND ${program} "--gtest_filter=${suite}.*")
    list(APPEND tests ${name}.${suite})
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(sanitizer_env "")
  if(VARNEL_SANITIZE)
    # Tests that preload pam_wrapper put it before the sanitizer's runtime.
    set(sanitizer_env "ASAN_OPTIONS=verify_asan_link_order=0;VARNEL_SANITIZED=1;")
  endif()
  # Without timings from an earlier run, CTest starts the tests in order of COST: the long process
  # tests (the largest timeouts) first, so that none of them is left to run alone at the end.
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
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
