#!/usr/bin/env python3
"""The timing checker on hand-made traces: good waveforms pass, each broken
limit is reported with its name."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bus_timing.py")


def vcd(signals, end_us):
    """A VCD file in 10 ns ticks: signals is {name: [(time in us, level), ...]}, the first at 0."""
    codes = {name: chr(ord("!") + i) for i, name in enumerate(signals)}
    out = ["$timescale 10 ns $end", "$scope module board $end"]
    out += [f"$var wire 1 {codes[n]} {n} $end" for n in signals]
    out += ["$upscope $end", "$enddefinitions $end", "#0", "$dumpvars"]
    out += [f"{signals[n][0][1]}{codes[n]}" for n in signals]
    out.append("$end")
    changes = sorted((round(t * 100), level, codes[n]) for n in signals for t, level in signals[n][1:])
    for tick, level, code in changes:
        out += [f"#{tick}", f"{level}{code}"]
    out.append(f"#{round(end_us * 100)}")
    return "\n".join(out) + "\n"


def onewire(lows, start=10.0):
    """A 1-Wire line from 0: released at 1 us, then low for each (gap before, length) in us."""
    series = [(0, 0), (1, 1)]
    t = start
    for gap, length in lows:
        t += gap
        if length:  # a length of 0 is a gap alone
            series += [(t, 0), (t + length, 1)]
        t += length
    return series, t + 100


def i2c(edges):
    """SDA and SCL from (time in us, line, level) triples; both idle high from 1 us."""
    sda, scl = [(0, 0), (1, 1)], [(0, 0), (1, 1)]
    for t, line, level in edges:
        (sda if line == "sda" else scl).append((t, level))
    return {"SDA": sda, "SCL": scl}, max(t for t, _, _ in edges) + 20


def i2c_byte(t, half_low=5.0, high=5.0):
    """Start, 9 clocks of half_low + half_low low and `high` high, stop; returns edges."""
    e = [(t, "sda", 0), (t + 5, "scl", 0)]
    t += 5
    for _ in range(9):
        e += [(t + half_low, "sda", 0), (t + 2 * half_low, "scl", 1), (t + 2 * half_low + high, "scl", 0)]
        t += 2 * half_low + high
    e += [(t + 2.5, "sda", 0), (t + 5, "scl", 1), (t + 10, "sda", 1)]
    return e


def uart(bytes_, baud, skew=1.0, stop=1):
    """TX of 8N1 frames back to back, every bit `skew` times the bit time."""
    bit = 1e6 / baud * skew
    series = [(0, 1)]
    t = 200.0
    for byte in bytes_:
        levels = [0] + [(byte >> i) & 1 for i in range(8)] + [1] * stop
        for i, level in enumerate(levels):
            if series[-1][1] != level:
                series.append((t + i * bit, level))
        t += len(levels) * bit
    return series, t + 100


def reset_presence(presence_delay=30, presence_len=120):
    return [(0, 480), (presence_delay, presence_len), (480 - presence_delay - presence_len, 0)]


def slots(*lows):
    """Slots 70 us apart, the first 5 us after what went before."""
    return [(5 if i == 0 else 70 - lows[i - 1], low) for i, low in enumerate(lows)]


class BusTiming(unittest.TestCase):
    def check(self, signals, end, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".vcd", delete=False) as f:
            f.write(vcd(signals, end))
        try:
            result = subprocess.run([sys.executable, TOOL, f.name, *args], capture_output=True, text=True)
        finally:
            os.unlink(f.name)
        return result.returncode, result.stdout

    def expect(self, result, expected, also=None):
        """A pass (showing `also`) when nothing is expected, else a failure naming `expected`."""
        code, out = result
        if expected is None:
            self.assertEqual(code, 0, out)
            if also:
                self.assertIn(also, out)
        else:
            self.assertEqual(code, 1, out)
            self.assertIn(expected, out)

    def test_onewire(self):
        # (what, lows, checker keys, text expected in the report or None for a pass)
        cases = [
            ("reset, presence, write 1, write 0, read 0", reset_presence() + slots(6, 65, 30), "", None),
            ("presence at the early and late ends", reset_presence(15, 60) + slots(6), "", None),
            ("presence at the late end", reset_presence(60, 240) + slots(6), "", None),
            ("a read slot of 0.43 us", reset_presence() + slots(6, 0.43, 6), "", "slot low for 0.43 us"),
            ("a written 0 of 55 us, the slave holding 15 us", reset_presence() + slots(55), ":hold-max=16",
             "written 0 low for 55.00 us"),
            ("a written 0 merged with the next slot", reset_presence() + slots(6, 130), "", "longer than a slot"),
            ("recovery of 0.5 us", reset_presence() + [(5, 65), (0.5, 6)], "", "recovery of 0.50 us"),
            ("slots 50 us apart", reset_presence() + [(5, 6), (44, 6)], "", "slot started 50.00 us after"),
            ("presence at 10 us", reset_presence(10, 120) + slots(6), "", "10.00 us after a reset's release"),
            ("presence for 300 us", [(0, 480), (30, 300), (200, 0)] + slots(6), "", "presence low for 300.00 us"),
            ("a slot 300 us after the reset", [(0, 480), (300, 6)], "", "300.00 us after a reset's release"),
        ]
        for what, lows, keys, expected in cases:
            with self.subTest(what):
                series, end = onewire(lows)
                self.expect(self.check({"OW": series}, end, "--onewire", "OW" + keys), expected, "1 presence pulses")

    def test_i2c(self):
        # (what, edges, speed in kHz, text expected or None)
        two = i2c_byte(10) + i2c_byte(10 + 160)
        cases = [
            ("100 kHz, 5 us low and high", two, "100", None),
            ("400 kHz timing at 100 kHz limits", i2c_byte(10, 0.7, 1.0), "100", "tLOW 1.400 us"),
            ("400 kHz timing at 400 kHz limits", i2c_byte(10, 0.7, 1.0), "400", None),
            ("data changed at the clock's falling edge (no hold time)",
             [(10, "sda", 0), (15, "scl", 0), (20, "scl", 1), (25, "scl", 0), (25, "sda", 1), (30, "scl", 1),
              (35, "scl", 0), (35, "sda", 0), (40, "scl", 1), (45, "sda", 1)], "100", None),
            ("a short tLOW", i2c_byte(10, 1.5), "100", "tLOW 3.000 us"),
            ("a short tHIGH", i2c_byte(10, 5, 3.5), "100", "tHIGH 3.500 us"),
            ("a short bus free time", i2c_byte(10) + i2c_byte(10 + 150 + 2), "100", "tBUF 2.000 us"),
            ("a repeated start set up too soon",
             [(10, "sda", 0), (15, "scl", 0), (20, "sda", 1), (25, "scl", 1), (27, "sda", 0), (32, "scl", 0),
              (40, "scl", 1), (45, "sda", 1)], "100", "tSU;STA 2.000 us"),
            ("a stop set up too soon", [(10, "sda", 0), (15, "scl", 0), (25, "scl", 1), (27, "sda", 1)], "100",
             "tSU;STO 2.000 us"),
            ("data set up 0.1 us before the clock", [(10, "sda", 0), (15, "scl", 0), (19.9, "sda", 1),
                                                     (20, "scl", 1), (25, "scl", 0), (30, "scl", 1),
                                                     (30.01, "sda", 0), (36, "sda", 1)], "100", "tSU;DAT 0.100 us"),
        ]
        for what, edges, khz, expected in cases:
            with self.subTest(what):
                signals, end = i2c(edges)
                self.expect(self.check(signals, end, "--i2c", "SDA,SCL:khz=" + khz), expected)

    def test_uart(self):
        # (what, frames' bit-time factor, text expected or None)
        cases = [("exact", 1.0, None), ("2 % slow", 1.02, None), ("1 % fast", 0.99, None),
                 ("3 % slow", 1.03, "bit time 8.941 us, +3.0% off"), ("7 % fast", 0.93, "-7.0% off")]
        for what, skew, expected in cases:
            with self.subTest(what):
                series, end = uart([0x55, 0x00, 0xff, 0x0f], 115200, skew)
                self.expect(self.check({"TX": series}, end, "--uart", "TX:baud=115200"), expected, "4 frames")

    def test_nothing_checked_is_a_failure(self):
        code, out = self.check({"TX": [(0, 1)]}, 100, "--uart", "TX:baud=9600")
        self.assertEqual(code, 1)
        self.assertIn("checked: nothing", out)


if __name__ == "__main__":
    unittest.main()
