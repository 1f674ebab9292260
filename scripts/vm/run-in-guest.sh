#!/usr/bin/env bash
# Runs one built test program inside a qemu guest that boots Debian's own kernel (the one
# linux-image-amd64 depends on), with every BPF LSM hook available.
#
#   run-in-guest.sh BUILD_DIR PROGRAM [ARGS...]
#
# The guest sees the host's root read-only over 9p and runs PROGRAM in a chroot of it, with fresh
# proc, sys, dev, bpf and cgroup2 mounts and tmpfs on /tmp, /run and /root. No network device.
# The program's output and exit status come back through a second 9p share. Exit codes: the
# program's own, 77 when qemu or the kernel cannot be had (a failure when HV_REQUIRE_VM=1 or CI is
# set), 1 when the guest did not report a status.
set -euo pipefail

build=$(realpath "$1"); shift
program=$(realpath "$1"); shift

skip() {
  echo "SKIP guest test: $*"
  if [ "${HV_REQUIRE_VM:-0}" = 1 ] || [ -n "${CI:-}" ]; then
    echo "the guest test is required here (HV_REQUIRE_VM=1 or CI set): failing"
    exit 1
  fi
  exit 77
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/install-deps.sh vm)"
[ -x /bin/busybox ] || [ -x /usr/bin/busybox ] || skip "busybox is not installed (scripts/install-deps.sh vm)"
command -v cpio >/dev/null || skip "cpio is not installed (scripts/install-deps.sh vm)"
busybox=$(command -v busybox)

vmdir=$build/vm
mkdir -p "$vmdir"
# The guest puts tmpfs on /tmp, /run and /root: a checkout below one of them (a CI clone in /tmp,
# say) is shared on its own and mounted back at its path.
tree=$(dirname "$build")
case "$tree/" in
  /tmp/*|/run/*|/root/*) tree_share=1 ;;
  *) tree_share=0 ;;
esac

# ---- the kernel, cached by version ----
exec 9>"$vmdir/.lock"
flock 9
image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}') || true
if [ -z "$image" ]; then
  # No package lists yet: use a kernel fetched earlier, else fetch the lists once.
  image=$(ls -1 "$vmdir" 2>/dev/null | grep '^linux-image-[0-9]' | sort -V | tail -1 || true)
  if [ -z "$image" ] && [ "$(id -u)" = 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}') || true
  fi
fi
[ -n "$image" ] || skip "cannot tell which kernel linux-image-amd64 depends on"
kdir=$vmdir/$image
if [ ! -f "$kdir/ready" ]; then
  rm -rf "$vmdir"/linux-image-* "$vmdir/download"  # one kernel is kept: the current one
  mkdir -p "$vmdir/download"
  chmod 777 "$vmdir/download"  # apt's download sandbox user writes here
  if ! (cd "$vmdir/download" && apt-get download -qq "$image" >/dev/null 2>&1); then
    rm -rf "$vmdir/download"
    skip "apt-get download $image failed"
  fi
  mkdir -p "$kdir"
  dpkg-deb --fsys-tarfile "$vmdir"/download/"$image"_*.deb |
    tar -x -C "$kdir" --wildcards './boot/*' '*/drivers/virtio/*' '*/net/9p/*' '*/fs/9p/*' '*/fs/netfs/*' '*/fs/fscache/*'
  rm -rf "$vmdir/download"
  # The ELF vmlinux inside the bzImage boots by PVH, twice as fast as the bzImage, and carries
  # the kernel's BTF (for vmlinux.h of that kernel).
  python3 - "$kdir"/boot/vmlinuz-* "$kdir/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
start = data.find(b'\xfd7zXZ\x00')
if start < 0:
    sys.exit('no xz stream in ' + sys.argv[1])
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[start:])
if out[:4] != b'\x7fELF':
    sys.exit('the xz stream is not an ELF image')
open(sys.argv[2], 'wb').write(out)
PY
  touch "$kdir/ready"
fi
flock -u 9
kver=${image#linux-image-}
moddir=$kdir/lib/modules/$kver/kernel

# ---- the initramfs ----
work=$(mktemp -d "$vmdir/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/initramfs
mkdir -p "$root"/{bin,proc,sys,dev,host,result,modules}
cp "$busybox" "$root/bin/busybox"
mods="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci netfs fscache 9pnet 9pnet_virtio 9p"
for m in $mods; do
  f=$(find "$moddir" -name "$m.ko" | head -1)
  [ -n "$f" ] || skip "module $m.ko is missing from $image"
  cp "$f" "$root/modules/"
done
mkdir -p "$work/result"
{
  printf '%q ' "$program" "$@"
} > "$work/result/command"
env_lines="HV_IN_GUEST=1 GTEST_COLOR=no"
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
for m in $mods; do insmod /modules/\$m.ko || echo "insmod \$m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 result /result
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /host; then
  echo "cannot mount the host root" > /result/output; echo 1 > /result/status; poweroff -f
fi
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mount -t securityfs securityfs /host/sys/kernel/security
mount -t bpf bpf /host/sys/fs/bpf
mount -t cgroup2 cgroup2 /host/sys/fs/cgroup
for d in tmp run root; do mount -t tmpfs tmpfs /host/\$d; done
chmod 1777 /host/tmp
if [ $tree_share = 1 ]; then
  mkdir -p /host$tree
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose tree /host$tree
fi
command=\$(cat /result/command)
chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root $env_lines /bin/sh -c "exec \$command" > /result/output 2>&1
echo \$? > /result/status
sync
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 > "$work/initramfs.gz")

# ---- boot ----
tree_args=
[ $tree_share = 1 ] && tree_args="-virtfs local,path=$tree,mount_tag=tree,security_model=none,multidevs=remap"
set +e
timeout 600 qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 1024 -nographic -nic none -no-reboot \
  -kernel "$kdir/vmlinux" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=3 lsm=lockdown,capability,yama,bpf panic=-1" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$work/result",mount_tag=result,security_model=none \
  $tree_args \
  > "$work/console" 2>&1 < /dev/null
qemu_rc=$?
set -e
[ -f "$work/result/output" ] && cat "$work/result/output"
if [ ! -f "$work/result/status" ]; then
  echo "the guest reported no status (qemu exit $qemu_rc); console:"
  tail -50 "$work/console"
  exit 1
fi
exit "$(cat "$work/result/status")"
