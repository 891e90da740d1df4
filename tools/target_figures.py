#!/usr/bin/env python3
"""Measures the board image over the scenario tests and writes the figures
into the README.

The emulated core's runner leaves, at the end of each boot of the image, the
lowest stack pointer it saw and the instruction and cycle counts of every
interrupt handler entry where WIRROW_TARGET_FIGURES says. With --collected DIR the
figures are those the scenario tests left in DIR as they ran (one file per
test process, that is per test case); otherwise each PROGRAM given is run on
its cases that boot the board image (a gtest filter, "*/image"). Then it
merges them (deepest stack over all runs; per handler the fewest and the most
instructions and cycles of one entry) and replaces the table between the README's
target-figures markers.

    target_figures.py --readme README.md [--output FILE.md] --collected DIR
    target_figures.py --readme README.md [--output FILE.md] [--filter '*/image']
                      PROGRAM...
    target_figures.py selftest

Exit status 1 when a scenario fails, when no case boots the image, or when
the README lacks the markers; the table is printed either way.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_list import bound_vectors  # noqa: E402

BEGIN = "<!-- target-figures:begin -->"
END = "<!-- target-figures:end -->"

# Exception numbers of the STM32F103's vectors the firmware binds.
VECTOR_NAMES = {exception: label for _, exception, label in bound_vectors()}


# The 1-Wire master's event times in microseconds from the start of a
# 64-us slot (firmware/lib/onewire_master.cpp), and what the bus allows:
# a slave holds a read bit valid for 15 us after the falling edge and
# samples a written bit from 15 us on.
ONEWIRE_READ_LOW_US = 2.0
ONEWIRE_SAMPLE_US = 7.0
ONEWIRE_SLAVE_WINDOW_US = 15.0
CORE_HZ = 72e6


class FiguresError(Exception):
    pass


def run_scenarios(programs, gtest_filter, figures_path):
    cases = 0
    for program in programs:
        environment = dict(os.environ, WIRROW_TARGET_FIGURES=figures_path)
        result = subprocess.run([program, "--gtest_filter=" + gtest_filter, "--gtest_brief=1"],
                                env=environment, capture_output=True, text=True)
        if result.returncode != 0:
            raise FiguresError("%s failed on the board image:\n%s%s" % (program, result.stdout, result.stderr))
        passed = re.search(r"\[  PASSED  \] (\d+) test", result.stdout)
        cases += int(passed.group(1)) if passed else 0
    return cases


def read_collected(directory):
    """The runs the test processes left in `directory`, and how many processes did."""
    lines, cases = [], 0
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name)) as file:
            text = file.read().splitlines()
        if any(line.startswith("run ") for line in text):
            cases += 1
            lines += text
    return lines, cases


def parse(lines):
    """The runner's records (sim/runner/unicorn_runner.cpp, append_figures)."""
    runs = []
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "run":
            runs.append({"handlers": {}})
        elif not runs:
            raise FiguresError("figures start without a run: " + line)
        elif words[0] in ("stack_top", "lowest_sp") and len(words) == 2:
            runs[-1][words[0]] = int(words[1], 16)
        elif words[0] in ("instructions", "cycles") and len(words) == 2:
            runs[-1][words[0]] = int(words[1])
        elif words[0] == "handler" and len(words) == 9:
            exception, name = int(words[1]), words[2]
            runs[-1]["handlers"][exception] = tuple([name] + [int(word) for word in words[3:9]])
        else:
            raise FiguresError("unknown figures line: " + line)
    for run in runs:
        if "stack_top" not in run or "lowest_sp" not in run:
            raise FiguresError("a run without its stack figures")
    return runs


