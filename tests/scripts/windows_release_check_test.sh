#!/usr/bin/env bash
# The Windows release's check against zips made here, with stand-ins for Wine (a stand-in wine
# prints what the program's --version would): a good release passes, and each fault is caught
# with its own line. bash windows_release_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/scripts/check-windows-release.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/release-check-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
cat >"$work/bin/wine" <<'EOF'
#!/usr/bin/env bash
# Prints "NAME VERSION" with CR LF as the program would, NAME from the .exe's name.
name=$(basename "$1" .exe)
printf '%s %s\r\n' "$name" "${FAKE_VERSION:-0.1.0}"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineboot"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

# A release folder as the build makes it; each case then spoils one thing.
make_release() {
    local top=$work/tree/vantrel-0.1.0-win64
    rm -rf "$work/tree"
    mkdir -p "$top"
    for program in vantrel orlik-gang orlik-image; do
        printf 'MZ' >"$top/$program.exe"
    done
    for text in README.txt LICENSE.txt vantrel.1.txt orlik-gang.1.txt orlik-image.1.txt; do
        printf 'first line\r\nsecond line\r\n' >"$top/$text"
    done
    printf 'MIT License\r\n\r\nCopyright (c) 2026 vantrel developers\r\n' >"$top/LICENSE.txt"
}
pack() {
    rm -f "$work/$1"
    (cd "$work/tree" && cmake -E tar cf "$work/$1" --format=zip vantrel-0.1.0-win64)
}

failures=0
# expect NAME ZIP WANTED_EXIT WANTED_LINE [environment]
expect() {
    local name=$1 zip=$2 code=$3 line=$4 got=0
    shift 4
    env "$@" bash "$check" "$work/$zip" >"$work/out.txt" 2>&1 || got=$?
    if [[ $got -ne $code ]] || ! grep -qF -- "$line" "$work/out.txt"; then
        echo "FAIL $name: exit $got (wanted $code), output:"
        cat "$work/out.txt"
        echo "(wanted a line with: $line)"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

make_release && pack vantrel-0.1.0-win64.zip
expect good vantrel-0.1.0-win64.zip 0 "vantrel-0.1.0-win64.zip passed"
expect wrong_version vantrel-0.1.0-win64.zip 1 'not "vantrel 0.1.0"' FAKE_VERSION=0.2.0
cp "$work/vantrel-0.1.0-win64.zip" "$work/vantrel-win64.zip"
expect badly_named vantrel-win64.zip 1 "not named vantrel-VERSION-win64.zip"

make_release && rm "$work/tree/vantrel-0.1.0-win64/orlik-gang.exe" && pack vantrel-0.1.0-win64.zip
expect program_missing vantrel-0.1.0-win64.zip 1 "< vantrel-0.1.0-win64/orlik-gang.exe"

make_release && touch "$work/tree/vantrel-0.1.0-win64/orlik-sim.exe" && pack vantrel-0.1.0-win64.zip
expect file_extra vantrel-0.1.0-win64.zip 1 "> vantrel-0.1.0-win64/orlik-sim.exe"

make_release && printf 'first line\nsecond line\n' >"$work/tree/vantrel-0.1.0-win64/README.txt" &&
    pack vantrel-0.1.0-win64.zip
expect lf_ends vantrel-0.1.0-win64.zip 1 "README.txt: 2 lines, 0 of them end in CR LF"

make_release && printf 'first line\r\nsecond line' >"$work/tree/vantrel-0.1.0-win64/vantrel.1.txt" &&
    pack vantrel-0.1.0-win64.zip
expect last_line_open vantrel-0.1.0-win64.zip 1 "vantrel.1.txt: the last line does not end in CR LF"

make_release && printf 'no licence\r\n' >"$work/tree/vantrel-0.1.0-win64/LICENSE.txt" &&
    pack vantrel-0.1.0-win64.zip
expect licence_without_copyright vantrel-0.1.0-win64.zip 1 "LICENSE.txt: no copyright line"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
