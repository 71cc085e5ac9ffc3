# shellcheck shell=bash
# The package lists are read by the scripts that source this file.
# shellcheck disable=SC2034
# Shared set-up of the scripts: installs the Debian packages the bench needs,
# then configures and builds it.
#   SSCARD_PRESET       configure preset of CMakePresets.json (default: default)
#   SSCARD_BUILD_DIR    build directory (default: build, or build-<preset>)
#   SSCARD_CMAKE_ARGS   further arguments for cmake's configure step
#   SSCARD_JOBS         parallel build and test jobs (default: one per processor)

set -euo pipefail

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${SSCARD_PRESET:-default}
if [ "$preset" = default ]; then
    build_dir=${SSCARD_BUILD_DIR:-$project_dir/build}
else
    build_dir=${SSCARD_BUILD_DIR:-$project_dir/build-$preset}
fi
case $build_dir in /*) ;; *) build_dir=$project_dir/$build_dir ;; esac
jobs=${SSCARD_JOBS:-$(nproc)}

# binutils: objdump reads a vendor's driver file, readelf checks search paths.
# nettle-dev: sscard-check's SHA-256 of the library it checks, without libcrypto.
build_packages=(cmake g++ make pkg-config binutils qtbase5-dev qtbase5-dev-tools libssl-dev
                nlohmann-json3-dev libqt5x11extras5-dev libx11-dev libxfixes-dev nettle-dev)
# The window on a virtual X server, without a desktop session: xvfb-run.
headless_packages=(xvfb xauth)
# The tests that need a real X server start their own, and click with xdotool;
# the packaging tests validate the desktop entry and the AppStream metadata.
test_packages=("${headless_packages[@]}" xdotool desktop-file-utils appstream)
# Only scripts/package needs these: manual pages, the package's dependencies
# and checks, the metadata validators, and man to read the installed pages.
package_packages=(help2man dpkg-dev file lintian desktop-file-utils appstream man-db)
# Only .ci/run: the checkout's file list, the layout and the scripts' checks.
ci_packages=(git clang-format shellcheck)
# Only scripts/fuzz: clang with its libFuzzer and sanitizer runtimes, and the
# symbolizer for readable stacks.
fuzz_packages=(clang libclang-rt-14-dev llvm-14)

can_be_root() {
    [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "need root (or sudo, which is not installed) to run: $*" >&2
        return 1
    fi
}

is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
    local missing=()
    local package
    for package in "$@"; do
        is_installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! can_be_root; then
        cat >&2 <<EOF
$(basename "$0") needs these Debian packages, which are not installed:
    ${missing[*]}
It installs them itself when run as root or with sudo, and this user has
neither. Have them installed by root, e.g. with
    su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'
then run $(basename "$0") again.
EOF
        return 1
    fi
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# Chinese captions render as boxes without a CJK font.
install_cjk_font() {
    install_packages fontconfig
    if [ -z "$(fc-list :lang=zh 2>/dev/null)" ]; then
        install_packages fonts-wqy-microhei
    fi
}

# The driver is set on every configure: a build once pointed at a vendor's
# library goes back to the simulator unless SSCARD_CMAKE_ARGS names it again.
configure() {
    local driver=(-DSSCARD_DRIVER_LIBRARY=)
    if [ "$preset" = vendor ]; then
        driver=() # the preset names it, from SSCARD_DRIVER_LIBRARY
    fi
    # shellcheck disable=SC2086 # SSCARD_CMAKE_ARGS is a list of arguments
    cmake -S "$project_dir" -B "$build_dir" --preset "$preset" "${driver[@]}" ${SSCARD_CMAKE_ARGS:-}
}

configure_and_build() {
    configure
    cmake --build "$build_dir" --parallel "$jobs"
}

# The driver the configured bench links, in words.
bench_driver() {
    local vendor
    vendor=$(sed -n 's/^SSCARD_DRIVER_LIBRARY:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
    echo "${vendor:-the simulator, $build_dir/lib/libSSCardDriver.so}"
}
