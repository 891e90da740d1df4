#!/usr/bin/env python3
"""A bus mode's transfers on the board image under console load, against
devices at both ends of their timing windows.

    stress_run.py --sim wirrow-sim --image wirrow.elf --mode MODE [--edges early,late] [--keep DIR]

For each edge the workload runs three times: typed in script mode over
USART1 with nothing else going on (the quiet run), pasted over USB (the
input queue full all the time, every answer flooding back), and pasted over
USART1 at 921600 baud, two lines back to back where the mode lets the next
line wait while one runs. A loaded
run passes when its answers and what sigrok's decoders read from its trace
equal those of the quiet run of the same script, the decoders warn of
nothing, and tools/bus_timing.py finds no limit of the bus's standard broken.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
BUS_TIMING = os.path.join(HERE, "..", "..", "tools", "bus_timing.py")


def repeat(texts, times):
    return [t for _ in range(times) for t in texts]


def batch(transactions, per_line):
    """Action lines of `per_line` transactions each."""
    return ["a " + " ".join(transactions[i:i + per_line]) for i in range(0, len(transactions), per_line)]


# Each mode: its devices (each at the run's edge of its timing windows), the dialogue, the action
# lines (each short enough to wait whole in the firmware's 64-character
# input queue), whether a line may arrive while the one before runs (in the
# serial modes any key ends the running line's waits), how long a pasted
# group of lines takes at most, the decoders and the timing checks of its bus.
EEPROM_PAGES = [f"[ 0x50w 0x{p * 8:02x} " + " ".join(f"0x{(p * 37 + i * 11) & 0xff:02x}" for i in range(8)) + " ] m:6"
                for p in range(4)]
# Reads of 1, 2 (closed with POS), 3 and 5 bytes (closed at BTF).
EEPROM_READS = [f"[ 0x50w 0x{a:02x} [ 0x50r r:{n} ]" for a, n in ((0x00, 1), (0x03, 2), (0x09, 3), (0x12, 5))]
FLASH_PROGRAMS = [x for p in range(3) for x in (
    f"[ 0x06 ] [ 0x02 0x00 0x{p:02x} 0x00 " + " ".join(f"0x{(p * 29 + i * 7) & 0xff:02x}" for i in range(5)) + " ]",
    "m:4 [ 0x05 r ]")]
FLASH_READS = [f"[ 0x03 0x00 0x{p:02x} 0x00 r:8 ]" for p in range(3)] + ["[ 0x9f r:3 ]"]
SERIAL_BYTES = [f"0x{b:02x} r" for b in (0x55, 0xaa, 0x00, 0xff, 0x41, 0x7e, 0x80, 0x01)]
SERIAL = dict(lines=batch(repeat(SERIAL_BYTES, 12), 6), overlap=False, group_ms=15)


def at_edge(device, edge):
    """The --attach text of `device` at an edge of its windows (typical: as it comes)."""
    if edge == "typical":
        return device
    return device + ("," if ":" in device else ":") + "timing=" + edge


def serial_decoders(tx, rx):
    return [[f"uart:rx={tx}:baudrate=115200", "-A", "uart=rx-data:rx-warnings"],
            [f"uart:rx={rx}:baudrate=115200", "-A", "uart=rx-data:rx-warnings"]]


MODES = {
    "onewire": dict(
        attach=["ds18b20:temp=0", "ds2401"],
        setup=["m 1-wire", "", "", "LV 3.3"],
        lines=["s"] + batch(repeat(["[ 0xcc 0xbe r:9 ]"], 96), 1), overlap=True, group_ms=30,
        decoders=[["onewire_link:owr=io6,onewire_network", "-A", "onewire_link=reset:presence:warnings,onewire_network"]],
        # With the early edge the slave holds a 0 for 15 us; anything longer
        # below 60 us is a written 0 cut short.
        timing=lambda edge: ["--onewire", "io6" + (":hold-max=17" if edge == "early" else "")],
    ),
    "i2c": dict(
        attach=["eeprom24c02"],
        setup=["m i2c", "400", "", "", "LV 3.3"],
        lines=batch(EEPROM_PAGES, 1) + batch(repeat(EEPROM_READS, 40), 1), overlap=True, group_ms=20,
        decoders=[["i2c:scl=io6:sda=io5", "-A", "i2c"]],
        timing=lambda edge: ["--i2c", "io5,io6:khz=400"],
    ),
    "spi": dict(
        attach=["spiflash"],
        setup=["m spi", "", "", "", "", "", "", "LV 3.3"],
        lines=batch(FLASH_PROGRAMS, 1) + batch(repeat(FLASH_READS, 10), 1), overlap=True, group_ms=15,
        decoders=[["spi:clk=io8:mosi=io9:miso=io7:cs=io10", "-A", "spi=mosi-data"],
                  ["spi:clk=io8:mosi=io9:miso=io7:cs=io10", "-A", "spi=miso-data"]],
        timing=lambda edge: [],
    ),
    "uart": dict(SERIAL, attach=["uart-peer:echo"], setup=["m uart", "", "", "", "", "", ""],
                 decoders=serial_decoders("io6", "io5"), timing=lambda edge: ["--uart", "io6:baud=115200"]),
    "rs232": dict(SERIAL, attach=["rs232-peer:echo"], setup=["m rs232", "", "", "", "", ""],
                  decoders=serial_decoders("USART2_TX", "USART2_RX"),
                  timing=lambda edge: ["--uart", "USART2_TX:baud=115200"]),
    "rs485": dict(SERIAL, attach=["rs485-peer"], setup=["m rs485", "", "", "", ""],
                  decoders=serial_decoders("USART2_TX", "USART2_RX"),
                  timing=lambda edge: ["--uart", "USART2_TX:baud=115200"]),
}

# The firmware's input queue, less a character of margin.
kQueue = 63

# Answers that differ between runs only by how the prompt was redrawn.
_PROMPT = re.compile(r"^(HiZ|WR|1-Wire|I2C|SPI|UART|RS-232|RS-485/422): ")


def answers(console):
    """The board's answers after the mode's dialogue: lines without a prompt."""
    text = console.replace("\x1b[K", "").replace("\r", "")
    lines = text.split("\n")
    start = next((i for i, l in enumerate(lines) if l.startswith("use LV") or "(1,2,3) [1]" in l
                  or l.startswith("flow control")), 0)
    return [l for l in lines[start:] if l and not _PROMPT.match(l) and "[1]:" not in l]


class Run:
    def __init__(self, args, mode, edge, load, workdir):
        self.args, self.mode, self.edge, self.load = args, mode, edge, load
        self.name = f"{mode}_{edge}_{load}"
        self.trace = os.path.join(workdir, self.name + ".vcd")
        self.failures = []

    def script(self):
        m = MODES[self.mode]
        setup = "".join(l + "\r" for l in m["setup"])
        if self.load == "usb" and m["overlap"]:
            return setup + "".join(l + "\r" for l in m["lines"])
        # In groups: a group's lines back to back (the second arriving while
        # the first runs where the mode lets it), then a pause. The line
        # editor echoes slower than USART1 brings characters, so what arrives
        # back to back must fit the input queue. In the serial modes a key
        # ends the running line's waits, so every run pauses after each line.
        groups = []
        for line in m["lines"]:
            assert len(line) < kQueue, line
            if groups and m["overlap"] and len(groups[-1]) < 2 and sum(len(l) + 1 for l in groups[-1]) + len(line) < kQueue:
                groups[-1].append(line)
            else:
                groups.append([line])
        run = f"\035run {m['group_ms']}\n"
        # The dialogue's questions a line at a time, as a person answers them.
        setup = "".join(l + "\r\035run 50\n" for l in m["setup"])
        return setup + "".join("".join(l + "\r" for l in g) + run for g in groups)

    def execute(self):
        m = MODES[self.mode]
        # Over USB the paste is in before the board is through with it.
        linger = "2000" if self.load == "usb" else "100"
        command = [self.args.sim, "--image", self.args.image, "--linger", linger, "--trace", self.trace]
        command += self.args.sim_options.split()
        for a in m["attach"]:
            command += ["--attach", at_edge(a, self.edge)]
        if self.load == "usb":
            command += ["--link", "usb", "--paste"]
        elif self.load == "usart1":
            command += ["--paste"]
        result = subprocess.run(command, input=self.script().encode("latin-1"), capture_output=True, timeout=120)
        self.console = result.stdout.decode("latin-1")
        self.answers = answers(self.console)
        if result.returncode != 0:
            self.failures.append(f"wirrow-sim exited {result.returncode}: {result.stderr.decode(errors='replace')}")
        self.decoded = [self.decode(d) for d in m["decoders"]]
        timing = m["timing"](self.edge)
        if timing:
            checked = subprocess.run([sys.executable, BUS_TIMING, self.trace, *timing], capture_output=True, text=True)
            self.timing_report = checked.stdout
            if checked.returncode != 0:
                self.failures.append("bus timing:\n" + checked.stdout + checked.stderr)
        return self

    def decode(self, decoder):
        result = subprocess.run(["sigrok-cli", "-i", self.trace, "-I", "vcd:compress=100000", "-P", decoder[0],
                                 *decoder[1:], "--protocol-decoder-samplenum"], capture_output=True, text=True)
        if result.returncode != 0 or result.stderr.strip():
            self.failures.append(f"sigrok-cli {decoder[0]}: {result.stderr.strip()}")
        rows = []
        for line in result.stdout.splitlines():
            match = re.match(r"(\d+)-(\d+) \S+: (.*)", line)
            if match:
                rows.append((int(match.group(1)), match.group(3)))
        texts = [t for _, t in sorted(rows, key=lambda r: r[0])]
        if not texts:
            self.failures.append(f"sigrok-cli {decoder[0]}: nothing decoded")
        for t in texts:
            if re.search(r"warning|error|erroneous|not long enough|frame", t, re.I):
                self.failures.append(f"sigrok-cli {decoder[0]} warns: {t}")
                break
        return texts


def first_difference(a, b):
    differing = [i for i, (x, y) in enumerate(zip(a, b)) if x != y]
    if not differing:
        return f"{len(a)} lines against {len(b)}"
    i = differing[0]
    return f"{len(differing)} of {len(b)} lines, the first at {i}: {a[i]!r} where the quiet run has {b[i]!r}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", required=True, choices=sorted(MODES))
    parser.add_argument("--edges", default="early,late")
    parser.add_argument("--keep", help="keep the traces and consoles in this directory")
    parser.add_argument("--sim-options", default="", help="more wirrow-sim options, e.g. '--core-timing instructions'")
    args = parser.parse_args()
    workdir = args.keep or tempfile.mkdtemp(prefix="stress_")
    os.makedirs(workdir, exist_ok=True)
    runs = [Run(args, args.mode, edge, load, workdir)
            for edge in args.edges.split(",") for load in ("quiet", "usb", "usart1")]
    with ThreadPoolExecutor(max_workers=2) as pool:
        done = list(pool.map(lambda r: r.execute(), runs))
    failed = False
    by_name = {r.name: r for r in done}
    for r in done:
        if args.keep:
            with open(os.path.join(workdir, r.name + ".txt"), "w", encoding="latin-1") as f:
                f.write(r.console)
        problems = list(r.failures)
        if r.load == "quiet" and any(" (error)" in a for a in r.answers):
            problems.append("the quiet run reports errors: " + next(a for a in r.answers if " (error)" in a))
        if not r.load.startswith("quiet"):
            quiet = by_name[f"{r.mode}_{r.edge}_quiet"]
            if not quiet.answers:
                problems.append("the quiet run gave no answers")
            if r.answers != quiet.answers:
                problems.append("answers differ from the quiet run's, " + first_difference(r.answers, quiet.answers))
            for got, want in zip(r.decoded, quiet.decoded):
                if got != want:
                    problems.append("decoded trace differs from the quiet run's, " + first_difference(got, want))
        errors = sum(" (error)" in a for a in r.answers)
        summary = f"{r.name}: {len(r.answers)} answer lines, {errors} in error, " \
                  f"{sum(len(d) for d in r.decoded)} decoded annotations"
        if hasattr(r, "timing_report"):
            summary += "; " + r.timing_report.splitlines()[-2]
        print(summary)
        for p in problems:
            print("  FAIL " + p)
        failed |= bool(problems)
    if not args.keep:
        for r in done:
            if os.path.exists(r.trace):
                os.unlink(r.trace)
        os.rmdir(workdir)
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
