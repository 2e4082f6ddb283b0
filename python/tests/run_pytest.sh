#!/bin/sh
# Installs the build into a scratch prefix and runs the Python package's
# tests against that installation (the package finds the installed library
# by itself). pytest's status 5, no tests collected, is not a failure.
# Usage: run_pytest.sh BUILD_DIR PREFIX PYTHON_DIR PYTHON SOURCE_DIR
set -u
build=$1 prefix=$2 pydir=$3 python=$4 src=$5
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
unset KAVEL_LIBRARY
KAVEL_BIN_DIR="$build/bin" PYTHONPATH="$prefix/$pydir" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -q -p no:cacheprovider "$src/tests"
rc=$?
[ "$rc" -eq 5 ] && rc=0
exit "$rc"
