#!/usr/bin/env python3
"""Checks that the board image can be rebuilt byte for byte.

  check_reproducible.py image --source DIR --toolchain FILE [--build-type T]
      configures and builds the image twice, each time in a fresh temporary
      build directory, and compares the image files byte for byte.
  check_reproducible.py date --source DIR
      runs the firmware-date step (cmake/FirmwareDate.cmake) as the build
      does and checks where the date comes from: SOURCE_DATE_EPOCH when set,
      else the last commit, else the day of the build (all in UTC).

Each prints what it compared and exits non-zero with the reason on failure.
"""

import argparse
import datetime
import os
import pathlib
import re
import subprocess
import sys
import tempfile

IMAGE_FILES = ["wirrow.elf", "wirrow.bin", "wirrow.hex", "wirrow.dfu"]


def run(command, env=None, cwd=None):
    result = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stdout}")
    return result.stdout


def build_image(source, toolchain, build_type, directory):
    run(["cmake", "-S", source, "-B", directory, "-G", "Ninja", f"--toolchain={toolchain}",
         f"-DCMAKE_BUILD_TYPE={build_type}"])
    run(["cmake", "--build", directory, "--target", "wirrow_image"])
    return pathlib.Path(directory) / "firmware"


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def check_image(args):
    with tempfile.TemporaryDirectory(prefix="wirrow-image-") as first, \
            tempfile.TemporaryDirectory(prefix="wirrow-image-") as second:
        one = build_image(args.source, args.toolchain, args.build_type, first)
        two = build_image(args.source, args.toolchain, args.build_type, second)
        faults = []
        for name in IMAGE_FILES:
            a, b = (one / name).read_bytes(), (two / name).read_bytes()
            if a != b:
                faults.append(f"{name}: {len(a)} and {len(b)} bytes, first difference at offset "
                              f"{first_difference(a, b)}")
            else:
                print(f"{name}: {len(a)} bytes, the same in both builds")
    if faults:
        sys.exit("two clean builds differ:\n  " + "\n  ".join(faults))


def firmware_date(source, directory, epoch=None, repository=None):
    """The date the build step writes into `directory`, as (origin, date);
    `repository` is where it looks for the last commit (the source)."""
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    header = pathlib.Path(directory) / "firmware_date.h"
    run(["cmake", f"-DSOURCE_DIR={repository or source}", f"-DOUTPUT={header}", "-P",
         str(pathlib.Path(source) / "cmake" / "FirmwareDate.cmake")], env=env)
    text = header.read_text()
    fields = dict(re.findall(r"#define WIRROW_FIRMWARE_(YEAR|MONTH|DAY) (\d+)", text))
    origin = re.search(r"from (.*)\. Written", text).group(1)
    return origin, datetime.date(int(fields["YEAR"]), int(fields["MONTH"]), int(fields["DAY"]))


def utc_day(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).date()


def check_date(args):
    faults = []
    with tempfile.TemporaryDirectory(prefix="wirrow-date-") as directory:
        origin, date = firmware_date(args.source, directory, "86400")
        if (origin, date) != ("SOURCE_DATE_EPOCH", datetime.date(1970, 1, 2)):
            faults.append(f"SOURCE_DATE_EPOCH=86400 gave {date} from {origin}")

        commit = subprocess.run(["git", "-C", args.source, "log", "-1", "--format=%ct"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        for epoch, what in ((None, "without SOURCE_DATE_EPOCH"), ("soon", "with a SOURCE_DATE_EPOCH that is no number")):
            origin, date = firmware_date(args.source, directory, epoch)
            if commit.returncode == 0:
                expected = utc_day(int(commit.stdout.strip()))
                if (origin, date) != ("the last commit", expected):
                    faults.append(f"{what}: {date} from {origin}, not the last commit's {expected}")
            elif origin != "the build":
                faults.append(f"{what}, outside a repository: from {origin}")

        # Outside any repository: the day of the build.
        with tempfile.TemporaryDirectory(prefix="wirrow-norepo-") as elsewhere:
            before = datetime.datetime.now(datetime.timezone.utc).date()
            origin, date = firmware_date(args.source, elsewhere, repository=elsewhere)
            after = datetime.datetime.now(datetime.timezone.utc).date()
            if origin != "the build" or date not in (before, after):
                faults.append(f"outside a repository: {date} from {origin}, not today ({before})")

        # The same date again leaves the header alone (no rebuild).
        header = pathlib.Path(directory) / "firmware_date.h"
        firmware_date(args.source, directory, "86400")
        stamp = header.stat().st_mtime_ns
        os.utime(header, ns=(stamp - 10**9, stamp - 10**9))
        firmware_date(args.source, directory, "86400")
        if header.stat().st_mtime_ns != stamp - 10**9:
            faults.append("the header was rewritten although the date had not changed")
    if faults:
        sys.exit("firmware date:\n  " + "\n  ".join(faults))
    print("firmware date: SOURCE_DATE_EPOCH, else the last commit, else the build day")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    image = commands.add_parser("image")
    image.add_argument("--source", required=True)
    image.add_argument("--toolchain", required=True)
    image.add_argument("--build-type", default="MinSizeRel")
    date = commands.add_parser("date")
    date.add_argument("--source", required=True)
    args = parser.parse_args()
    {"image": check_image, "date": check_date}[args.command](args)


if __name__ == "__main__":
    main()
