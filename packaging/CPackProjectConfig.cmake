# Read by cpack. Each package's description starts with a summary line of its
# own, before which CPack would otherwise put the project's summary.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
# The times in the packages are the last commit's (see CMakeLists.txt), unless
# the caller sets its own SOURCE_DATE_EPOCH.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_VORL_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VORL_SOURCE_DATE_EPOCH}")
endif()
# dpkg-shlibdeps looks up a cross build's libraries and their packages for
# the packages' own architecture.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
