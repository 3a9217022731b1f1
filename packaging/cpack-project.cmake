# SPDX-License-Identifier: MIT
# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the shared
# library package depends on what dpkg-shlibdeps finds libdrel.so needs,
# with the versions this build's C library demands.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6")
  if(DREL_DPKG_SHLIBDEPS)
    # dpkg-shlibdeps wants a debian/control beside it, even an empty one.
    set(dir "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
    file(MAKE_DIRECTORY "${dir}/debian")
    file(WRITE "${dir}/debian/control" "")
    execute_process(COMMAND "${DREL_DPKG_SHLIBDEPS}" -O "${DREL_SHARED_LIBRARY}"
      WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
      message(FATAL_ERROR "dpkg-shlibdeps on ${DREL_SHARED_LIBRARY} failed: ${err}")
    endif()
    set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  endif()
endif()
