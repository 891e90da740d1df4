#!/usr/bin/env bash
# The board judged by a real Linux USB host: a small Linux guest under QEMU
# runs wirrow-sim --usbip on its own loopback, attaches the board with
# usbip, and uses it through its USB core, vhci-hcd and cdc-acm: the
# console both ways, a paste, dfu-util's listing and detach, the board
# coming back, a tty opened again. What the guest's console shows (its
# kernel log and the checks' results) is the evidence, printed on failure.
#
#   linux_guest_test.sh WIRROW_SIM FIRMWARE.so CACHE_DIR [BOARD_IMAGE.elf SOURCE_DIR]
#
# With the board image, the DFU round trip too: the board image on the
# emulated core in the guest, dfu-util downloading a second build of the
# image (another date, built here into CACHE_DIR), uploading it, and a
# download cut off in the middle.
#
# The kernel comes from the installed linux-image-amd64 package, or else
# is fetched with apt-get download into CACHE_DIR; the initramfs is rebuilt
# there only when one of its inputs changed. Exit 77 (skipped) only when
# QEMU cannot start at all.
set -euo pipefail

sim=$(readlink -f "$1")
firmware=$(readlink -f "$2")
cache=$3
image=${4:+$(readlink -f "$4")}
source_dir=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"

skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAILED: $*"; exit 1; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
for tool in busybox usbip dfu-util cpio flashrom; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done

