# Writes the version source for the checkout in SOURCE_DIR to OUTPUT, touching
# it only when the text changes so that an unchanged version rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P describe.cmake

set(version "v0.0.0-0-g0000000")

find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --long --abbrev=7 --match "v[0-9]*"
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE described_status ERROR_QUIET)
  if(described_status EQUAL 0 AND described MATCHES "-[0-9]+-g[0-9a-f]+$")
    set(version "${described}")
  else()
    # A checkout without a release tag still names its commit.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-list --count HEAD
      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE count_status ERROR_QUIET)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
      OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE hash_status ERROR_QUIET)
    if(count_status EQUAL 0 AND hash_status EQUAL 0)
      set(version "v0.0.0-${count}-g${hash}")
    endif()
  endif()
endif()

set(content "// Generated at build time from the checkout; do not edit.
#include \"version/vorl_version.hpp\"

namespace vorl {

const std::string_view vorl_version = \"${version}\";

}  // namespace vorl
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
