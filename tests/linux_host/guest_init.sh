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

for m in usb-common usbcore usbip-core vhci-hcd cdc-acm; do
  insmod /modules/$m.ko || fail "insmod $m"
done
ip link set lo up
wirrow-sim --firmware /wirrow/wirrow_firmware.so --usbip </dev/null >/tmp/sim.out 2>/tmp/sim.err &
[ -n "$failed" ] && finish
attach || finish

# The console: one command, then twenty in one write (every transfer ends,
# full last packet or not), then a 1000-character line in one write.
open_tty
at=$(size); printf 'help\r' >&3
expect_answer $at /expected/help 30 "help answered in full"
at=$(size); printf 'help\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\rhelp\r' >&3
expect_answer $at /expected/help20 60 "20 x help answered in full"
at=$(size); cat /expected/paste.in >&3
expect_answer $at /expected/paste 300 "a 1000-character line pasted in one write, echoed whole"
close_tty

# The DFU run-time interface: listed with its name; a detach makes the
# board leave the bus and come back.
dfu-util -l >/tmp/dfu 2>&1
sed 's/^/guest:   /' /tmp/dfu
grep -q 'Found Runtime: \[1209:5752\]' /tmp/dfu && grep -q 'name="DFU bootloader (runtime mode)"' /tmp/dfu &&
  say "ok: dfu-util -l lists the run-time interface with its name" || fail "dfu-util -l"
dfu-util -e -d 1209:5752 >/tmp/dfu 2>&1 || true
sed 's/^/guest:   /' /tmp/dfu
disconnected() { dmesg | grep -q 'USB disconnect'; }
wait_for 30 disconnected && say "ok: the kernel saw the board leave" || fail "no disconnect after dfu-util -e"
wait_for 30 test ! -c $tty || fail "$tty stayed after the detach"
if attach; then
  # Back, and the tty opened again after a close.
  for round in 1 2; do
    open_tty
    printf 'version\r' >&3
    wait_for 30 contains "hardware version:" && say "ok: the board answers (opening $round)" ||
      fail "no answer after opening $round: $(size) bytes"
    close_tty
  done
fi
finish
