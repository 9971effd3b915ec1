#!/bin/sh
# Installs with apt-get those of the named Debian packages that are missing, saying which.
# The machines that build this project run as root; elsewhere run it with sudo. Targets that make
# -j runs side by side may ask at once: one asks at a time (flock), and apt-get waits for the
# lock of a dpkg that something else runs.
[ -n "$APT_NEED_LOCKED" ] || APT_NEED_LOCKED=1 exec flock /tmp/hexpickle-apt-need.lock "$0" "$@"
missing=""
for package in "$@"; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "installing with apt-get:$missing"
apt-get update -qq -o DPkg::Lock::Timeout=600 &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
