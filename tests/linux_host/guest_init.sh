#!/bin/busybox sh
# The Linux guest's init: the USB host side (usbcore, vhci-hcd, cdc-acm),
# wirrow-sim serving the board over USB/IP on the guest's loopback, and the
# checks, each reported as a "guest:" line. The kernel log follows at the end.
/bin/busybox --install -s /bin
export PATH=/bin LD_LIBRARY_PATH=/lib
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /var/run  # usbip attach keeps its record of the port there
tty=/dev/ttyACM0
failed=

say() { echo "guest: $*"; }
fail() { say "FAIL $*"; failed=1; }
finish() {
  say "wirrow-sim said:"
  sed 's/^/guest:   /' /tmp/sim.err
  say "kernel log:"
  dmesg | sed 's/^/kernel: /'
  if [ -z "$failed" ]; then say "RESULT PASS"; else say "RESULT FAIL"; fi
  sync
  poweroff -f
}
# waits for a condition, in tenths of a second
wait_for() {
  limit=$(($1 * 10)); shift
  n=0
  while ! "$@" 2>/dev/null; do
    n=$((n + 1))
    [ $n -ge $limit ] && return 1
    sleep 0.1
  done
  return 0
}
listed() { usbip list -r 127.0.0.1 | grep -q ' 1-1:'; }
attach() {
  wait_for 30 listed || { fail "the board is not listed by usbip list -r 127.0.0.1"; return 1; }
  usbip attach -r 127.0.0.1 -b 1-1 2>/tmp/usbip || { fail "usbip attach: $(cat /tmp/usbip)"; return 1; }
  wait_for 30 test -c $tty || { fail "$tty did not appear"; return 1; }
  say "ok: attached, $tty there"
}
open_tty() {
  : >/tmp/rx
  # A new tty echoes: what the board sends before stty has made it raw
  # goes back to the board as typing. The setting stays with the tty from
  # one opening to the next; two Ctrl-C then abandon whatever was typed.
  stty -F $tty raw -echo
  exec 3<>$tty
  cat <&3 >>/tmp/rx &
  reader=$!
  sleep 1
  # Each Ctrl-C is answered with a fresh prompt; an answer that came after
  # the next check took its offset would count as part of that answer, so
  # wait for both and for the line to fall silent.
  printf '\003\003' >&3
  wait_for 30 prompted_twice || fail "no prompts after two Ctrl-C: $(size) bytes"
  wait_for 30 silent || fail "the board kept sending after two Ctrl-C"
}
prompted_twice() { [ "$(grep -c 'HiZ: ' /tmp/rx)" -ge 2 ]; }
silent() { before=$(size); sleep 0.5; [ "$(size)" -eq "$before" ]; }
close_tty() {
  kill $reader 2>/dev/null
  wait $reader 2>/dev/null
  exec 3>&-
}
size() { wc -c </tmp/rx; }
grown_to() { [ "$(size)" -ge "$1" ]; }
# expect_answer OFFSET FILE SECONDS WHAT: the bytes after OFFSET are FILE's
expect_answer() {
  want=$(($1 + $(wc -c <"$2")))
  wait_for "$3" grown_to $want
  sleep 0.5
  tail -c +$(($1 + 1)) /tmp/rx >/tmp/got
  if cmp -s /tmp/got "$2"; then
    say "ok: $4 ($(wc -c <"$2") bytes)"
  else
    fail "$4: $(wc -c </tmp/got) bytes arrived of $(wc -c <"$2"); the first and the last ones:"
    head -c 160 /tmp/got | hexdump -C | sed 's/^/guest:   /'
    tail -c 160 /tmp/got | hexdump -C | sed 's/^/guest:   /'
  fi
}
contains() { grep -q "$1" /tmp/rx; }
disconnects() { dmesg | grep -c 'USB disconnect'; }
more_disconnects() { [ "$(disconnects)" -gt "$1" ]; }
dfu_listed() { dfu-util -l 2>/dev/null | grep -q 'Found DFU: \[1209:5752\]'; }
came_back() { more_disconnects $before; }
# The board in DFU mode on the bus again: attached, dfu-util finds it.
attach_dfu() {
  wait_for 30 listed || { fail "the bootloader is not listed by usbip list -r 127.0.0.1"; return 1; }
  usbip attach -r 127.0.0.1 -b 1-1 2>/tmp/usbip || { fail "usbip attach: $(cat /tmp/usbip)"; return 1; }
  wait_for 30 dfu_listed || { fail "dfu-util -l does not find the DFU-mode device"; return 1; }
}
# dfu-util -e, the board leaving the bus, and back in DFU mode.
detach_to_dfu() {
  before=$(disconnects)
  dfu-util -e -d 1209:5752 >/tmp/dfu 2>&1 || true
  wait_for 30 more_disconnects $before || { fail "no disconnect after dfu-util -e"; return 1; }
  wait_for 30 test ! -c $tty || { fail "$tty stayed after the detach"; return 1; }
  attach_dfu || return 1
  dfu-util -l >/tmp/dfu 2>&1
  sed 's/^/guest:   /' /tmp/dfu | grep 'Found'
  grep -q 'name="Wirrow application flash at 0x08002000"' /tmp/dfu &&
    say "ok: after dfu-util -e, dfu-util -l lists the DFU-mode device" || fail "dfu-util -l after the detach"
}
# dfu-util -D FILE on the DFU-mode device, to its end.
dfu_download() {
  before=$(disconnects)
  if dfu-util -D "$1" >/tmp/dfu 2>&1; then
    say "ok: dfu-util -D $1 downloaded it"
  else
    sed 's/^/guest:   /' /tmp/dfu
    fail "dfu-util -D $1"
    return 1
  fi
  sed 's/^/guest:   /' /tmp/dfu | tail -4
}

