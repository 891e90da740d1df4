#!/usr/bin/env bash
# Debian's flashrom, unchanged, programs the bench's flash through SPI mode's
# serprog command on the console, which wirrow-sim offers on a
# pseudo-terminal: garbage first, then probe, read (the file equals the
# flash's image), erase (all 0xff), write a random image and verify. On the
# UART link then a flashrom killed in the middle of a write, after which the
# board ends the session by itself, answers at its prompt and serves the
# next one.
#
#   flashrom_pty_test.sh WIRROW_SIM FIRMWARE WORK_DIR uart|usb
#
# FIRMWARE is the host build (.so) or the board image (.elf). With usb the
# console is the board's USB serial port, driven by wirrow-sim's own USB
# host (which keeps the port open: sessions end by the programmer's silence).
set -euo pipefail

sim=$1
firmware=$2
work=$3
link=$4
here=$(cd "$(dirname "$0")" && pwd)
command -v flashrom >/dev/null || { echo "FAILED: flashrom is missing: run scripts/install-deps.sh test"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
case $firmware in
  *.elf) build=(--image "$firmware") ;;
  *) build=(--firmware "$firmware") ;;
esac

size=65536
head -c $size /dev/urandom >"$work/start.bin"
cp "$work/start.bin" "$work/flash.bin"
head -c $size /dev/zero | tr '\0' '\377' >"$work/erased.bin"
"$sim" "${build[@]}" --link "$link" --pty --attach "spiflash:size=64K,image=$work/flash.bin" >"$work/pty" 2>"$work/sim.err" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $work/pty ]] && break; sleep 0.1; done
pty=$(head -1 "$work/pty")

fail() {
  echo "FAILED: $*"
  echo "----- flashrom -----"; cat "$work/flashrom.log" 2>/dev/null || true
  echo "----- the console -----"; cat "$work/console.log" 2>/dev/null || true
  echo "----- wirrow-sim -----"; cat "$work/sim.err"
  exit 1
}
[[ -c $pty ]] || fail "wirrow-sim offered no pseudo-terminal"
console() { python3 "$here/console.py" "$pty" "$@" >>"$work/console.log"; }
programmer=serprog:dev=$pty:921600
run_flashrom() {  # run_flashrom WHAT ARGS...: flashrom must succeed
  local what=$1
  shift
  flashrom -p "$programmer" "$@" >"$work/flashrom.log" 2>&1 || fail "$what: flashrom $*"
  echo "ok: $what"
}
serprog() { console send:'serprog\r' expect:"serprog on $link until" expect:'ends it\r\n' || fail "serprog did not start"; }
ended() { console expect:"serprog ended ($1)" expect:'SPI: ' || fail "the session did not end ($1)"; }
same() { cmp -s "$1" "$2" || fail "$3: $(cmp "$1" "$2" 2>&1 | head -1)"; echo "ok: $3"; }

console expect:'HiZ: ' send:'m spi\r' expect:'duplex mode' send:'\r\r\r\r\r\r' expect:'SPI: ' ||
  fail "SPI mode did not start"
serprog
head -c 300 /dev/urandom >"$pty"
run_flashrom "probe after garbage"
grep -q 'Found Winbond flash chip "W25X05" (64 kB, SPI) on serprog' "$work/flashrom.log" ||
  fail "the probe did not find the W25X05"
run_flashrom "read" -r "$work/read.bin"
same "$work/read.bin" "$work/start.bin" "the file read equals the flash's image"
run_flashrom "erase" -E
same "$work/flash.bin" "$work/erased.bin" "the flash is erased"
head -c $size /dev/urandom >"$work/new.bin"
run_flashrom "write" -w "$work/new.bin"
same "$work/flash.bin" "$work/new.bin" "the flash holds the image written"
run_flashrom "verify" -v "$work/new.bin"
grep -q 'VERIFIED' "$work/flashrom.log" || fail "flashrom -v did not verify"
ended "programmer silent"
echo "ok: the session ended after the programmer fell silent"
if [[ $link == usb ]]; then
  echo "flashrom over the USB serial port: all checks passed"
  exit 0
fi

# flashrom killed while it writes: the board ends the session itself.
serprog
head -c $size /dev/urandom >"$work/other.bin"
flashrom -p "$programmer" -w "$work/other.bin" >"$work/flashrom.log" 2>&1 &
flashrom_pid=$!
for _ in $(seq 100); do grep -q 'Erasing and writing' "$work/flashrom.log" && break; sleep 0.1; done
sleep 0.5
kill -9 $flashrom_pid 2>/dev/null || fail "flashrom ended before it could be killed"
wait $flashrom_pid 2>/dev/null || true
ended "programmer silent"
console send:'h\r' expect:'s|serprog' || fail "no help after the killed session"
echo "ok: back at the prompt after flashrom was killed"
serprog
run_flashrom "write after the killed session" -w "$work/new.bin"
same "$work/flash.bin" "$work/new.bin" "the flash holds the image written again"
echo "flashrom over the UART console: all checks passed"
