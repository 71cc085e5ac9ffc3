#!/usr/bin/env bash
# scripts/run and scripts/test configure the driver on every run: a build once
# configured for a vendor's file goes back to the simulator on a plain run,
# and the line they print names the driver of the build.
#   scripts_driver.sh <scripts folder> <vendor's driver file> <work folder>
scripts=$1 vendor=$2 work=$3
export SSCARD_BUILD_DIR=$work/build
unset SSCARD_CMAKE_ARGS
source "$scripts/setup.sh"

# Configure steps only: what is built does not change which driver it links.
cmake() {
    if [ "$1" = --build ]; then return 0; fi
    command cmake "$@" >/dev/null
}
cached_driver() {
    sed -n 's/^SSCARD_DRIVER_LIBRARY:[A-Z]*=//p' "$build_dir/CMakeCache.txt"
}
fail() {
    echo "$*" >&2
    exit 1
}

rm -rf "$work"
SSCARD_CMAKE_ARGS="-DSSCARD_DRIVER_LIBRARY=$vendor" configure_and_build
[ "$(cached_driver)" = "$vendor" ] || fail "vendor's build caches: $(cached_driver)"
[ "$(bench_driver)" = "$vendor" ] || fail "vendor's build says: $(bench_driver)"

configure_and_build
[ -z "$(cached_driver)" ] || fail "a plain run kept the vendor's file: $(cached_driver)"
[ "$(bench_driver)" = "the simulator, $build_dir/lib/libSSCardDriver.so" ] ||
    fail "a plain run says: $(bench_driver)"