for m in usb-common usbcore usbip-core vhci-hcd cdc-acm; do
  insmod /modules/$m.ko || fail "insmod $m"
done
ip link set lo up
wirrow-sim --firmware /wirrow/wirrow_firmware.so --usbip </dev/null >/tmp/sim.out 2>/tmp/sim.err &
sim=$!
[ -n "$failed" ] && finish
attach || finish

# The console: one command, then twenty in one write (every transfer ends,
# full last packet or not), twenty again to a reader held up, then a
# 1000-character line in one write.
open_tty
at=$(size); printf 'help\r' >&3
expect_answer $at /expected/help 30 "help answered in full"
at=$(size); printf 'help\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\r' >&3
expect_answer $at /expected/help20 60 "20 x help answered in full"
# The same with the reader held up for a second from the start: cdc-acm
# stops reading once the tty's buffer is full, and the board waits for it.
at=$(size); printf 'help\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\r' >&3
kill -STOP $reader; sleep 1; kill -CONT $reader
expect_answer $at /expected/help20 60 "20 x help answered in full to a reader held up for a second"
at=$(size); cat /expected/paste.in >&3
expect_answer $at /expected/paste 300 "a 1000-character line pasted in one write, echoed whole"
close_tty

# The DFU run-time interface: listed with its name; a detach hands the
# board over to its DFU bootloader, which comes back in DFU mode.
dfu-util -l >/tmp/dfu 2>&1
sed 's/^/guest:   /' /tmp/dfu
grep -q 'Found Runtime: \[1209:5752\]' /tmp/dfu && grep -q 'name="DFU bootloader (runtime mode)"' /tmp/dfu &&
  say "ok: dfu-util -l lists the run-time interface with its name" || fail "dfu-util -l"
detach_to_dfu || finish

# --- DFU ----------------------------------------------------------------------------
# The host build: a download is stored and checked, and the board restarts
# into the host firmware, which is still the one that answers.
dfu_download /wirrow/second.dfu || finish
wait_for 30 grep -q 'the host build keeps running its own firmware' /tmp/sim.err &&
  say "ok: the host build stored and checked the download and says so" || fail "no word of the download on stderr"
if attach; then
  open_tty
  printf 'version\r' >&3
  wait_for 30 contains "firmware date:" && ! contains "firmware date: 1970-01-02" &&
    say "ok: the host build's own firmware answers after the download" || fail "no answer after the download"
  close_tty
fi

# The board image on the emulated core, its flash kept in a file: it runs
# the image downloaded after the bootloader's reset; an upload returns it;
# a download cut off leaves the board in DFU mode, power cycles included.
# The board's power off: the server gone, the port released.
power_off() {
  before=$(disconnects)
  kill $sim 2>/dev/null; wait $sim 2>/dev/null
  wait_for 30 more_disconnects $before || fail "the port was not released"
}
power_off
# The emulator reserves 1 GiB for translated code, more than this guest's
# memory; it uses little of it.
echo 1 >/proc/sys/vm/overcommit_memory
start_image() {
  wirrow-sim --image /wirrow/wirrow.elf --flash /tmp/flash.bin --usbip </dev/null >>/tmp/sim.out 2>>/tmp/sim.err &
  sim=$!
}
start_image
if attach; then
  open_tty
  printf 'version\r' >&3
  wait_for 60 contains "firmware date:" && ! contains "firmware date: 1970-01-02" &&
    say "ok: the board image answers with its own date" || fail "the board image did not answer: $(size) bytes"
  close_tty
  detach_to_dfu || finish
  dfu_download /wirrow/second.dfu || finish
  wait_for 60 came_back || fail "the board did not leave DFU mode after the download"
  if attach; then
    open_tty
    printf 'version\r' >&3
    wait_for 60 contains "firmware date: 1970-01-02" && say "ok: the downloaded image runs: version shows its date" ||
      fail "version after the download: $(tr -d '\r' </tmp/rx | grep 'firmware date')"
    close_tty
  fi
  detach_to_dfu || finish
  dfu-util -U /tmp/up.bin >/tmp/dfu 2>&1
  sed 's/^/guest:   /' /tmp/dfu | tail -3
  cmp -s /tmp/up.bin /wirrow/second.bin && say "ok: dfu-util -U uploads the image downloaded ($(wc -c </tmp/up.bin) bytes)" ||
    fail "the upload ($(wc -c </tmp/up.bin) bytes) differs from the image downloaded ($(wc -c </wirrow/second.bin))"
  # Cut off in the middle: dfu-util killed while it downloads.
  dfu-util -D /wirrow/first.dfu >/tmp/dfu 2>&1 &
  loader=$!
  wait_for 60 grep -q 'Download' /tmp/dfu
  sleep 1
  kill -9 $loader 2>/dev/null; wait $loader 2>/dev/null
  sleep 2
  dfu-util -l >/tmp/dfu 2>&1
  grep -q 'Found DFU: \[1209:5752\]' /tmp/dfu && ! grep -q 'Found Runtime' /tmp/dfu &&
    say "ok: a download cut off leaves the bootloader in DFU mode" || fail "after a cut-off download: $(cat /tmp/dfu)"
  # A power cycle: the half-written application is not started either.
  power_off
  start_image
  attach_dfu && say "ok: after a power cycle too" || fail "after a power cycle the board is not in DFU mode"
fi

# flashrom through the serprog command (guest_flashrom.sh), on a board of
# its own: the board before it leaves first.
usbip detach -p 0 >/dev/null 2>&1
kill $sim 2>/dev/null
wait $sim 2>/dev/null
. /guest_flashrom.sh
flashrom_checks host --firmware /wirrow/wirrow_firmware.so
finish
