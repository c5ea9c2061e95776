#!/bin/sh
# Install checks on scratch prefixes inside the build tree.
#
#   install_test.sh layout CMAKE BUILD PREFIX BINDIR DATADIR MANDIR
#     installs BUILD into PREFIX (emptied first) and checks that exactly the
#     expected files are there, that the unit's ExecStart names the installed
#     agent, that a staged (DESTDIR) install keeps the final path in it,
#     that the manifest names every installed file, in the same form for all
#     of them, that the README's uninstall command removes them all, and that
#     the user's own build/install_manifest.txt is left as it was.
#   install_test.sh verify CMAKE BUILD PREFIX BINDIR DATADIR MANDIR
#     has systemd-analyze verify the units installed in PREFIX. Exits 77,
#     which the test runner counts as skipped, where systemd-analyze is not
#     installed or cannot start its private user manager.
#
# BINDIR, DATADIR and MANDIR are the configured install directories.
set -u
mode=$1
cmake=$2
build=$3
prefix=$4
bindir=$5
datadir=$6
mandir=$7

for dir in "$bindir" "$datadir" "$mandir"; do
  case $dir in
    /*)
      # An absolute directory would send files outside the scratch prefix.
      echo "absolute install directory $dir: not checked"
      exit 77
      ;;
  esac
done

status=0
fail() {
  echo "FAIL: $*"
  status=1
}
unset DESTDIR
unit_in() { echo "$1/$datadir/systemd/user/orvelagent.service"; }
socket_in() { echo "$1/$datadir/systemd/user/orvelagent.socket"; }

# Every install names the one component all rules are in, so cmake writes
# its manifest to a file of its own: install_manifest.txt stays the list of
# what the user installed, which the README's uninstall command reads.
manifest="$build/install_manifest_Unspecified.txt"
install_build() { "$cmake" --install "$build" --component Unspecified "$@"; }
user_manifest="$build/install_manifest.txt"
user_manifest_was=$(cksum "$user_manifest" 2>/dev/null || echo absent)

case $mode in
layout)
  rm -rf "$prefix"
  install_build --prefix "$prefix" || fail "cmake --install exited with status $?"

  expected=$(printf '%s\n' \
    "$prefix/$bindir/orvelagent" \
    "$prefix/$bindir/orvelagent-client" \
    "$(unit_in "$prefix")" \
    "$(socket_in "$prefix")" \
    "$prefix/$mandir/man1/orvelagent-client.1" \
    "$prefix/$mandir/man1/orvelagent.1" | sort)
  found=$(find "$prefix" -type f | sort)
  [ "$found" = "$expected" ] || fail "installed files differ; expected:
$expected
found:
$found"
  for prog in orvelagent orvelagent-client; do
    [ -x "$prefix/$bindir/$prog" ] || fail "$prog is not executable"
    "$prefix/$bindir/$prog" -h 2>/dev/null || fail "installed $prog -h exited with status $?"
  done

  exec_line=$(grep '^ExecStart=' "$(unit_in "$prefix")")
  [ "$exec_line" = "ExecStart=\"$prefix/$bindir/orvelagent\" -binary %h/tarnwick/orvelctl" ] ||
    fail "unit runs $exec_line, not the installed agent"
  ! grep -n '@' "$(unit_in "$prefix")" || fail "unit keeps an unfilled @VARIABLE@"
  listed=$(sort "$manifest")
  [ "$listed" = "$expected" ] || fail "install_manifest.txt differs; expected:
$expected
listed:
$listed"

  # Staged for packaging: the unit names the final place, and a prefix
  # with a space and a "%" stays one word for systemd.
  stage="$prefix-staged"
  final="/opt/orvel agent 100%"
  rm -rf "$stage"
  DESTDIR="$stage" install_build --prefix "$final" >/dev/null ||
    fail "staged install exited with status $?"
  exec_line=$(grep '^ExecStart=' "$(unit_in "$stage$final")")
  [ "$exec_line" = "ExecStart=\"/opt/orvel agent 100%%/$bindir/orvelagent\" -binary %h/tarnwick/orvelctl" ] ||
    fail "staged unit runs $exec_line"
  # Every entry is the final path, without the stage, as for the executables.
  listed=$(sort "$manifest")
  staged=$(cd "$stage" && find . -type f | sed 's|^\.||' | sort)
  [ "$listed" = "$staged" ] || fail "staged install_manifest.txt differs; staged files:
$staged
listed:
$listed"
  rm -rf "$stage"

  # Uninstalling as the README says leaves no file behind.
  removed="$prefix-removed"
  rm -rf "$removed"
  install_build --prefix "$removed" >/dev/null || fail "install exited with status $?"
  xargs -d '\n' rm -f <"$manifest" || fail "uninstall exited with status $?"
  left=$(find "$removed" -type f)
  [ -z "$left" ] || fail "left after uninstalling:
$left"
  rm -rf "$removed"
  rm -f "$manifest"
  [ "$(cksum "$user_manifest" 2>/dev/null || echo absent)" = "$user_manifest_was" ] ||
    fail "the install test changed $user_manifest"
  ;;

verify)
  if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed: unit not verified"
    exit 77
  fi
  unit=$(unit_in "$prefix")
  socket_unit=$(socket_in "$prefix")
  for u in "$unit" "$socket_unit"; do
    [ -f "$u" ] || { echo "FAIL: no unit at $u"; exit 1; }
  done
  # A private runtime directory: verifying starts a throw-away user manager,
  # which must not touch a real one.
  runtime=$(mktemp -d) || exit 1
  trap 'rm -rf "$runtime"' EXIT
  # Documentation= names the manual pages; let man find the installed ones.
  man_option=--man=yes
  command -v man >/dev/null 2>&1 || man_option=--man=no
  out=$(XDG_RUNTIME_DIR=$runtime MANPATH="$prefix/$mandir" \
        systemd-analyze verify --user "$man_option" "$unit" "$socket_unit" 2>&1)
  rc=$?
  if [ "$rc" != 0 ] && printf '%s\n' "$out" | grep -q 'Failed to initialize manager'; then
    echo "systemd-analyze cannot start a user manager here: unit not verified"
    printf '%s\n' "$out"
    exit 77
  fi
  [ "$rc" = 0 ] && [ -z "$out" ] || fail "systemd-analyze verify --user (status $rc):
$out"
  ;;

*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac

[ "$status" = 0 ] && echo "install $mode: ok"
exit "$status"