def merge(runs):
    if not runs:
        raise FiguresError("no run of the board image left figures")
    deepest = max(runs, key=lambda run: run["stack_top"] - run["lowest_sp"])
    handlers = {}
    for run in runs:
        for exception, (name, entries, low, high, total, low_cycles, high_cycles) in run["handlers"].items():
            if exception not in handlers:
                handlers[exception] = [name, 0, low, high, 0, low_cycles, high_cycles]
            merged = handlers[exception]
            merged[1] += entries
            merged[2] = min(merged[2], low)
            merged[3] = max(merged[3], high)
            merged[4] += total
            merged[5] = min(merged[5], low_cycles)
            merged[6] = max(merged[6], high_cycles)
    return {"runs": len(runs), "stack_top": deepest["stack_top"],
            "stack_bytes": deepest["stack_top"] - deepest["lowest_sp"], "handlers": handlers}


def render(figures, cases):
    lines = [
        "Over the %d scenario test cases that boot the board image (%d boards);"
        % (cases, figures["runs"]),
        "`make test` rewrites this table. A handler's instructions are counted from",
        "its first to its return; its cycles, under the emulated core's cycle model",
        "(pessimistic where the manual gives a range), from its entry to the end of",
        "its return, preempting handlers excluded.",
        "",
        "| deepest stack | initial stack pointer |",
        "| --- | --- |",
        "| %d bytes | 0x%08X |" % (figures["stack_bytes"], figures["stack_top"]),
        "",
        "| interrupt handler | vector | entries | instructions per entry, min | max "
        "| cycles per entry, min | max | longest entry at 72 MHz |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    tim2_high = None
    for exception in sorted(figures["handlers"]):
        name, entries, low, high, _, low_cycles, high_cycles = figures["handlers"][exception]
        vector = VECTOR_NAMES.get(exception, "IRQ %d" % (exception - 16) if exception >= 16 else
                                  "exception %d" % exception)
        lines.append("| `%s` | %s | %d | %d | %d | %d | %d | %.2f us |"
                     % (name, vector, entries, low, high, low_cycles, high_cycles, high_cycles / CORE_HZ * 1e6))
        if name == "tim2_isr":
            tim2_high = high_cycles
    if tim2_high is not None:
        others = [(h[6], h[0]) for h in figures["handlers"].values() if h[0] != "tim2_isr"]
        lines += onewire_margins(tim2_high, max(others) if others else (0, "none"))
    return "\n".join(lines) + "\n"


def onewire_margins(cycles, other):
    """What the longest tim2_isr entry leaves of the 1-Wire slots' windows,
    and what it would leave if the longest entry of another handler came
    first, as it did while every handler shared one level (TIM2 now preempts
    the others, so only a masked section can come first)."""
    worst = cycles / CORE_HZ * 1e6
    other_cycles, other_name = other
    ahead = other_cycles / CORE_HZ * 1e6 if other_cycles else 0.0
    windows = [
        ("read slot (the tightest): end of the low pulse to the sample point",
         ONEWIRE_SAMPLE_US - ONEWIRE_READ_LOW_US, 1),
        ("read slot: the sample inside the 15 us the slave holds its bit",
         ONEWIRE_SLAVE_WINDOW_US - ONEWIRE_SAMPLE_US, 1),
        ("write slot: a 1 released (after the stale channel 1 entry) before the slave samples",
         ONEWIRE_SLAVE_WINDOW_US - ONEWIRE_SAMPLE_US, 2),
        ("any slot: its falling edge to the end of the read low pulse (a late entry lengthens the pulse)",
         ONEWIRE_READ_LOW_US, 1),
    ]
    lines = [
        "",
        "1-Wire slot margins at 72 MHz: the longest `tim2_isr` entry, %d cycles with" % cycles,
        "its entry and return, takes %.2f us; the longest entry of another handler" % worst,
        "(`%s`, %d cycles) %.2f us, which no longer delays an edge: TIM2 preempts" % (other_name, other_cycles, ahead),
        "every other handler.",
        "",
        "| window | length | `tim2_isr` entries in it | left | left if the other entry came first |",
        "| --- | --- | --- | --- | --- |",
    ]
    for what, length, entries in windows:
        left = length - entries * worst
        lines.append("| %s | %.0f us | %d | %.2f us | %.2f us |" % (what, length, entries, left, left - ahead))
    return lines


def update_readme(path, table):
    with open(path) as file:
        text = file.read()
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        raise FiguresError("%s has no %s ... %s markers for the table" % (path, BEGIN, END))
    updated = text[:begin + len(BEGIN)] + "\n" + table + text[end:]
    if updated != text:
        with open(path, "w") as file:
            file.write(updated)


def selftest():
    """Two runs merged: the deeper stack wins, handlers keep the extremes."""
    runs = parse([
        "run a.elf", "stack_top 0x2000C000", "lowest_sp 0x2000BF00", "instructions 10", "cycles 30",
        "handler 15 sys_tick_handler 3 10 20 45 40 90", "handler 53 usart1_isr 1 30 30 30 84 84",
        "run a.elf", "stack_top 0x2000C000", "lowest_sp 0x2000BE00", "instructions 5", "cycles 15",
        "handler 15 sys_tick_handler 2 8 12 20 36 60", "handler 44 tim2_isr 4 20 60 160 50 144",
    ])
    merged = merge(runs)
    assert merged["runs"] == 2
    assert merged["stack_bytes"] == 0x200, merged
    assert merged["handlers"][15] == ["sys_tick_handler", 5, 8, 20, 65, 36, 90], merged
    assert merged["handlers"][53] == ["usart1_isr", 1, 30, 30, 30, 84, 84], merged
    table = render(merged, 2)
    assert "| 512 bytes | 0x2000C000 |" in table, table
    assert "| `sys_tick_handler` | SysTick | 5 | 8 | 20 | 36 | 90 | 1.25 us |" in table, table
    # 144 cycles: 2.00 us of the read slot's 5.
    assert "| `tim2_isr` | TIM2 | 4 | 20 | 60 | 50 | 144 | 2.00 us |" in table, table
    # The longest other entry, sys_tick_handler's 90 cycles, 1.25 us ahead.
    assert "end of the low pulse to the sample point | 5 us | 1 | 3.00 us | 1.75 us |" in table, table
    for bad in (["stack_top 0x1"], ["run x", "lowest_sp 0x1"], ["run x", "stack_top 0x1", "lowest_sp 0x1", "oops"]):
        try:
            parse(bad)
        except FiguresError:
            continue
        raise AssertionError("accepted %r" % bad)
    with tempfile.TemporaryDirectory() as directory:
        for name, text in (("figures-1.txt", "run a.elf\nstack_top 0x2000C000\nlowest_sp 0x2000BF00\n"
                                             "run a.elf\nstack_top 0x2000C000\nlowest_sp 0x2000BE00\n"),
                           ("figures-2.txt", "run a.elf\nstack_top 0x2000C000\nlowest_sp 0x2000BF80\n"),
                           ("figures-3.txt", "")):
            with open(os.path.join(directory, name), "w") as file:
                file.write(text)
        lines, cases = read_collected(directory)
        assert cases == 2, cases
        assert merge(parse(lines))["runs"] == 3
    print("target_figures selftest: ok")
    return 0


def main():
    if sys.argv[1:] == ["selftest"]:
        return selftest()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="*")
    parser.add_argument("--collected", help="the directory the scenario tests left their figures in")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--output")
    parser.add_argument("--filter", default="*/image")
    args = parser.parse_args()
    try:
        if args.collected:
            lines, cases = read_collected(args.collected)
            if cases == 0:
                raise FiguresError("no scenario test left figures in %s: nothing booted the board image"
                                   % args.collected)
            table = render(merge(parse(lines)), cases)
        elif not args.programs:
            raise FiguresError("give the scenario test programs or --collected DIR")
        else:
            with tempfile.TemporaryDirectory() as directory:
                figures_path = os.path.join(directory, "figures.txt")
                open(figures_path, "w").close()
                cases = run_scenarios(args.programs, args.filter, figures_path)
                if cases == 0:
                    raise FiguresError("no scenario test case matches %s: nothing boots the board image"
                                       % args.filter)
                with open(figures_path) as file:
                    table = render(merge(parse(file)), cases)
        sys.stdout.write(table)
        if args.output:
            with open(args.output, "w") as file:
                file.write(table)
        update_readme(args.readme, table)
    except FiguresError as error:
        print("target_figures: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
