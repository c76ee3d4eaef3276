# Writes the build stamp (a small C++ source) from git and the build's overrides.
#
# Run at every build with cmake -P. The file is rewritten only when the identity it records
# changes, so an unchanged tree neither recompiles it nor relinks the programs. The build time is
# therefore the time at which this identity was first built (or SOURCE_DATE_EPOCH / BUILD_TIME).
#
# Inputs (-D): OUT, SOURCE_DIR, GIT (may be empty), BUILD_ID, VERSION, COMMIT, BUILD_TIME (overrides,
# may be empty), MODULE_VERSION, BUILD_TYPE, TRIMPATH (ON/OFF), COMPILER_ID, COMPILER_VERSION.
cmake_minimum_required(VERSION 3.25)

function(git_output out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT)
    return()
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Only a checkout whose top is the source tree itself describes these sources; a tree unpacked
# inside some other repository must not take that repository's commit.
set(in_checkout FALSE)
git_output(toplevel rev-parse --show-toplevel)
if(toplevel)
  file(REAL_PATH "${toplevel}" toplevel_real)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(toplevel_real STREQUAL source_real)
    set(in_checkout TRUE)
  endif()
endif()

set(git_commit "")
set(git_id "")
if(in_checkout)
  git_output(git_commit rev-parse HEAD)
  git_output(git_id describe --tags --always --dirty --abbrev=12)
endif()

set(build_id "${BUILD_ID}")
if(build_id STREQUAL "")
  set(build_id "${git_id}")
endif()
set(commit "${COMMIT}")
if(commit STREQUAL "")
  set(commit "${git_commit}")
endif()
set(revision "${git_commit}")

string(REGEX REPLACE "[ \t\r\n]" "" build_id "${build_id}")

set(identity "id=${build_id};version=${VERSION};commit=${commit};revision=${revision};module=${MODULE_VERSION};type=${BUILD_TYPE};trimpath=${TRIMPATH};compiler=${COMPILER_ID} ${COMPILER_VERSION};time=${BUILD_TIME};epoch=$ENV{SOURCE_DATE_EPOCH}")
string(MD5 identity_hash "${identity}")
set(marker "// identity ${identity_hash}")

if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" first_line LIMIT_COUNT 1)
  if(first_line STREQUAL marker)
    return()
  endif()
endif()

set(build_time "${BUILD_TIME}")
if(build_time STREQUAL "" AND (NOT build_id STREQUAL "" OR DEFINED ENV{SOURCE_DATE_EPOCH}))
  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible builds.
  string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

set(toolchain "")
if(COMPILER_ID STREQUAL "GNU")
  set(toolchain "g++ ${COMPILER_VERSION}")
elseif(COMPILER_ID MATCHES "Clang")
  set(toolchain "clang++ ${COMPILER_VERSION}")
elseif(NOT COMPILER_ID STREQUAL "")
  set(toolchain "${COMPILER_ID} ${COMPILER_VERSION}")
endif()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REGEX REPLACE "[\r\n]" " " value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

c_string(c_build_id "${build_id}")
c_string(c_version "${VERSION}")
c_string(c_commit "${commit}")
c_string(c_build_time "${build_time}")
c_string(c_toolchain "${toolchain}")
c_string(c_module "${MODULE_VERSION}")
c_string(c_revision "${revision}")
c_string(c_build_type "${BUILD_TYPE}")
if(TRIMPATH)
  set(c_trimpath "true")
else()
  set(c_trimpath "false")
endif()

file(WRITE "${OUT}.tmp" "${marker}
// Written by the build; every build checks it and rewrites it only when the identity changes.
#include \"internal/buildinfo/stamp.h\"

namespace varnel::buildinfo::stamp {

const char* const kBuildID = ${c_build_id};
const char* const kVersion = ${c_version};
const char* const kCommit = ${c_commit};
const char* const kBuildTime = ${c_build_time};
const char* const kToolchain = ${c_toolchain};
const char* const kModuleVersion = ${c_module};
const char* const kRevision = ${c_revision};
const char* const kBuildType = ${c_build_type};
const bool kTrimPath = ${c_trimpath};

}  // namespace varnel::buildinfo::stamp
")
file(RENAME "${OUT}.tmp" "${OUT}")
