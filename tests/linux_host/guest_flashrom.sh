# The guest's flashrom checks, sourced by the guest's init once its console
# checks are done (it uses that script's say, fail, wait_for and attach).
# A board with a 64 KiB flash on its connector (the build named by the
# arguments) is served over USB/IP and attached: in SPI mode, `serprog` typed on its tty, then
# Debian's flashrom on /dev/ttyACM0 probes, reads (the file equals the
# flash's image), erases (all 0xff) and writes a random image (verified by
# flashrom, and compared with the flash's image), one flashrom run per
# session, each ended by flashrom closing the port; a flashrom killed in the
# middle of a read leaves the board at its prompt. The board image is not run here: on the emulated
# core inside this emulated machine it cannot answer flashrom's
# synchronisation within the 50 ms flashrom allows.

fr_rx=/tmp/flashrom-rx
fr_size() { wc -c <$fr_rx; }
fr_has() { tail -c +$((fr_from + 1)) $fr_rx | grep -q "$1"; }
# No stty here: it flushes what arrived as the port opened (the end of the
# last session, sent while the port was closed). The tty is made raw once
# after it appears; the setting stays from one opening to the next.
fr_open() {
  exec 4<>$tty
  cat <&4 >>$fr_rx &
  fr_reader=$!
}
fr_close() {
  kill $fr_reader 2>/dev/null
  wait $fr_reader 2>/dev/null
  exec 4>&-
}
# fr_type TEXT EXPECTED: types TEXT on the tty, waits for EXPECTED
fr_type() {
  fr_from=$(fr_size)
  printf "$1" >&4
  wait_for 30 fr_has "$2" || { fail "typed $(printf %s "$1" | od -c | head -1): no \"$2\""; return 1; }
}
# fr_session: the tty opened, `serprog` typed, the tty closed (the drop
# of DTR before the programmer spoke does not end the session)
fr_session() {
  fr_open
  fr_type 'serprog\r' 'a key on uart ends it' || { fr_close; return 1; }
  fr_close
}
# fr_flashrom WHAT ARGS...: one session, one flashrom run that must succeed
fr_flashrom() {
  fr_what=$1
  shift
  fr_session || return 1
  if flashrom -p serprog:dev=$tty:921600 "$@" >/tmp/flashrom.log 2>&1; then
    say "ok: $fr_build: $fr_what"
  else
    fail "$fr_build: $fr_what: flashrom $*"
    sed 's/^/guest:   /' /tmp/flashrom.log
    return 1
  fi
}
fr_same() {
  if cmp -s "$1" "$2"; then say "ok: $fr_build: $3"; else fail "$fr_build: $3: $(cmp "$1" "$2" 2>&1)"; fi
}

flashrom_checks() {
  fr_build=$1
  shift
  fr_image=/tmp/flash-$fr_build.bin
  head -c 65536 /dev/urandom >/tmp/start.bin
  cp /tmp/start.bin $fr_image
  head -c 65536 /dev/zero | tr '\0' '\377' >/tmp/erased.bin
  wirrow-sim "$@" --usbip --attach spiflash:size=64K,image=$fr_image </dev/null >/tmp/sim.out 2>>/tmp/sim.err &
  fr_sim=$!
  attach || return 1
  stty -F $tty raw -echo
  : >$fr_rx
  fr_open
  fr_type '\003' 'HiZ: ' && fr_type 'm spi\r' 'duplex mode' && fr_type '\r\r\r\r\r\r' 'SPI: '
  fr_close
  if fr_flashrom "probe" && grep -q 'Found Winbond flash chip "W25X05" (64 kB, SPI) on serprog' /tmp/flashrom.log; then
    say "ok: $fr_build: flashrom found the W25X05"
  else
    fail "$fr_build: the probe did not find the W25X05"
  fi
  fr_flashrom "read" -r /tmp/read.bin && fr_same /tmp/read.bin /tmp/start.bin "the file read equals the flash's image"
  fr_flashrom "erase" -E && fr_same $fr_image /tmp/erased.bin "the flash is erased"
  head -c 65536 /dev/urandom >/tmp/new.bin
  fr_flashrom "write and verify" -w /tmp/new.bin && fr_same $fr_image /tmp/new.bin "the flash holds the image written"
  # Killed while it reads: the port closes with the answer half sent.
  fr_session
  flashrom -p serprog:dev=$tty:921600 -r /tmp/killed.bin >/tmp/flashrom.log 2>&1 &
  fr_killed=$!
  fr_reading() { grep -q 'Reading flash' /tmp/flashrom.log; }
  wait_for 60 fr_reading || fail "$fr_build: flashrom did not start reading"
  kill -9 $fr_killed 2>/dev/null
  wait $fr_killed 2>/dev/null
  # The end lines: on the UART console (wirrow-sim's standard output),
  # which has no connection state; over USB a line sent as the host closes
  # its port may be lost with it.
  fr_uart_ends() { [ "$(grep -ac 'serprog ended (port closed)' /tmp/sim.out)" -ge "$1" ]; }
  if wait_for 30 fr_uart_ends 5; then
    say "ok: $fr_build: 5 sessions ended as flashrom closed the port, the killed one's included"
  else
    fail "$fr_build: $(grep -ac 'serprog ended (port closed)' /tmp/sim.out) sessions of 5 ended as the port closed:"
    grep -a 'serprog' /tmp/sim.out | sed 's/^/guest:   /'
  fi
  fr_open
  fr_type '\003' 'SPI: ' && fr_type 'h\r' 's|serprog' && say "ok: $fr_build: the board answers at its prompt"
  fr_close
  fr_same $fr_image /tmp/new.bin "the flash is as written"
  usbip detach -p 0 >/dev/null 2>&1
  wait_for 30 test ! -c $tty || fail "$fr_build: $tty stayed after the detach"
  kill $fr_sim 2>/dev/null
  wait $fr_sim 2>/dev/null
}
