#!/bin/sh
# Checks a manual page against its program: every option in the program's
# -h listing is written in the page (as \-name, the way roff spells a
# dash), and the page renders with every groff warning enabled and none
# given, and its title line names the version the build was configured
# with (a release that forgets the page fails here). Exits 77, which the test runner counts as skipped, where groff is
# not installed.
#
# Usage: man_test.sh PAGE PROGRAM VERSION
set -u
page=$1
prog=$2
version=$3

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed: $page not checked"
  exit 77
fi

status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The listing (standard error for the agent, standard output for the
# client); one entry per option, "  -name ...".
usage=$("$prog" -h 2>&1) || fail "$prog -h exited with status $?"
options=$(printf '%s\n' "$usage" | sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p')
[ -n "$options" ] || fail "no options in the -h listing of $prog"
for opt in $options; do
  pattern="\\\\-$(printf '%s' "$opt" | sed 's/-/\\\\-/g')"
  # Not followed by more of a longer name ("\-source" is not "\-source\-app").
  grep -Eq -- "$pattern([^a-z\\\\]|\\\\[^-]|\$)" "$page" || fail "-$opt is not in $page"
done

# The .TH line's fourth field, the source, is "orvelagent VERSION".
grep -q "^\.TH [^ ]* 1 [^ ]* \"orvelagent $version\" " "$page" ||
  fail "the .TH line of $page does not name orvelagent $version"

# Rendering: groff for both the UTF-8 and the ASCII terminal, then man
# itself, which is how readers meet the page.
for device in utf8 ascii; do
  warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -T$device warns about $page:
$warnings"
done
if command -v man >/dev/null 2>&1; then
  for locale in C C.UTF-8; do
    warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l warns about $page in the $locale locale:
$warnings"
  done
fi

[ "$status" = 0 ] && echo "$page: $(printf '%s\n' "$options" | wc -l) options found, renders cleanly"
exit "$status"
