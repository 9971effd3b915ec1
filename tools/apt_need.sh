#!/bin/sh
# Installs with apt-get those of the named Debian packages that are missing, saying which.
# The machines that build this project run as root; elsewhere run it with sudo.
missing=""
for package in "$@"; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "installing with apt-get:$missing"
apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
