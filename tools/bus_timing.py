#!/usr/bin/env python3
"""Checks the bus timing in a VCD trace against each standard's limits.

    bus_timing.py TRACE.vcd [--onewire LINE[:hold-max=US]]
                            [--i2c SDA,SCL[:khz=100]]
                            [--uart LINE:baud=N[:bits=8][:parity=none][:stop=1]] ...

1-Wire (standard speed): reset low at least 480 us; presence answered 15 to
60 us after the reset's release and low for 60 to 240 us; the next slot no
sooner than 480 us after the release; a slot's low at least 1 us, a written
0 low for 60 to 120 us, nothing between 120 and 480 us; slots at least 61 us
apart (60 us slot, 1 us recovery) with at least 1 us high between them. A
read 0 is the slave holding the line, 15 to 60 us; with hold-max=US the
slave is known to hold at most that long, so a longer low under 60 us is a
written 0 cut short.

I2C: tLOW, tHIGH, tSU;STA, tHD;STA, tSU;STO, tBUF and tSU;DAT for standard
mode (up to 100 kHz) or fast mode (up to 400 kHz). Checking starts once both
lines are high (the bus idle).

UART: each frame's bit time within 2.5 % of the baud rate's, its edges
within a tenth of a bit of their places, the line high through the stop
bits; checking starts once the line has been idle for a frame.

Prints one line per limit broken and a summary of what was checked; exits 1
when a limit was broken or nothing at all was checked, 2 on bad usage.
"""

import argparse
import re
import sys

_TIMESCALE_UNITS = {"s": 1e6, "ms": 1e3, "us": 1.0, "ns": 1e-3, "ps": 1e-6, "fs": 1e-9}


def read_vcd(text):
    """Returns {signal name: [(time in us, level 0/1), ...]} with the initial level first."""
    header, _, body = text.partition("$enddefinitions")
    scale = re.search(r"\$timescale\s+(\d+)\s*(\w+)\s+\$end", header)
    if not scale:
        raise ValueError("no $timescale in the trace")
    tick_us = int(scale.group(1)) * _TIMESCALE_UNITS[scale.group(2)]
    ids = {}
    for code, name in re.findall(r"\$var\s+\w+\s+1\s+(\S+)\s+(\S+)(?:\s+\S+)?\s+\$end", header):
        ids[code] = name
    changes = {name: [] for name in ids.values()}
    now = 0.0
    for token in body.split():
        if token.startswith("#"):
            now = int(token[1:]) * tick_us
        elif token[0] in "01xzXZ" and token[1:] in ids:
            level = 1 if token[0] == "1" else 0
            series = changes[ids[token[1:]]]
            if not series or series[-1][1] != level:
                series.append((now, level))
    return changes


class Report:
    def __init__(self):
        self.violations = []
        self.checked = {}

    def count(self, what, n=1):
        self.checked[what] = self.checked.get(what, 0) + n

    def broken(self, at_us, bus, text):
        self.violations.append(f"{at_us:.2f} us {bus}: {text}")


def _pulses(series, level):
    """(start, end) of every stretch at `level`, the last one closed or not."""
    out = []
    start = None
    for t, v in series:
        if v == level and start is None:
            start = t
        elif v != level and start is not None:
            out.append((start, t))
            start = None
    return out


