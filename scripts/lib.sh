# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Packages every build needs: the translations are made with Qt Linguist's tools, and the
# console loads Qt's own Chinese texts from qt6-translations-l10n when it runs.
BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev qt6-l10n-tools qt6-tools-dev
                qt6-translations-l10n fonts-wqy-microhei)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "need root or sudo to run: $*" >&2
        return 1
    fi
}

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Installs the named Debian packages that are missing, with one apt-get update first.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        package_installed "$p" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    cmake -S "$(repo_root)" -B "$dir" "$@" >/dev/null
    # nproc may count the host's processors rather than the ones this machine is given.
    local jobs
    jobs=$(nproc)
    [ "$jobs" -gt 4 ] && jobs=4
    cmake --build "$dir" --parallel "$jobs"
}
