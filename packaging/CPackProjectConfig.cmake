# Read by cpack. Each package's description starts with a summary line of its
# own, before which CPack would otherwise put the project's summary.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