def check_onewire(series, report, name, hold_max_us=60.0):
    bus = f"1-Wire {name}"
    lows = _pulses(series, 0)
    # The line starts unpowered: from its first rise on.
    if series and series[0][1] == 0:
        lows = lows[1:]
    released_reset = None  # when the last reset was released
    previous = None  # (start, end) of the last slot
    for i, (fall, rise) in enumerate(lows):
        low = rise - fall
        if released_reset is not None:
            since = fall - released_reset
            if since < 15:
                report.broken(fall, bus, f"line pulled {since:.2f} us after a reset's release (presence 15 us at the soonest)")
            elif since <= 60:
                report.count("presence pulses")
                if not 60 <= low <= 240:
                    report.broken(fall, bus, f"presence low for {low:.2f} us (60-240 us)")
                continue
            elif since < 480:
                report.broken(fall, bus, f"slot {since:.2f} us after a reset's release (480 us at the soonest)")
            released_reset = None
            previous = None
        if low >= 480:
            report.count("resets")
            released_reset = rise
            previous = None
            continue
        report.count("slots")
        if low < 1:
            report.broken(fall, bus, f"slot low for {low:.2f} us (1 us at the least)")
        elif 15 <= low < 60 and low > hold_max_us:
            report.broken(fall, bus, f"written 0 low for {low:.2f} us (60 us at the least; the slave holds at most {hold_max_us:g})")
        elif 120 < low < 480:
            report.broken(fall, bus, f"low for {low:.2f} us: longer than a slot (120 us), shorter than a reset (480 us)")
        if previous is not None:
            if fall - previous[1] < 1:
                report.broken(fall, bus, f"recovery of {fall - previous[1]:.2f} us between slots (1 us at the least)")
            if fall - previous[0] < 61:
                report.broken(fall, bus, f"slot started {fall - previous[0]:.2f} us after the last (60 us slot + 1 us recovery)")
        previous = (fall, rise)


_I2C_LIMITS = {
    # tLOW, tHIGH, tSU;STA, tHD;STA, tSU;STO, tBUF, tSU;DAT in us
    "standard": dict(tLOW=4.7, tHIGH=4.0, tSU_STA=4.7, tHD_STA=4.0, tSU_STO=4.0, tBUF=4.7, tSU_DAT=0.25),
    "fast": dict(tLOW=1.3, tHIGH=0.6, tSU_STA=0.6, tHD_STA=0.6, tSU_STO=0.6, tBUF=1.3, tSU_DAT=0.1),
}


def check_i2c(sda, scl, report, name, khz=100):
    bus = f"I2C {name}"
    limits = _I2C_LIMITS["standard" if khz <= 100 else "fast"]
    # At one instant SCL's edge comes first: SDA changing with it is a
    # device answering that edge (a hold time of 0, which is allowed).
    events = sorted([(t, 1, "sda", v) for t, v in sda] + [(t, 0, "scl", v) for t, v in scl])
    events = [(t, line, v) for t, _, line, v in events]
    level = {"sda": None, "scl": None}
    armed = False
    scl_rise = scl_fall = start = stop = sda_change = None

    def need(at, what, value):
        report.count(what)
        if value < limits[what]:
            report.broken(at, bus, f"{what.replace('_', ';')} {value:.3f} us (at least {limits[what]} us)")

    for t, line, v in events:
        was = dict(level)
        level[line] = v
        if not armed:
            if level["sda"] == 1 and level["scl"] == 1:
                armed = True
            continue
        if line == "scl" and v == 1:
            if scl_fall is not None:
                need(t, "tLOW", t - scl_fall)
            if sda_change is not None and scl_fall is not None and sda_change >= scl_fall:
                need(t, "tSU_DAT", t - sda_change)
            scl_rise = t
            start = None
        elif line == "scl" and v == 0:
            if start is not None:
                need(t, "tHD_STA", t - start)
            elif scl_rise is not None:
                need(t, "tHIGH", t - scl_rise)
            scl_fall = t
            start = None
        elif line == "sda" and was["scl"] == 1 and v == 0:  # a START
            report.count("starts")
            if scl_rise is not None and stop is None:
                need(t, "tSU_STA", t - scl_rise)  # a repeated START
            elif stop is not None:
                need(t, "tBUF", t - stop)
            start = t
            stop = None
        elif line == "sda" and was["scl"] == 1 and v == 1:  # a STOP
            report.count("stops")
            if scl_rise is not None:
                need(t, "tSU_STO", t - scl_rise)
            stop = t
        elif line == "sda":
            sda_change = t
            stop = None


