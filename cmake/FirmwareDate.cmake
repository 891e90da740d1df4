# The firmware's date, written as a header at build time:
#   cmake -DSOURCE_DIR=<repository> -DOUTPUT=<header> -P FirmwareDate.cmake
# From SOURCE_DATE_EPOCH when it is set, else from the date of the last
# commit, else the date of the build; always in UTC. So two builds of one
# commit carry the same date, and the image is the same byte for byte.
# The header is rewritten only when the date changes.

set(epoch "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(origin "SOURCE_DATE_EPOCH")
  else()
    message(WARNING "SOURCE_DATE_EPOCH is not a number of seconds: $ENV{SOURCE_DATE_EPOCH}; ignored")
  endif()
endif()
if(epoch STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      set(epoch "")
    endif()
  endif()
  set(origin "the last commit")
endif()
if(epoch STREQUAL "")
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself: without it, now.
  unset(ENV{SOURCE_DATE_EPOCH})
  set(origin "the build")
else()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
string(TIMESTAMP year "%Y" UTC)
string(TIMESTAMP month "%m" UTC)
string(TIMESTAMP day "%d" UTC)
# Without leading zeros: these are C integer literals.
math(EXPR month "${month}")
math(EXPR day "${day}")

set(content "// The firmware's date, from ${origin}. Written by the build.
#pragma once
#define WIRROW_FIRMWARE_YEAR ${year}
#define WIRROW_FIRMWARE_MONTH ${month}
#define WIRROW_FIRMWARE_DAY ${day}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
