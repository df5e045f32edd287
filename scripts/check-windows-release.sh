#!/usr/bin/env bash
# Checks the Windows release as an operator gets it: bash scripts/check-windows-release.sh ZIP
# ZIP is build/windows/vantrel-VERSION-win64.zip (cmake --build build --target windows_release).
# It is unzipped into a scratch folder, its file list must be exactly the expected one, its text
# files must have CR LF ends, and each program's --version is run under Wine, in a Wine prefix of
# its own, and must print the program's name and the version. Needs wine, wineboot, wineserver
# and one of unzip, python3 or cmake; nothing is installed on the machine.
set -euo pipefail
zip=${1:?usage: check-windows-release.sh ZIP}
fail() {
    echo "check-windows-release: $*" >&2
    exit 1
}
[[ -f $zip ]] || fail "$zip: no such file"
name=$(basename "$zip" .zip)
[[ $name =~ ^vantrel-([0-9]+[.][0-9]+[.][0-9]+)-win64$ ]] ||
    fail "$zip: not named vantrel-VERSION-win64.zip"
version=${BASH_REMATCH[1]}
for tool in wine wineboot wineserver; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-release.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    # Only this prefix's wineserver, if one was started.
    if [[ -d $WINEPREFIX ]]; then
        wineserver -k 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Unzipped as an operator would; unzip may be missing, python3 and cmake read zips too.
zip=$(realpath "$zip")
mkdir -p "$work/unzipped"
if command -v unzip >/dev/null; then
    unzip -q "$zip" -d "$work/unzipped"
elif command -v python3 >/dev/null; then
    python3 -m zipfile -e "$zip" "$work/unzipped"
else
    (cd "$work/unzipped" && cmake -E tar xf "$zip")
fi

folder=vantrel-$version-win64
programs=(vantrel orlik-gang orlik-image)
texts=(README.txt LICENSE.txt vantrel.1.txt orlik-gang.1.txt orlik-image.1.txt)
expected=$(for p in "${programs[@]}"; do echo "$folder/$p.exe"; done
    for t in "${texts[@]}"; do echo "$folder/$t"; done)
expected=$(sort <<<"$expected")
found=$(cd "$work/unzipped" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | sort)
if [[ $found != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$found") >&2 || true
    fail "$zip: the files differ from the expected list (< expected, > found)"
fi
echo "check-windows-release: $zip holds $folder/ with the ${#programs[@]} programs and ${#texts[@]} text files"

# Every line of a text file ends in CR LF: no LF without its CR, and no CR without its LF.
for text in "${texts[@]}"; do
    file=$work/unzipped/$folder/$text
    [[ -s $file ]] || fail "$text is empty"
    lines=$(tr -cd '\n' <"$file" | wc -c)
    [[ $lines -gt 0 ]] || fail "$text has no line ends"
    crlf=$(grep -c $'\r$' "$file" || true)
    crs=$(tr -cd '\r' <"$file" | wc -c)
    [[ $crlf -eq $lines && $crs -eq $lines ]] ||
        fail "$text: $lines lines, $crlf of them end in CR LF, $crs CRs: not CR LF ends throughout"
    [[ $(tail -c 2 "$file" | od -An -tx1 | tr -d ' \n') == 0d0a ]] ||
        fail "$text: the last line does not end in CR LF"
done
grep -q 'Copyright (c) 2026 vantrel developers' "$work/unzipped/$folder/LICENSE.txt" ||
    fail "LICENSE.txt: no copyright line"
echo "check-windows-release: the text files have CR LF ends"

# One prefix and one persistent wineserver for the three runs; the trap ends it.
# The server is started first, so that the prefix's set-up uses it too.
mkdir -p "$WINEPREFIX"
wineserver -p >"$work/wineserver.log" 2>&1 || { cat "$work/wineserver.log" >&2; fail "wineserver failed"; }
wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; fail "wineboot failed"; }
for program in "${programs[@]}"; do
    # Run from the unzipped folder, as the operator runs it.
    out=$(cd "$work/unzipped/$folder" && wine "./$program.exe" --version </dev/null 2>&1) ||
        fail "$program.exe --version failed: $out"
    out=${out//$'\r'/}
    [[ $out == "$program $version" ]] ||
        fail "$program.exe --version printed \"$out\", not \"$program $version\""
    echo "check-windows-release: $program.exe --version: $out"
done
echo "check-windows-release: $zip passed"