def check_uart(series, report, name, baud, bits=8, parity="none", stop=1.0, rate_tolerance=0.025, jitter=0.1):
    """Each frame's bit time, measured from its own edges, within rate_tolerance
    of the nominal one (a receiver sampling mid-bit at 16 times the rate reads
    a frame whose two ends together are off by under about 4.5 %); each edge
    within `jitter` of a bit of its place; the stop bits high."""
    bus = f"UART {name}"
    nominal = 1e6 / baud
    frame_bits = 1 + bits + (0 if parity == "none" else 1)
    frame = (frame_bits + stop) * nominal
    idle_since = None
    i = 0
    while i < len(series):
        t, v = series[i]
        if v == 1:
            idle_since = t
            i += 1
            continue
        # A fall: a start bit once the line has been idle for a frame.
        if idle_since is None or t - idle_since < frame:
            idle_since = None
            i += 1
            continue
        start = t
        report.count("frames")
        bit = nominal
        j = i + 1
        while j < len(series) and series[j][0] < start + (frame_bits + stop * (1 - rate_tolerance)) * bit:
            at, level = series[j]
            k = round((at - start) / bit)
            if 1 <= k <= frame_bits:
                bit = (at - start) / k  # the bit time as this frame's edges show it
            position = (at - start) / bit
            if position > frame_bits + jitter:
                report.broken(at, bus, f"edge in the stop bit at {position:.3f} bits of a frame begun at {start:.2f} us")
            elif abs(position - round(position)) > jitter:
                report.broken(at, bus, f"edge at {position:.3f} bits of a frame begun at {start:.2f} us")
            elif round(position) == frame_bits and level == 0:
                report.broken(at, bus, f"stop bit low in the frame begun at {start:.2f} us")
            j += 1
        if abs(bit / nominal - 1) > rate_tolerance:
            report.broken(start, bus, f"bit time {bit:.3f} us, {bit / nominal - 1:+.1%} off {nominal:.3f} us "
                                      f"(at most {rate_tolerance:.1%})")
        if series[j - 1][1] != 1:
            report.broken(start + frame, bus, f"line low at the end of the frame begun at {start:.2f} us")
            idle_since = None
        else:
            idle_since = start - frame  # a frame right after it is checked too
        i = j


def _options(text):
    head, *pairs = text.split(":")
    keys = {}
    for pair in pairs:
        key, _, value = pair.partition("=")
        keys[key] = value
    return head, keys


def main(argv=None):
    parser = argparse.ArgumentParser(description="Checks bus timing in a VCD trace against the standards' limits.")
    parser.add_argument("trace")
    parser.add_argument("--onewire", action="append", default=[], metavar="LINE[:hold-max=US]")
    parser.add_argument("--i2c", action="append", default=[], metavar="SDA,SCL[:khz=N]")
    parser.add_argument("--uart", action="append", default=[], metavar="LINE:baud=N[:bits=N][:parity=P][:stop=S]")
    args = parser.parse_args(argv)
    if not (args.onewire or args.i2c or args.uart):
        parser.error("name at least one bus to check")
    with open(args.trace, encoding="ascii", errors="replace") as f:
        signals = read_vcd(f.read())

    def line(name):
        if name not in signals:
            parser.error(f"no signal {name} in the trace")
        return signals[name]

    report = Report()
    try:
        for spec in args.onewire:
            name, keys = _options(spec)
            check_onewire(line(name), report, name, float(keys.get("hold-max", 60)))
        for spec in args.i2c:
            names, keys = _options(spec)
            sda, scl = names.split(",")
            check_i2c(line(sda), line(scl), report, names, float(keys.get("khz", 100)))
        for spec in args.uart:
            name, keys = _options(spec)
            check_uart(line(name), report, name, float(keys["baud"]), int(keys.get("bits", 8)),
                       keys.get("parity", "none"), float(keys.get("stop", 1)))
    except (KeyError, ValueError) as e:
        parser.error(f"bad bus option: {e}")
    for v in report.violations:
        print(v)
    print("checked: " + (", ".join(f"{n} {what}" for what, n in sorted(report.checked.items())) or "nothing"))
    print(f"limits broken: {len(report.violations)}")
    return 1 if report.violations or not report.checked else 0


if __name__ == "__main__":
    sys.exit(main())
