#!/bin/sh
# Makes DIR/sysroot a folder holding Debian trixie's arm64 CPython 3.13 and the libraries it
# loads, for running it under qemu-aarch64 -L DIR/sysroot, and DIR/include/python3.13 its
# headers, for building modules for it. Nothing is installed: the packages are downloaded with
# apt-get under an apt configuration of its own (arm64 only, its own lists and cache, no record
# of installed packages, so that every dependency is fetched) and unpacked with dpkg -x.
# The archive is the one this machine's apt uses; its keyring checks the signatures.
set -eu
dir=$(realpath -m "$1")
apt=$dir/apt
rm -rf "$dir" && mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"

mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\/\{0,1\}\)$/\1/p' /etc/apt/sources.list.d/*.sources \
    2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ {print $2; exit}' \
    /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || { echo "error: no Debian archive in this machine's apt sources" >&2; exit 1; }
echo "deb [arch=arm64] $mirror trixie main" >"$apt/sources.list"
cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "/dev/null";
Dir::State::Lists "$apt/lists";
Dir::State::Status "/dev/null";
Dir::Cache "$apt/cache";
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
CONF
export APT_CONFIG="$apt/apt.conf"
apt-get update -qq

# The interpreter, its standard library and headers, and every package they depend on.
packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances python3.13-minimal libpython3.13-stdlib libpython3.13-dev |
    grep -v '^[ <]' | sort -u)
# apt-get download leaves the files in the current folder; as root it warns that it cannot
# hand the download to its unprivileged user, which does not matter here.
(cd "$apt/debs" && apt-get download -qq $packages 2>"$apt/download.log") ||
    { cat "$apt/download.log" >&2; exit 1; }
for deb in "$apt"/debs/*.deb; do
    dpkg -x "$deb" "$dir/sysroot"
done
# The dynamic loader and libraries are asked for under /lib; merged /usr has them in usr/lib.
ln -s usr/lib "$dir/sysroot/lib"

# The headers alone, with the pyconfig.h of arm64 in place of Debian's chooser by architecture,
# so that a build gets them without the rest of the sysroot's headers (its glibc's among them).
mkdir -p "$dir/include"
cp -r "$dir/sysroot/usr/include/python3.13" "$dir/include/"
cp "$dir/sysroot/usr/include/aarch64-linux-gnu/python3.13/pyconfig.h" "$dir/include/python3.13/"

# The standard library compiled to bytecode by this machine's Python 3.13 (bytecode is the same on
# every architecture): Debian's packages carry none, and under qemu an interpreter that may not
# write it (PYTHONDONTWRITEBYTECODE) would compile every module it imports at each start, half a
# minute for pytest's. Where this machine's 3.13 writes another format, the interpreter ignores
# the files and compiles as before.
python=$("$(dirname "$0")/find_python313.sh") &&
    "$python" -m compileall -q -j 0 "$dir/sysroot/usr/lib/python3.13" >/dev/null || true
