#!/bin/sh
# Prints the path of a Python 3.13 that really runs, or explains on stderr and exits 1.
#
# python3.13 on PATH comes first, when it answers: a pyenv shim is on PATH even when 3.13 is not
# the selected version, and then it fails. Else any 3.13 that pyenv installed, found in its
# folder, so pyenv itself need not be on PATH.
root=$(pyenv root 2>/dev/null) || root=${PYENV_ROOT:-$HOME/.pyenv}
for python in python3.13 "$root"/versions/3.13*/bin/python3.13; do
    if "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
        command -v "$python"
        exit 0
    fi
done
echo "error: no working Python 3.13 found: 'python3.13' does not answer and pyenv has no 3.13" \
    "(try 'pyenv install 3.13')" >&2
exit 1
