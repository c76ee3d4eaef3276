# Helpers that keep every package's CMakeLists.txt a few lines long.

# Partial aggregate initialisation ({"zfs", {"list"}}) is the idiom for option records.
set(VARNEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# varnel_library(<name> SOURCES ... [DEPS ...])
# A package is one static library named after its directory; its headers are included as
# "internal/<package>/<file>.h" from the source root.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_CANDIDATES ${name})
endfunction()

# varnel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENV ...])
# One GoogleTest binary registered as one CTest test.
function(varnel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY VARNEL_PCH_TESTS ${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(sanitizer_env "")
  if(VARNEL_SANITIZE)
    # Tests that preload pam_wrapper put it before the sanitizer's runtime.
    set(sanitizer_env "ASAN_OPTIONS=verify_asan_link_order=0;VARNEL_SANITIZED=1;")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${sanitizer_env}VARNEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VARNEL_BINARY_DIR=${CMAKE_BINARY_DIR};VARNEL_PYTHON=${VARNEL_PYTHON};${ARG_ENV}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# varnel_program(<name> SOURCES ... [DEPS ...]): one of the system's programs.
function(varnel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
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
