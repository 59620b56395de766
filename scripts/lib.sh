# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Packages every build needs: the translations are made with Qt Linguist's tools, and the
# console loads Qt's own Chinese texts from qt6-translations-l10n when it runs.
BUILD_PACKAGES=(cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev qt6-l10n-tools qt6-tools-dev
                qt6-translations-l10n fonts-wqy-microhei libsystemd-dev libmosquitto-dev)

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

# The processors this machine may use: nproc honours the CPU affinity, the cgroup's CPU quota
# (v2 cpu.max or v1 cpu.cfs_quota_us) may allow fewer. RELAY_JOBS overrides both.
available_cpus() {
    if [ -n "${RELAY_JOBS:-}" ]; then
        echo "$RELAY_JOBS"
        return
    fi
    local cpus quota period
    cpus=$(nproc)
    if [ -r /sys/fs/cgroup/cpu.max ]; then
        read -r quota period </sys/fs/cgroup/cpu.max
    elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
        quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
        period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
    fi
    case "${quota:-max}" in
        max | -1 | '' | *[!0-9]*) ;;
        *)
            local allowed=$(((quota + period - 1) / period))
            [ "$allowed" -lt "$cpus" ] && cpus=$allowed
            ;;
    esac
    echo "$cpus"
}

# configure_and_build PRESET [cmake options...]: configures with the preset of CMakePresets.json
# (and any further options) and builds that preset's targets.
configure_and_build() {
    local preset=$1
    shift
    (cd "$(repo_root)" && cmake --preset "$preset" "$@" >/dev/null &&
        cmake --build --preset "$preset" --parallel "$(available_cpus)")
}
