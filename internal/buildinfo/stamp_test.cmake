# Checks stamp.cmake: the fallbacks outside a checkout, values from a git checkout, the dirty mark,
# the overrides, and that an unchanged identity leaves the file alone.
# Inputs (-D): STAMP_SCRIPT, GIT, WORK.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/plain ${WORK}/repo)

function(stamp out source)
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSOURCE_DIR=${source} -DGIT=${GIT} ${ARGN}
    -DBUILD_TYPE=Release -DCOMPILER_ID=GNU -DCOMPILER_VERSION=12.2.0 -P ${STAMP_SCRIPT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stamp.cmake failed for ${out}")
  endif()
endfunction()

function(expect file pattern)
  file(READ ${file} content)
  if(NOT content MATCHES "${pattern}")
    message(FATAL_ERROR "${file} does not match ${pattern}:\n${content}")
  endif()
endfunction()

# Outside a checkout (this directory lies inside the build tree, which may itself be inside a
# repository: that repository's commit must not be taken).
stamp(${WORK}/plain.cpp ${WORK}/plain)
expect(${WORK}/plain.cpp "kBuildID = \"\";")
expect(${WORK}/plain.cpp "kCommit = \"\";")
expect(${WORK}/plain.cpp "kBuildTime = \"\";")
expect(${WORK}/plain.cpp "kToolchain = \"g\\+\\+ 12.2.0\";")

# The same identity again: the file is not rewritten.
file(APPEND ${WORK}/plain.cpp "// untouched\n")
stamp(${WORK}/plain.cpp ${WORK}/plain)
expect(${WORK}/plain.cpp "// untouched\n$")

# Overrides.
stamp(${WORK}/override.cpp ${WORK}/plain -DBUILD_ID=rel-7 -DVERSION=1.2.0 -DCOMMIT=abc -DBUILD_TIME=2026-01-02T03:04:05Z)
expect(${WORK}/override.cpp "kBuildID = \"rel-7\";")
expect(${WORK}/override.cpp "kVersion = \"1.2.0\";")
expect(${WORK}/override.cpp "kCommit = \"abc\";")
expect(${WORK}/override.cpp "kBuildTime = \"2026-01-02T03:04:05Z\";")

if(NOT GIT)
  return()
endif()
set(git ${GIT} -C ${WORK}/repo -c user.name=stamp -c user.email=stamp@localhost -c commit.gpgsign=false)
execute_process(COMMAND ${git} init -q OUTPUT_QUIET ERROR_QUIET)
file(WRITE ${WORK}/repo/a.txt "one\n")
execute_process(COMMAND ${git} add a.txt)
execute_process(COMMAND ${git} commit -q -m one OUTPUT_QUIET)
execute_process(COMMAND ${git} rev-parse HEAD OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE)
string(SUBSTRING "${head}" 0 12 short)

stamp(${WORK}/clean.cpp ${WORK}/repo)
expect(${WORK}/clean.cpp "kBuildID = \"${short}\";")
expect(${WORK}/clean.cpp "kCommit = \"${head}\";")
expect(${WORK}/clean.cpp "kRevision = \"${head}\";")
expect(${WORK}/clean.cpp "kBuildTime = \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]+Z\";")

# Uncommitted changes mark the id, and the file follows.
file(WRITE ${WORK}/repo/a.txt "two\n")
stamp(${WORK}/clean.cpp ${WORK}/repo)
expect(${WORK}/clean.cpp "kBuildID = \"${short}-dirty\";")
expect(${WORK}/clean.cpp "kCommit = \"${head}\";")
