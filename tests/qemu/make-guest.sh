#!/usr/bin/env bash
# Builds the QEMU guest that runs vantrel over the kernel's own serial drivers:
#   bash make-guest.sh GUEST_DIR VANTREL_STATIC INIT [ORLIK_GANG_STATIC]
# GUEST_DIR/vmlinuz and GUEST_DIR/modules/: Debian's current amd64 kernel, fetched with
# apt-get download and unpacked with dpkg-deb (never installed), once per build folder.
# GUEST_DIR/guest.cpio.gz: busybox, the static vantrel (and orlik-gang, where given), the USB
# serial modules and INIT as /init; made again only when one of them or this script is newer
# than it.
set -euo pipefail
dir=$1
vantrel=$2
init=$3
gang=${4:-}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# A static busybox: the guest has no C library. ldd fails on a static program.
busybox=$(command -v busybox || echo /bin/busybox)
if [[ ! -x $busybox ]] || ldd "$busybox" >/dev/null 2>&1; then
    echo "make-guest: no static busybox (Debian package busybox-static)" >&2
    exit 1
fi

# The modules the guest loads, in the order of their dependencies. The 8250 UART driver is
# built into Debian's kernel.
modules=(
    kernel/drivers/usb/common/usb-common.ko
    kernel/drivers/usb/core/usbcore.ko
    kernel/drivers/usb/host/xhci-hcd.ko
    kernel/drivers/usb/host/xhci-pci.ko
    kernel/drivers/usb/serial/usbserial.ko
    kernel/drivers/usb/serial/ftdi_sio.ko
)

if [[ ! -f $dir/vmlinuz || ! -f $dir/modules/ftdi_sio.ko ]]; then
    # The kernel package the metapackage points at, as apt sees it today.
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    if [[ -z $package ]]; then
        echo "make-guest: apt knows no linux-image-amd64 (run apt-get update)" >&2
        exit 1
    fi
    download=$dir/download
    rm -rf "$download" "$dir/modules"
    mkdir -p "$download" "$dir/modules"
    (cd "$download" && apt-get download "$package" >/dev/null 2>&1) || {
        echo "make-guest: apt-get download $package failed" >&2
        exit 1
    }
    dpkg-deb -x "$download"/"$package"_*.deb "$download/root"
    release=${package#linux-image-}
    tree=$download/root/lib/modules/$release
    for module in "${modules[@]}"; do
        cp "$tree/$module" "$dir/modules/"
    done
    cp "$download/root/boot/vmlinuz-$release" "$dir/vmlinuz.new"
    echo "$package" >"$dir/kernel-package"
    rm -rf "$download"
    mv "$dir/vmlinuz.new" "$dir/vmlinuz"
fi

image=$dir/guest.cpio.gz
script=${BASH_SOURCE[0]}
if [[ -f $image && $image -nt $vantrel && $image -nt $init && $image -nt $script &&
    (-z $gang || $image -nt $gang) ]]; then
    exit 0
fi
root=$dir/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,case}
cp "$busybox" "$root/bin/busybox"
cp "$vantrel" "$root/bin/vantrel"
cp "$init" "$root/init"
chmod 755 "$root/init" "$root/bin/vantrel"
if [[ -n $gang ]]; then
    # The gang finds its vantrel beside itself.
    cp "$gang" "$root/bin/orlik-gang"
    chmod 755 "$root/bin/orlik-gang"
fi
for module in "${modules[@]}"; do
    cp "$dir/modules/$(basename "$module")" "$root/lib/modules/"
done
printf '%s\n' "${modules[@]##*/}" >"$root/lib/modules/order"
(cd "$root" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$image.new"
mv "$image.new" "$image"
rm -rf "$root"
