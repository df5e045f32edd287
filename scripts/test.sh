#!/usr/bin/env bash
# Installs what the tests need where it is missing (scripts/need.sh), builds everything and runs
# all tests: bash scripts/test.sh
# BUILD_DIR (default build) and CMAKE_ARGS (e.g. -DVANTREL_SANITIZE=ON) choose another build.
# The last line names each optional part that did not run and the package that enables it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/need.sh test
# shellcheck disable=SC2086
cmake -S . -B "$build" -DVANTREL_WERROR=ON -DVANTREL_TESTS=ON ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
status=0
# Most cases wait on a serial line's pace, not on a core: four at a time on two cores (QEMU, Wine
# and the gang runs count as two each).
ctest --test-dir "$build" --output-on-failure -j4 --timeout 600 | tee "$build/ctest.log" || status=$?

bash scripts/need.sh --not-run "$build"
exit "$status"
