# Part of "cmake --install": writes the systemd user unit with ExecStart
# naming the agent where this install puts it. The build sets
# ORVELAGENT_UNIT_IN (the template), ORVELAGENT_UNIT_BINDIR and
# ORVELAGENT_UNIT_DIR (destinations, relative to the prefix unless
# absolute) and ORVELAGENT_UNIT_WORK (a directory in the build tree). DESTDIR
# stages the file without changing the path inside it.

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

# Filled in beside the build first, then installed by file(INSTALL) like
# every other file: it honours DESTDIR, reports what it did, and lists the
# unit in install_manifest.txt in the same form as the executables (the
# final path, without DESTDIR), so one command removes the whole set.
configure_file("${ORVELAGENT_UNIT_IN}" "${ORVELAGENT_UNIT_WORK}/orvelagent.service" @ONLY)
file(INSTALL DESTINATION "${_unitdir}" TYPE FILE
     FILES "${ORVELAGENT_UNIT_WORK}/orvelagent.service")
