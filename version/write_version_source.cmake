# Writes the version source for the checkout in SOURCE_DIR to OUTPUT, touching
# it only when the text changes so that an unchanged version rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P write_version_source.cmake
include("${CMAKE_CURRENT_LIST_DIR}/VorlVersion.cmake")
vorl_describe_version("${SOURCE_DIR}" version)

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
