#!/usr/bin/env bash
# Installs the Debian packages that a task needs, where they are missing:
#   bash scripts/need.sh demo|test|ci     the packages of that task
#   bash scripts/need.sh --missing GROUP  prints the group's packages that are not installed
#   bash scripts/need.sh --not-run BUILD  after the tests of BUILD ran (their CTest output in
#                                         BUILD/ctest.log): one line naming each optional part
#                                         that did not run and the packages that enable it
# The groups: build (cmake g++ make, and nlohmann-json3-dev for orlik-gang) and tests (GoogleTest)
# are required; lrzsz (YMODEM interop), windows (the Windows build under Wine), qemu (real-driver
# tests in a QEMU guest), fuzz (the fuzzers) and package (the fault campaign and the package check) are optional: a group that
# cannot be installed leaves its part out, with a warning. demo needs build; test needs build,
# tests, lrzsz, windows and qemu; ci needs all of them.
# As root apt-get runs directly, otherwise through sudo (sudo -n first, so that a machine that
# lets this user install without a password never asks). Without apt-get, the missing required
# packages are named and the script stops with exit code 2.
set -euo pipefail

packages_of() {
    case $1 in
    build) echo cmake g++ make nlohmann-json3-dev ;;
    tests) echo libgtest-dev ;;
    lrzsz) echo lrzsz ;;
    windows) echo g++-mingw-w64-x86-64 wine wine64 ;;
    qemu) echo qemu-system-x86 busybox-static ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    package) echo python3 groff-base dpkg-dev ;;
    *)
        echo "need: unknown group $1" >&2
        exit 2
        ;;
    esac
}

groups_of() {
    case $1 in
    demo) echo build ;;
    test) echo build tests lrzsz windows qemu ;;
    ci) echo build tests lrzsz windows qemu fuzz package ;;
    *)
        echo "need: unknown task $1 (demo, test or ci)" >&2
        exit 2
        ;;
    esac
}

installed() {
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

missing_of() {
    local package missing=()
    for package in $(packages_of "$1"); do
        installed "$package" || missing+=("$package")
    done
    echo "${missing[*]}"
}

# Without dpkg the machine cannot tell what is installed: the required tools are looked for by
# name (GoogleTest is then left for CMake to find).
missing_without_dpkg() {
    local tool missing=()
    for tool in cmake g++ make; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    echo "${missing[*]}"
}

# apt-get as root, or through sudo.
as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        env DEBIAN_FRONTEND=noninteractive "$@"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        sudo -n env DEBIAN_FRONTEND=noninteractive "$@"
    elif command -v sudo >/dev/null && [[ -t 0 ]]; then
        sudo env DEBIAN_FRONTEND=noninteractive "$@"
    else
        return 1
    fi
}

updated=0
install_group() {
    local group=$1 missing options=()
    missing=$(missing_of "$group")
    [[ -n $missing ]] || return 0
    # The emulator alone, without the desktop packages it recommends.
    [[ $group == qemu ]] && options+=(--no-install-recommends)
    echo "need: installing $missing"
    if [[ $updated -eq 0 ]]; then
        as_root apt-get update -q >/dev/null || return 1
        updated=1
    fi
    # shellcheck disable=SC2086
    as_root apt-get install -y -q "${options[@]}" $missing >/dev/null
}

# The optional parts of the tests: the name, the group whose packages enable it, the names of
# its tests in CTest, and a word that its CMake files under tests/ hold (a part whose tests
# are not in this tree is not reported).
parts=(
    "YMODEM interop with lrzsz|lrzsz|RbInterop[.]|rb_interop"
    "the Windows build under Wine|windows|wine[.]|wine_run_test"
    "real-driver tests in a QEMU guest|qemu|qemu|qemu"
)

# A part did not run when CTest has none of its tests (CMake left them out) or skipped them.
report_not_run() {
    local build=$1 part name group tests marker listed missing not_run=()
    listed=$(ctest --test-dir "$build" -N)
    for part in "${parts[@]}"; do
        IFS='|' read -r name group tests marker <<<"$part"
        grep -rqi --include=CMakeLists.txt --include="*.cmake" -e "$marker" tests || continue
        if grep -Eqi "Test +#[0-9]+: ($tests)" <<<"$listed" &&
            ! grep -Eqi "^[[:space:]]*[0-9]+ - ($tests).*\((Skipped|Not Run|Disabled)\)" \
                "$build/ctest.log" 2>/dev/null; then
            continue
        fi
        missing=$(missing_of "$group")
        if [[ -n $missing ]]; then
            not_run+=("$name (apt-get install $missing)")
        else
            not_run+=("$name (left out of this build)")
        fi
    done
    if [[ ${#not_run[@]} -gt 0 ]]; then
        local joined
        joined=$(printf '; %s' "${not_run[@]}")
        echo "Not run: ${joined:2}"
    fi
}

case ${1:-} in
--missing)
    missing_of "${2:?a group}"
    exit 0
    ;;
--not-run)
    cd "$(dirname "$0")/.."
    report_not_run "${2:?a build folder}"
    exit 0
    ;;
esac
task=${1:?"usage: need.sh demo|test|ci"}
groups=$(groups_of "$task")

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    missing=$(missing_without_dpkg)
    if [[ -n $missing ]]; then
        required=$(packages_of build)
        [[ $task != demo ]] && required+=" $(packages_of tests)"
        echo "need: no apt-get on this machine; install these (Debian names): $required" >&2
        exit 2
    fi
    exit 0
fi

for group in $groups; do
    case $group in
    build | tests)
        if ! install_group "$group"; then
            echo "need: could not install $(missing_of "$group"); as root: apt-get install -y" \
                "$(missing_of "$group")" >&2
            exit 2
        fi
        ;;
    *)
        install_group "$group" ||
            echo "need: could not install $(missing_of "$group"); its part is left out" >&2
        ;;
    esac
done
