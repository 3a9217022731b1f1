# SPDX-License-Identifier: MIT
# Every dependency check of the build goes through these, and each names the
# Debian package that meets it. A missing requirement then says what to
# install, and tests/setup holds every name against the lists in
# packaging/packages/ and tests/packages, so that an install line never
# lags behind the build.
#
#   drel_find_package(DEBIAN_PACKAGE NAME [find_package arguments] [REQUIRED])
#   drel_find_program(DEBIAN_PACKAGE VAR NAME... [REQUIRED])
#   drel_find_path(DEBIAN_PACKAGE VAR FILE... [REQUIRED])
#
# Macros, not functions: what find_package defines must land in the
# caller's scope.

# _drel_find_fail(DEBIAN_PACKAGE WHAT): stops the configuration, naming the
# package to install.
function(_drel_find_fail debian what)
  message(FATAL_ERROR "${what} not found: on Debian, apt-get install ${debian}")
endfunction()

# _drel_find(DEBIAN_PACKAGE COMMAND FOUND WHAT ARGS...): COMMAND(ARGS) with
# REQUIRED taken out of ARGS, then a stop naming the package when it was
# required and the variable FOUND is false.
macro(_drel_find debian command found what)
  set(_drel_args ${ARGN})
  list(FIND _drel_args REQUIRED _drel_required)
  list(REMOVE_ITEM _drel_args REQUIRED)
  cmake_language(CALL ${command} ${_drel_args})
  if(NOT _drel_required EQUAL -1 AND NOT ${found})
    set(_drel_what ${what})
    list(REMOVE_ITEM _drel_what REQUIRED)
    list(JOIN _drel_what " " _drel_what)
    _drel_find_fail(${debian} "${_drel_what}")
  endif()
endmacro()

macro(drel_find_package debian name)
  _drel_find(${debian} find_package ${name}_FOUND ${name} ${name} ${ARGN})
endmacro()

macro(drel_find_program debian var)
  _drel_find(${debian} find_program ${var} "${ARGN}" ${var} ${ARGN})
endmacro()

macro(drel_find_path debian var)
  _drel_find(${debian} find_path ${var} "${ARGN}" ${var} ${ARGN})
endmacro()
