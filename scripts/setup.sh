# Shared set-up of scripts/run and scripts/test: installs the Debian packages
# the bench needs, then configures and builds it.
#   SSCARD_BUILD_DIR    build directory (default: build)
#   SSCARD_CMAKE_ARGS   further arguments for cmake's configure step

set -euo pipefail

project_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${SSCARD_BUILD_DIR:-$project_dir/build}
case $build_dir in /*) ;; *) build_dir=$project_dir/$build_dir ;; esac

build_packages=(cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools libssl-dev
                nlohmann-json3-dev)
# Only scripts/fuzz: clang with its libFuzzer and sanitizer runtimes, and the
# symbolizer for readable stacks.
fuzz_packages=(clang libclang-rt-14-dev llvm-14)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "need root to run: $*" >&2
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

configure_and_build() {
    # shellcheck disable=SC2086 # SSCARD_CMAKE_ARGS is a list of arguments
    cmake -S "$project_dir" -B "$build_dir" ${SSCARD_CMAKE_ARGS:-}
    cmake --build "$build_dir" --parallel "$(nproc)"
}
