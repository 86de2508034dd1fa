#!/usr/bin/env bash
# Runs the Permissions tests of a test binary as an unprivileged user. Root ignores file
# permissions, so in a root CI those tests skip in the normal run; here they must run and pass.
#   run_unprivileged.sh TEST_BINARY
# Exit 77 (a skip to CTest) when not root: the normal run already covers them then.
set -euo pipefail
binary="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the normal run already runs the Permissions tests"
  exit 77
fi
user=nobody
group=nogroup
# A copy in a folder the user owns, since the build folder may lie where it can't reach.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
cp "$binary" "$home/tests"
chown -R "$user:$group" "$home"
set +e
output="$(cd "$home" && TMPDIR="$home" setpriv --reuid="$user" --regid="$group" --clear-groups \
  ./tests --gtest_filter='Permissions.*' 2>&1)"
status=$?
set -e
echo "$output"
[ $status -eq 0 ] || exit $status
if grep -q '^\[  SKIPPED \]' <<<"$output"; then
  echo "run_unprivileged.sh: a Permissions test skipped even as $user" >&2
  exit 1
fi
if ! grep -q '^\[  PASSED  \] [1-9]' <<<"$output"; then
  echo "run_unprivileged.sh: no Permissions test ran" >&2
  exit 1
fi
