#!/usr/bin/env bash
# Packs the build tree given as $1 the way the release preset's `package` target does, then checks
# the package as a user's system would meet it: its files (dpkg-deb -c), dependencies found by
# dpkg-shlibdeps, and no lintian error. The dev build serves as well as a release build here: the
# package's layout and metadata do not depend on optimisation, and the files are stripped either way.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
deb=$(echo "$out"/ostrel-loader_*_amd64.deb)
[ -f "$deb" ] || { echo "no package in $out"; ls "$out"; exit 1; }

dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$out/files"
status=0
for wanted in \
    "-rwxr-xr-x ./usr/bin/ostrel-loader" \
    "-rwxr-xr-x ./usr/bin/ostrel-publish" \
    "-rw-r--r-- ./usr/share/doc/ostrel-loader/copyright" \
    "-rw-r--r-- ./usr/share/doc/ostrel-loader/changelog.gz" \
    "-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/ostrel.png" \
    "-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/ostrel.png" \
    "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/ostrel.svg"; do
    grep -qxF -- "$wanted" "$out/files" || { echo "missing from the package: $wanted"; status=1; }
done

# dpkg-shlibdeps found the libraries the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcurl4 libssl3 libsdl2; do
    [[ "$depends" == *"$library"* ]] || { echo "Depends lacks $library: $depends"; status=1; }
done

if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$out/lintian" 2>&1; then
    echo "lintian reports errors:"
    cat "$out/lintian"
    status=1
fi
exit $status
