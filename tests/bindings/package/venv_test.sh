#!/bin/sh
# Builds the Python package as a user would, from a copy of the source tree
# into a new virtual environment with pip, offline, then runs
# check_installed.py in it with a clean environment.
#   venv_test.sh SOURCE_DIR WORK_DIR PYTHON
# Exit 77 (skipped) when that interpreter lacks the offline build tools.
set -eu
src=$1 work=$2 python=$3

if ! "$python" -c 'import venv, ensurepip, setuptools, wheel, numpy' 2>/dev/null; then
  echo "skipped: $python lacks venv, ensurepip, setuptools, wheel or numpy" \
       "(Debian: python3-venv python3-setuptools python3-wheel python3-numpy)"
  exit 77
fi
if ! "$python" -c 'import setuptools, sys; sys.exit(int(setuptools.__version__.split(".")[0]) < 61)'; then
  echo "skipped: setuptools older than 61 for $python"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/src"
# The tree as a fresh clone has it: no build directories, no git data.
(cd "$src" && tar cf - --exclude=./build --exclude=./.git --exclude='./build-*' .) |
  (cd "$work/src" && tar xf -)

"$python" -m venv --system-site-packages "$work/venv"
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
"$work/venv/bin/python" -m pip install --no-build-isolation -q "$work/src"

# Nothing from the build tree or the caller's environment may help the import.
cd "$work"
exec env -i PATH=/usr/bin:/bin HOME="$work" PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" "$src/tests/bindings/package/check_installed.py" "$work/venv"
