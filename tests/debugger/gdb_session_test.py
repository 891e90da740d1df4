#!/usr/bin/env python3
"""The board image under gdb, as a developer debugs it: wirrow-sim --gdb on a
free loopback port, gdb-multiarch driving it from a batch script, and a raw
client of the remote protocol for what a batch script cannot do (Ctrl-C,
looking at the board while the core is stopped).

usage: gdb_session_test.py SESSION WIRROW_SIM IMAGE
  SESSION firmware: the board image: main, backtrace, step, a watched
          global that a typed command changes, a peripheral register,
          monitor reset, detach
  SESSION fault:    a probe image that faults: gdb stops at its instruction
  SESSION protocol: Ctrl-C, stopped means stopped, flash writes refused,
                    kill
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

GDB = shutil.which("gdb-multiarch")
BOUND = 60  # seconds: any one wait; a session takes well under that


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def start_sim(sim, image, typed, *options):
    """wirrow-sim with the GDB server on a free port; returns it and the port."""
    err = tempfile.TemporaryFile()
    out = tempfile.NamedTemporaryFile(delete=False)
    process = subprocess.Popen([sim, "--image", image, "--gdb", "0", *options], stdin=subprocess.PIPE,
                               stdout=out, stderr=subprocess.PIPE)
    process.stdin.write(typed)
    process.stdin.close()
    line = process.stderr.readline().decode()
    match = re.search(r"GDB server on 127\.0\.0\.1:(\d+)", line)
    if not match:
        process.kill()
        fail("no GDB server announced: " + line)
    process.out_path = out.name
    return process, int(match.group(1))


def finish_sim(process):
    try:
        rest = process.stderr.read().decode()
        rc = process.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        process.kill()
        fail("wirrow-sim did not end after the debugger left")
    with open(process.out_path, "rb") as f:
        console = f.read().decode(errors="replace")
    os.unlink(process.out_path)
    return rc, rest, console


def run_gdb(image, port, commands):
    script = "set pagination off\nset confirm off\ntarget remote 127.0.0.1:%d\n" % port + commands
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write(script)
    try:
        result = subprocess.run([GDB, "-nx", "-batch", "-x", f.name, image], capture_output=True, text=True,
                                timeout=BOUND)
    finally:
        os.unlink(f.name)
    return result.stdout + result.stderr


def expect(text, pattern, what):
    match = re.search(pattern, text, re.M)
    if not match:
        print(text)
        fail(what + ": no match for " + pattern)
    return match


def session_firmware(sim, image):
    process, port = start_sim(sim, image, b"mode spi\r")
    output = run_gdb(image, port, """
break main
continue
backtrace
next
step
watch 'fw::(anonymous namespace)::wirrow_mode'
continue
continue
backtrace 2
delete
print/x *(unsigned int *)0x40013808
monitor reset
maintenance flush register-cache
print/x $pc
print/x *(unsigned int *)0x08000004
break main
continue
detach
""")
    rc, err, console = finish_sim(process)
    print(output)
    # At main, from the reset where the core waited, and again after the
    # monitor's reset.
    if len(re.findall(r"^Breakpoint \d+, main \(\) at .*application\.cpp", output, re.M)) != 2:
        fail("main was not reached twice (before and after monitor reset)")
    expect(output, r"^#0  main \(\) at .*application\.cpp:\d+", "backtrace at main")
    # A step leaves main's first line.
    lines = [int(n) for n in re.findall(r"^(\d+)\t", output, re.M)]
    if len(lines) < 3 or lines[1] == lines[0]:
        fail("next/step did not move on from main's first line: %s" % lines[:3])
    # The global changes twice: the HiZ mode at start-up, then the typed
    # command's SPI mode; the second stop is in the firmware's mode switch.
    changes = re.findall(r"Old value = .*\nNew value = .*<(fw::\w+)>", output)
    if changes[:2] != ["fw::wirrow_hiz_mode", "fw::wirrow_spi_mode"]:
        fail("the watched global's changes: %s" % changes)
    expect(output, r"^#1  .* in fw::\(anonymous namespace\)::switch_mode", "backtrace at the watchpoint")
    # USART1_BRR as RM0008 27.3.4 has it for 921600 baud from PCLK2 = 72 MHz:
    # USARTDIV = 72e6 / (16 * 921600) = 4.88, mantissa 4, fraction 14.
    brr = int(expect(output, r"^\$1 = (0x[0-9a-f]+)", "USART1_BRR read")[1], 16)
    divider = (brr >> 4) + (brr & 15) / 16
    if not divider or abs(72e6 / (16 * divider) - 921600) / 921600 > 0.01:
        fail("USART1_BRR 0x%x does not give 921600 baud at 72 MHz" % brr)
    expect(output, r"^reset; halted at 0x[0-9a-f]+", "monitor reset")
    pc, vector = [int(v, 16) for v in re.findall(r"^\$[23] = (0x[0-9a-f]+)", output, re.M)]
    if pc != vector & ~1:
        fail("after monitor reset the PC is 0x%x, not the reset vector 0x%x" % (pc, vector))
    expect(output, r"Remote target\) detached", "detach")
    if rc != 0:
        fail("wirrow-sim ended with %d: %s" % (rc, err))
    print("firmware session: ok")


def session_fault(sim, image):
    process, port = start_sim(sim, image, b"")
    output = run_gdb(image, port, """