# --- the kernel and its modules ---------------------------------------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[[ -n "$kernel_package" ]] || die "apt-cache does not know linux-image-amd64"
kernel_version=${kernel_package#linux-image-}
if [[ -f /boot/vmlinuz-$kernel_version && -d /lib/modules/$kernel_version/kernel ]]; then
  kernel_root=/
else
  kernel_root=$cache/$kernel_package
  if [[ ! -f $kernel_root/boot/vmlinuz-$kernel_version ]]; then
    echo "fetching $kernel_package into $cache"
    (cd "$cache" && rm -f "${kernel_package}"_*.deb && apt-get download "$kernel_package" >/dev/null) ||
      die "cannot fetch $kernel_package (install linux-image-amd64)"
    rm -rf "$kernel_root.tmp" && dpkg-deb -x "$cache/${kernel_package}"_*.deb "$kernel_root.tmp"
    rm -rf "$kernel_root" && mv "$kernel_root.tmp" "$kernel_root" && rm -f "$cache/${kernel_package}"_*.deb
  fi
fi
vmlinuz=$kernel_root/boot/vmlinuz-$kernel_version
modules=$kernel_root/lib/modules/$kernel_version/kernel/drivers/usb
[[ -r $vmlinuz ]] || die "no readable kernel at $vmlinuz"

# --- what the guest is expected to receive -----------------------------------
# The answers the same firmware gives when typed at in script mode: the
# line editor's output depends on the characters only, not their pace.
expected=$cache/expected.tmp
rm -rf "$expected" && mkdir -p "$expected"
answer() {  # answer NAME INPUT: what the firmware prints for INPUT after its start
  "$sim" --firmware "$firmware" </dev/null >"$expected/start" 2>/dev/null
  printf '%s' "$2" | "$sim" --firmware "$firmware" >"$expected/whole" 2>/dev/null
  tail -c +$(($(stat -c %s "$expected/start") + 1)) "$expected/whole" >"$expected/$1"
  cmp -s -n "$(stat -c %s "$expected/start")" "$expected/start" "$expected/whole" ||
    die "the firmware's start differs between runs"
}
letters=abcdefghijklmnopqrstuvwxyz
paste_line=
for i in $(seq 0 999); do paste_line+=${letters:i%26:1}; done
answer help $'help\r'
answer help20 "$(for i in $(seq 20); do printf 'help\r'; done)"
answer paste "$paste_line"$'\r'
printf '%s\r' "$paste_line" >"$expected/paste.in"
rm -f "$expected/start" "$expected/whole"

# --- the DFU round trip's second image ---------------------------------------------
# The same sources built again with another date (1970-01-02), so that the
# board shows which image it runs.
second=
if [[ -n $image ]]; then
  [[ -f $image && -f ${image%.elf}.dfu ]] || die "no board image at $image (make arm)"
  [[ -d $source_dir ]] || die "no source directory given for the second image"
  second=$cache/second-image
  if [[ ! -f $second/build.ninja ]]; then
    SOURCE_DATE_EPOCH=86400 cmake -S "$source_dir" -B "$second" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/arm-none-eabi.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null ||
      die "cannot configure the second image's build"
  fi
  SOURCE_DATE_EPOCH=86400 cmake --build "$second" -j 2 >"$cache/second-image.log" 2>&1 ||
    { cat "$cache/second-image.log"; die "the second image did not build"; }
  second=$second/firmware
  cmp -s "$second/wirrow.bin" "${image%.elf}.bin" && die "the second image is the same as the first"
fi

# --- the initramfs ---------------------------------------------------------------
inputs=$( (sha256sum "$sim" "$firmware" ${image:+"$image" "${image%.elf}.dfu" "$second/wirrow.dfu" "$second/wirrow.bin"} \
  "$here/guest_init.sh" "$here/guest_flashrom.sh" "$here/linux_guest_test.sh" "$vmlinuz" \
  "$(command -v busybox)" "$(command -v usbip)" "$(command -v dfu-util)" "$(command -v flashrom)"; cat "$expected"/*) | sha256sum | cut -c1-16)
initrd=$cache/initrd-$inputs.gz
if [[ ! -f $initrd ]]; then
  root=$cache/root.tmp
  rm -rf "$root" && mkdir -p "$root"/{bin,lib,lib64,modules,wirrow,expected,proc,sys,dev,tmp}
  cp "$(command -v busybox)" "$root/bin/busybox"
  for m in common/usb-common core/usbcore usbip/usbip-core usbip/vhci-hcd class/cdc-acm; do
    cp "$modules/$m.ko" "$root/modules/" || die "module $m.ko missing in $modules"
  done
  for program in "$sim" "$(command -v usbip)" "$(command -v dfu-util)" "$(command -v flashrom)"; do
    cp -L "$program" "$root/bin/"
  done
  cp -L "$firmware" "$root/wirrow/"
  if [[ -n $image ]]; then
    cp -L "$image" "$root/wirrow/wirrow.elf"
    cp -L "${image%.elf}.dfu" "$root/wirrow/first.dfu"
    cp -L "$second/wirrow.dfu" "$root/wirrow/second.dfu"
    cp -L "$second/wirrow.bin" "$root/wirrow/second.bin"
  fi
  for program in "$sim" "$firmware" "$(command -v usbip)" "$(command -v dfu-util)" "$(command -v flashrom)"; do
    ldd "$program" | awk '/=> \// {print $3} /^\s*\/lib/ {print $1}' | while read -r lib; do
      cp -L "$lib" "$root/lib/"
    done
  done
  cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
  cp "$expected"/* "$root/expected/"
  cp "$here/guest_init.sh" "$root/init" && chmod +x "$root/init"
  cp "$here/guest_flashrom.sh" "$root/guest_flashrom.sh"
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$initrd.tmp") && mv "$initrd.tmp" "$initrd"
  rm -rf "$root"
  find "$cache" -maxdepth 1 -name 'initrd-*.gz' ! -name "initrd-$inputs.gz" -delete
fi
rm -rf "$expected"

# --- the guest -------------------------------------------------------------------
log=$cache/guest-console.log
start=$(date +%s)
status=0
# TCG: KVM hangs on these machines. No network device: the guest's own
# loopback carries USB/IP.
timeout 900 qemu-system-x86_64 -accel tcg -smp 2 -m 1024 -nographic -nic none -no-reboot \
  -kernel "$vmlinuz" -initrd "$initrd" -append "console=ttyS0 quiet loglevel=4 panic=-1" \
  </dev/null >"$log" 2>&1 || status=$?
elapsed=$(($(date +%s) - start))
if ! grep -q 'Linux version\|guest:' "$log"; then
  if [[ $status -ne 0 ]] && ! grep -q . "$log" || grep -qi 'could not\|failed to initialize' "$log"; then
    cat "$log"
    skip "QEMU could not start (exit $status)"
  fi
fi
if grep -q '^guest: RESULT PASS' "$log" && ! grep -q '^guest: FAIL' "$log"; then
  grep '^guest:' "$log"
  echo "guest test passed in ${elapsed} s"
  exit 0
fi
echo "----- the guest's console -----"
cat "$log"
echo "----- end of the guest's console (qemu exit $status, ${elapsed} s) -----"
die "the Linux guest's checks did not pass"
