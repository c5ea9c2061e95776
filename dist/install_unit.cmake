# Part of "cmake --install": writes the systemd user unit with ExecStart
# naming the agent where this install puts it. The build sets
# ORVELAGENT_UNIT_IN (the template), ORVELAGENT_UNIT_BINDIR and
# ORVELAGENT_UNIT_DIR (destinations, relative to the prefix unless
# absolute). DESTDIR stages the file without changing the path inside it.

set(_bindir "${ORVELAGENT_UNIT_BINDIR}")
if(NOT IS_ABSOLUTE "${_bindir}")
  set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
endif()
set(_unitdir "${ORVELAGENT_UNIT_DIR}")
if(NOT IS_ABSOLUTE "${_unitdir}")
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/${_unitdir}")
endif()

# One quoted word for systemd: a backslash and a double quote are escaped,
# and "%" would otherwise start a specifier.
set(_exec "${_bindir}/orvelagent")
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "\"" "\\\"" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
set(ORVELAGENT_EXEC "\"${_exec}\"")

set(_unit "$ENV{DESTDIR}${_unitdir}/orvelagent.service")
message(STATUS "Installing: ${_unit}")
configure_file("${ORVELAGENT_UNIT_IN}" "${_unit}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_unit}")