continue
print $pc == &fault_site
x/i $pc
kill
""")
    rc, err, _ = finish_sim(process)
    print(output)
    expect(output, r"write to flash: write of 4 bytes at 0x08004000", "the fault's reason on gdb's console")
    expect(output, r"Program received signal SIGSEGV", "the fault as a signal")
    expect(output, r"^\$1 = 1$", "the PC at the faulting instruction")
    expect(output, r"<main\+\d+>:\s+str\s", "the faulting store shown")
    if rc != 0 or "killed by the debugger" not in err:
        fail("after kill: rc %d, %s" % (rc, err))
    print("fault session: ok")


class Remote:
    """A bare client of the remote protocol, acknowledgements and all."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
        self.buffer = b""

    def send(self, payload):
        body = payload.encode()
        self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))
        self.read_until(b"+")

    def read_until(self, end):
        while end not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                fail("the server closed the connection")
            self.buffer += chunk
        index = self.buffer.index(end) + len(end)
        data, self.buffer = self.buffer[:index], self.buffer[index:]
        return data

    def packet(self):
        self.buffer = self.buffer.lstrip(b"+")
        start = self.read_until(b"$")
        del start
        body = self.read_until(b"#")[:-1]
        while len(self.buffer) < 2:
            self.buffer += self.sock.recv(4096)
        checksum, self.buffer = self.buffer[:2], self.buffer[2:]
        if int(checksum, 16) != sum(body) & 0xFF:
            fail("bad checksum in " + repr(body))
        self.sock.sendall(b"+")
        return body.decode()

    def ask(self, payload):
        self.send(payload)
        return self.packet()

    def word(self, address):
        text = self.ask("m%x,4" % address)
        if text.startswith("E"):
            fail("read of 0x%x refused: %s" % (address, text))
        return int.from_bytes(bytes.fromhex(text), "little")


def session_protocol(sim, image):
    process, port = start_sim(sim, image, b"")
    remote = Remote(port)
    cyccnt = 0xE0001004
    if not remote.ask("?").startswith("T05"):
        fail("the core is not stopped at reset")
    # A step from the reset vector moves the PC on by one instruction.
    pc = int.from_bytes(bytes.fromhex(remote.ask("pf")), "little")
    remote.send("s")
    if not remote.packet().startswith("T05"):
        fail("no stop after a step")
    stepped = int.from_bytes(bytes.fromhex(remote.ask("pf")), "little")
    if stepped not in (pc + 2, pc + 4):
        fail("a step from 0x%x stopped at 0x%x" % (pc, stepped))
    # A watchpoint on a peripheral register: the first write of USART1_DR
    # (the banner's first character) stops the core after its store.
    if remote.ask("Z2,40013804,4") != "OK":
        fail("no write watchpoint on USART1_DR")
    remote.send("c")
    if remote.packet() != "T05watch:40013804;":
        fail("the write to USART1_DR did not stop the core")
    if remote.ask("z2,40013804,4") != "OK":
        fail("the watchpoint was not removed")
    # Run on, then interrupt it as Ctrl-C does.
    remote.send("c")
    time.sleep(0.3)
    remote.sock.sendall(b"\x03")
    if not remote.packet().startswith("T05"):
        fail("Ctrl-C did not stop the core")
    # Stopped means stopped: the cycle counter and the console stand still.
    count = remote.word(cyccnt)
    console = os.path.getsize(process.out_path)
    time.sleep(0.3)
    if remote.word(cyccnt) != count or os.path.getsize(process.out_path) != console:
        fail("the board moved on while the core was stopped")
    if count == 0:
        fail("the firmware never started its cycle counter")
    # Flash is written through its interface only; RAM takes the write.
    if not remote.ask("M8002000,4:00000000").startswith("E"):
        fail("a write to flash was accepted")
    if remote.ask("M20000000,4:11223344") != "OK" or remote.word(0x20000000) != 0x44332211:
        fail("a write to RAM did not land")
    # Breakpoint limits as the chip's comparators have them: 6 hardware.
    answers = [remote.ask("Z1,%x,2" % (0x08002100 + 2 * i)) for i in range(7)]
    if answers[:6] != ["OK"] * 6 or not answers[6].startswith("E"):
        fail("hardware breakpoints: %s" % answers)
    remote.sock.sendall(b"$k#6b")
    rc, err, _ = finish_sim(process)
    if rc != 0 or "killed by the debugger" not in err:
        fail("after kill: rc %d, %s" % (rc, err))
    print("protocol session: ok")


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    session, sim, image = sys.argv[1:]
    if GDB is None:
        fail("gdb-multiarch is not installed (Debian package gdb-multiarch; scripts/install-deps.sh)")
    if not os.path.exists(image):
        fail("no image at " + image + " (build it: cmake --preset arm && cmake --build --preset arm)")
    {"firmware": session_firmware, "fault": session_fault, "protocol": session_protocol}[session](sim, image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
