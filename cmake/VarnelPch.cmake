# Precompiled headers for the generated schema code and the heavy third-party headers.
#
# The generated manager.pb.h, state.pb.h and tallyd.pb.h with protobuf, gRPC and GoogleTest make
# up some 400,000 lines, and parsing them was two thirds of a unit's compile time. Three small
# host targets each precompile one header set once; every target whose sources may include those
# headers (it links the generated code or gRPC) reuses the host's header, so the tree parses each
# set once instead of once per unit:
#   varnel_pch_lib         standard library, protobuf, the generated messages, gRPC, JSON
#   varnel_pch_test        the same with GoogleTest and GoogleMock, for tests that link the schema
#   varnel_pch_test_light  standard library with GoogleTest and GoogleMock, for every other test
# A reused header must be built with the flags of the units that load it: the hosts get the
# project's warnings and build type, and -Winvalid-pch (which CMake adds) under -Werror stops a
# build that would silently parse everything again.
option(VARNEL_PCH "precompile the generated schema code and the heavy third-party headers" ON)

set(VARNEL_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream>
  <string> <string_view> <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(VARNEL_PCH_SCHEMA
  <google/protobuf/message.h> <google/protobuf/descriptor.h>
  [["api/internalpb/state.pb.h"]] [["api/internalpb/tallyd.pb.h"]] [["api/rpc/manager.pb.h"]]
  <grpcpp/grpcpp.h> <nlohmann/json.hpp>)
set(VARNEL_PCH_GTEST <gmock/gmock.h> <gtest/gtest.h>)

# ccache caches a unit that loads a GCC precompiled header only when the preprocessed text names
# the header it loaded.
# Every unit and host defines FMT_SHARED, which core's fmt dependency gives most of them: a header
# precompiled with it is refused by a unit without it (a library that does not link core).
set(VARNEL_PCH_DEFINITIONS FMT_SHARED)
# Every unit and host is compiled with -pthread: a header precompiled without it is refused by a unit
# that gets it from one of its libraries (_REENTRANT differs), and every program here is threaded.
set(VARNEL_PCH_OPTIONS -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VARNEL_PCH_OPTIONS -fpch-preprocess)
  # g++ 12 reports out-of-bounds accesses in std::string's inlined copies, as in
  # `std::string(a) + "b"` (GCC bug 105651), and a precompiled standard library changes its
  # inlining enough that units which built clean start to fail under -Werror. A build with
  # -DVARNEL_PCH=OFF keeps these checks.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND VARNEL_PCH_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-restrict)
  endif()
endif()

# varnel_pch_hosts(): the host targets; called once the schema libraries exist.
function(varnel_pch_hosts)
  if(NOT VARNEL_PCH)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/pch/host.cpp)
  file(WRITE ${src}.in "// Compiled only to build the precompiled headers its target carries.\n")
  configure_file(${src}.in ${src} COPYONLY)
  foreach(host varnel_pch_lib varnel_pch_test varnel_pch_test_light)
    add_library(${host} STATIC ${src})
    target_include_directories(${host} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_compile_options(${host} PRIVATE ${VARNEL_WARNINGS} ${VARNEL_PCH_OPTIONS})
    target_compile_definitions(${host} PRIVATE ${VARNEL_PCH_DEFINITIONS})
  endforeach()
  target_link_libraries(varnel_pch_lib PRIVATE rpcpb internalpb gRPC::grpc++ nlohmann_json::nlohmann_json)
  target_link_libraries(varnel_pch_test PRIVATE rpcpb internalpb gRPC::grpc++ nlohmann_json::nlohmann_json
    GTest::gmock GTest::gtest)
  target_link_libraries(varnel_pch_test_light PRIVATE Threads::Threads GTest::gmock GTest::gtest)
  # The tests' hosts are built as the tests are (VARNEL_TEST_OPTIONS), as a header precompiled at
  # another optimisation level is refused.
  target_compile_options(varnel_pch_test PRIVATE ${VARNEL_TEST_OPTIONS})
  target_compile_options(varnel_pch_test_light PRIVATE ${VARNEL_TEST_OPTIONS})
  target_precompile_headers(varnel_pch_lib PRIVATE ${VARNEL_PCH_STD} ${VARNEL_PCH_SCHEMA})
  target_precompile_headers(varnel_pch_test PRIVATE ${VARNEL_PCH_STD} ${VARNEL_PCH_SCHEMA} ${VARNEL_PCH_GTEST})
  target_precompile_headers(varnel_pch_test_light PRIVATE ${VARNEL_PCH_STD} ${VARNEL_PCH_GTEST})
endfunction()

# Whether a target links, directly or through the project's libraries, the generated code or gRPC.
function(_varnel_links_schema target out)
  set(seen)
  set(todo ${target})
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "rpcpb" OR t STREQUAL "internalpb" OR t STREQUAL "gRPC::grpc++")
      set(found TRUE)
      break()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# varnel_pch_apply(): gives every library, program and test its host's precompiled header; called
# at the end of the top CMakeLists.txt, once every target and its links are known.
function(varnel_pch_apply)
  if(NOT VARNEL_PCH)
    return()
  endif()
  get_property(candidates GLOBAL PROPERTY VARNEL_PCH_CANDIDATES)
  get_property(tests GLOBAL PROPERTY VARNEL_PCH_TESTS)
  foreach(t ${candidates})
    _varnel_links_schema(${t} heavy)
    if(heavy)
      target_precompile_headers(${t} REUSE_FROM varnel_pch_lib)
      target_compile_options(${t} PRIVATE ${VARNEL_PCH_OPTIONS})
      target_compile_definitions(${t} PRIVATE ${VARNEL_PCH_DEFINITIONS})
    endif()
  endforeach()
  foreach(t ${tests})
    _varnel_links_schema(${t} heavy)
    if(heavy)
      target_precompile_headers(${t} REUSE_FROM varnel_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM varnel_pch_test_light)
    endif()
    target_compile_options(${t} PRIVATE ${VARNEL_PCH_OPTIONS})
    target_compile_definitions(${t} PRIVATE ${VARNEL_PCH_DEFINITIONS})
  endforeach()
endfunction()
