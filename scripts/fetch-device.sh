#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches what the emulated device of architecture ARCH (armhf, the default, or arm64) boots, from
# Debian 12's archive, into .deps/device/ (armhf) or .deps/device-arm64/, once: the kernel
# (vmlinuz), the kernel modules that a virtio disk with ext4 needs, and a static busybox. Nothing is
# installed on this machine: the packages are downloaded with a private apt state and unpacked with
# dpkg -x. Prints the path of the folder.
#
#   ./scripts/fetch-device.sh [armhf | arm64]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

arch=${1:-armhf}
case "$arch" in
    armhf) device_dir="$project_root/.deps/device" kernel_flavour=armmp ;;
    arm64) device_dir="$project_root/.deps/device-arm64" kernel_flavour=arm64 ;;
    *) die "usage: $0 [armhf | arm64]" ;;
esac
# The modules, in the order in which they must be loaded (the package has no modules.dep).
device_modules=(crc32c_generic jbd2 mbcache crc16 ext4 virtio_mmio virtio_blk)

complete() {
    [ -f "$device_dir/vmlinuz" ] && [ -x "$device_dir/busybox" ] || return 1
    [ -f "$device_dir/modules/order" ] || return 1
    local module
    for module in "${device_modules[@]}"; do
        [ -f "$device_dir/modules/$module.ko" ] || return 1
    done
}

if complete; then
    echo "$device_dir"
    exit 0
fi

ensure_packages ca-certificates

# The archive's address and release come from the system's own Debian sources.
uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null \
    | grep -v -- '-security' | head -n 1 || true)
[ -n "$uri" ] || die "could not read the Debian archive URI from /etc/apt/sources.list.d/debian.sources"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || die "could not read the Debian release name from /etc/os-release"

apt_dir="$project_root/.deps/apt-$arch"
download="$project_root/.deps/download-$arch"
rm -rf "$download"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$download"
echo "deb [arch=$arch] $uri $release main" >"$apt_dir/sources.list"
apt_opts=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Architecture=$arch"
    -o "APT::Architectures=$arch"
)
apt-get "${apt_opts[@]}" update -qq >/dev/null 2>"$apt_dir/update.log" \
    || die "could not update the $arch package index (see $apt_dir/update.log)"

# The meta-package names the current kernel image package.
kernel=$(apt-cache "${apt_opts[@]}" depends "linux-image-$kernel_flavour" 2>/dev/null \
    | sed -n "s/^[[:space:]]*Depends:[[:space:]]*\(linux-image-[0-9][^[:space:]]*-$kernel_flavour\)\$/\1/p" | head -n 1 || true)
[ -n "$kernel" ] || die "could not find the $kernel_flavour kernel package in the $arch index"

(cd "$download" && apt-get "${apt_opts[@]}" download -qq "$kernel" busybox-static >/dev/null 2>"$apt_dir/download.log") \
    || die "could not download $kernel and busybox-static (see $apt_dir/download.log)"

unpacked="$download/root"
for deb in "$download"/*.deb; do
    dpkg -x "$deb" "$unpacked" || die "could not unpack $deb"
done

staging="$device_dir.new"
rm -rf "$staging"
mkdir -p "$staging/modules"
vmlinuz=$(find "$unpacked/boot" -name 'vmlinuz-*' -print -quit)
[ -n "$vmlinuz" ] || die "$kernel holds no vmlinuz"
cp "$vmlinuz" "$staging/vmlinuz"
cp "$unpacked/bin/busybox" "$staging/busybox" || die "busybox-static holds no bin/busybox"
for module in "${device_modules[@]}"; do
    found=$(find "$unpacked/lib/modules" "$unpacked/usr/lib/modules" -name "$module.ko*" -print -quit 2>/dev/null || true)
    [ -n "$found" ] || die "$kernel holds no module $module"
    case "$found" in
        *.ko.xz) xz -dc "$found" >"$staging/modules/$module.ko" ;;
        *.ko) cp "$found" "$staging/modules/$module.ko" ;;
        *) die "unexpected module file $found" ;;
    esac
done
printf '%s\n' "${device_modules[@]}" >"$staging/modules/order"
echo "$kernel" >"$staging/kernel-package"
rm -rf "$device_dir"
mv "$staging" "$device_dir"
rm -rf "$download"
complete || die "the device folder $device_dir is incomplete"
echo "$device_dir"
