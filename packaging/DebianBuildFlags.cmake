# Debian's hardening flags, as dpkg-buildflags gives them for a package built
# with every hardening feature: fortified functions, the stack protector,
# format checks, and a read-only relocation table bound at start (relro and
# bind-now). They go before the build type's flags, so its -O3 still wins
# over their -O2.
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
# A cross build (packaging/toolchains/) takes the flags of the architecture it
# builds for, which may differ from this machine's (arm64's branch protection).
if(VORL_DEBIAN_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${VORL_DEBIAN_ARCHITECTURE}")
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND dpkg-buildflags --get ${kind}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE debian_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_LDFLAGS}")

# Debian's flags map the source tree's path to "." in the compilers' output,
# but dpkg-buildflags leaves that map out for a path it would have to quote (one
# with a space, for example), and the build tree may lie elsewhere. Both are
# mapped here, whatever their path, so that no checkout's path reaches the
# debug information, and through it the build ID, of the programs: a rebuild in
# another place makes the same bytes. The later map wins for the build tree
# inside the source tree.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
