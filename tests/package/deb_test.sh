#!/usr/bin/env bash
# Packs the build tree given as $1 the way the `package` target does, then checks the two packages
# as a user's system would meet them: their files (dpkg-deb -c), dependencies found by
# dpkg-shlibdeps, the desktop entry (desktop-file-validate), no lintian error or warning, and that
# the packaged launcher leaves the install root to the player's downloads and takes over the
# per-user entry an earlier unpackaged start wrote. The dev build serves as well as a release
# build here: the layout and metadata do not depend on optimisation, and the files are stripped
# either way.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
status=0
declare -A wanted_files=(
    [ostrel-loader]="-rwxr-xr-x ./usr/bin/ostrel-loader
-rw-r--r-- ./usr/share/applications/ostrel.desktop
-rw-r--r-- ./usr/share/man/man1/ostrel-loader.1.gz
-rw-r--r-- ./usr/share/doc/ostrel-loader/copyright
-rw-r--r-- ./usr/share/doc/ostrel-loader/changelog.gz
-rw-r--r-- ./usr/share/icons/hicolor/16x16/apps/ostrel.png
-rw-r--r-- ./usr/share/icons/hicolor/256x256/apps/ostrel.png
-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/ostrel.svg
-rw-r--r-- ./usr/share/lintian/overrides/ostrel-loader"
    [ostrel-publish]="-rwxr-xr-x ./usr/bin/ostrel-publish
-rw-r--r-- ./usr/share/man/man1/ostrel-publish.1.gz
-rw-r--r-- ./usr/share/doc/ostrel-publish/copyright
-rw-r--r-- ./usr/share/doc/ostrel-publish/changelog.gz")
declare -A unwanted_file=([ostrel-loader]=ostrel-publish [ostrel-publish]=ostrel-loader)
declare -A wanted_section=([ostrel-loader]=games [ostrel-publish]=net)
declare -A wanted_libraries=([ostrel-loader]="libc6 libcurl4 libssl3 libsdl2" [ostrel-publish]="libc6 libssl3 libsodium")
for package in ostrel-loader ostrel-publish; do
    deb=$(echo "$out/${package}"_*_amd64.deb)
    [ -f "$deb" ] || { echo "no $package package in $out"; ls "$out"; exit 1; }
    dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$out/$package.files"
    while IFS= read -r wanted; do
        grep -qxF -- "$wanted" "$out/$package.files" ||
            { echo "missing from $package: $wanted"; status=1; }
    done <<<"${wanted_files[$package]}"
    # The release manager's tool is not the player's, nor the other way round.
    if grep -q "/${unwanted_file[$package]}\(\.1\.gz\)\?$" "$out/$package.files"; then
        echo "$package holds ${unwanted_file[$package]}"
        status=1
    fi
    section=$(dpkg-deb -f "$deb" Section)
    [ "$section" = "${wanted_section[$package]}" ] ||
        { echo "$package is in section $section, not ${wanted_section[$package]}"; status=1; }
    depends=$(dpkg-deb -f "$deb" Depends)
    for library in ${wanted_libraries[$package]}; do
        [[ "$depends" == *"$library"* ]] || { echo "$package Depends lacks $library: $depends"; status=1; }
    done
    if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$out/lintian" 2>&1; then
        echo "lintian reports errors or warnings on $package:"
        cat "$out/lintian"
        status=1
    fi
done

loader_deb=$(echo "$out"/ostrel-loader_*_amd64.deb)
dpkg-deb -x "$loader_deb" "$out/tree"
entry="$out/tree/usr/share/applications/ostrel.desktop"
desktop-file-validate "$entry" || status=1
for line in "Exec=/usr/bin/ostrel-loader %u" "Icon=ostrel" "StartupWMClass=ostrel-loader" \
    "MimeType=x-scheme-handler/ostrel;"; do
    grep -qxF -- "$line" "$entry" || { echo "the desktop entry lacks $line"; status=1; }
done

# The packaged launcher at the start of a player who ran a downloaded one before: its per-user
# entry and link to the root's copy go, and no copy is made. Without a display the window fails
# to open, after the start-up work this is about.
home="$out/home"
root="$out/root"
mkdir -p "$home/.local/share/applications" "$home/.local/bin" "$root"
printf '[Desktop Entry]\nType=Application\nName=Ostrel\nExec="%s" %%u\nTerminal=false\nCategories=Game;\nMimeType=x-scheme-handler/ostrel;\n' \
    "$root/ostrel-loader" >"$home/.local/share/applications/ostrel.desktop"
ln -s "$root/ostrel-loader" "$home/.local/bin/ostrel-loader"
env -i HOME="$home" PATH=/usr/bin:/bin OSTREL_INSTALL_ROOT="$root" \
    OSTREL_UPDATE_URL=http://127.0.0.1:9 timeout 20 "$out/tree/usr/bin/ostrel-loader" \
    >"$out/start.log" 2>&1 || true
[ ! -e "$root/ostrel-loader" ] || { echo "the packaged launcher copied itself into the root"; status=1; }
[ ! -e "$home/.local/share/applications/ostrel.desktop" ] ||
    { echo "the per-user entry of the earlier start was not taken over"; status=1; }
[ ! -L "$home/.local/bin/ostrel-loader" ] ||
    { echo "the link to the root's copy was left to shadow /usr/bin/ostrel-loader"; status=1; }
exit $status
