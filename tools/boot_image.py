#!/usr/bin/env python3
"""Boots the board image under the Unicorn CPU emulator (libunicorn, through
ctypes) as the bootloader would start it, and checks the start-up code's
work up to the entry of main:

- execution starts at the reset vector with the stack pointer from word 0;
- at the first constructor (or at main when there is none) .data holds its
  initial image from flash, .bss is zero, VTOR points at our vector table,
  and nothing else in RAM was written apart from the stack;
- the .preinit_array and .init_array entries are called in their order,
  then main.

    boot_image.py IMAGE.elf [--run-main N --expect SYMBOL=VALUE ...]

--run-main lets main go on for N more instructions and then compares 32-bit
words at the given symbols (SYMBOL+OFFSET for a later word); --stack-use B
then requires the RAM between the heap's limit and B bytes below the top to
be unwritten (the heap stayed out of the stack reserve). (for a test firmware that leaves results in RAM).
Every stage is bounded by an instruction count, not by time. Exit status 1 on
a failed check, 2 when the image or libunicorn cannot be loaded.
"""

import argparse
import ctypes
import ctypes.util
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_image import Elf, ImageError  # noqa: E402

# From unicorn/unicorn.h and unicorn/arm.h (Unicorn 2).
UC_ARCH_ARM = 1
UC_MODE_THUMB = 1 << 4
UC_MODE_MCLASS = 1 << 5
UC_CTL_CPU_MODEL = 7
UC_CTL_IO_WRITE = 1
UC_CPU_ARM_CORTEX_M3 = 8
UC_PROT_ALL = 7
UC_ARM_REG_PC = 11
UC_ARM_REG_SP = 12

FLASH_BASE = 0x08000000
FLASH_MAPPED = 256 * 1024
PPB_BASE = 0xE000E000  # system control space: SysTick, NVIC, SCB
PPB_SIZE = 0x1000
SCB_VTOR = 0xE000ED08
RAM_PATTERN = 0xA5
# What the reset handler may push before it calls a constructor or main.
STACK_ALLOWANCE = 256


class BootError(Exception):
    pass


class Unicorn:
    def __init__(self, library=None):
        name = library or ctypes.util.find_library("unicorn") or "libunicorn.so.2"
        try:
            self.lib = ctypes.CDLL(name)
        except OSError as e:
            raise ImageError("libunicorn cannot be loaded (Debian package libunicorn2): %s" % e)
        lib = self.lib
        lib.uc_open.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
        lib.uc_mem_map.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t, ctypes.c_uint32]
        lib.uc_mem_write.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]
        lib.uc_mem_read.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]
        lib.uc_reg_write.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.uc_reg_read.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        lib.uc_emu_start.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                     ctypes.c_uint64, ctypes.c_size_t]
        lib.uc_strerror.restype = ctypes.c_char_p
        lib.uc_strerror.argtypes = [ctypes.c_int]
        lib.uc_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int]  # variadic after these two
        self.uc = ctypes.c_void_p()
        self._call("uc_open", lib.uc_open(UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS, ctypes.byref(self.uc)))
        control = UC_CTL_CPU_MODEL | (1 << 26) | (UC_CTL_IO_WRITE << 30)
        self._call("uc_ctl", lib.uc_ctl(self.uc, control, ctypes.c_int(UC_CPU_ARM_CORTEX_M3)))

    def _call(self, what, err):
        if err != 0:
            raise BootError("%s: %s" % (what, self.lib.uc_strerror(err).decode()))

    def map(self, address, size, fill):
        self._call("uc_mem_map", self.lib.uc_mem_map(self.uc, address, size, UC_PROT_ALL))
        self.write(address, bytes([fill]) * size)

    def write(self, address, data):
        self._call("uc_mem_write", self.lib.uc_mem_write(self.uc, address, data, len(data)))

    def read(self, address, size):
        buffer = ctypes.create_string_buffer(size)
        self._call("uc_mem_read", self.lib.uc_mem_read(self.uc, address, buffer, size))
        return buffer.raw

    def word(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def reg(self, regid, value=None):
        v = ctypes.c_uint32(0 if value is None else value)
        if value is None:
            self._call("uc_reg_read", self.lib.uc_reg_read(self.uc, regid, ctypes.byref(v)))
        else:
            self._call("uc_reg_write", self.lib.uc_reg_write(self.uc, regid, ctypes.byref(v)))
        return v.value

    def run(self, until, count):
        """Runs from the current PC until `until` or `count` instructions."""
        pc = self.reg(UC_ARM_REG_PC)
        err = self.lib.uc_emu_start(self.uc, pc | 1, until, 0, count)
        if err != 0:
            raise BootError("emulation stopped near 0x%08x: %s"
                            % (self.reg(UC_ARM_REG_PC), self.lib.uc_strerror(err).decode()))
        return self.reg(UC_ARM_REG_PC)


def symbol(elf, name):
    if name not in elf.symbols:
        raise BootError("symbol %s is not defined" % name)
    return elf.symbols[name][0]


def function_table(flash, flash_start, begin, end):
    count = (end - begin) // 4
    return [w & ~1 for w in struct.unpack_from("<%dI" % count, flash, begin - flash_start)] if count else []


def boot(args, failures):
    elf = Elf(args.image, args.nm)
    flash_start, flash = elf.flash_image()
    if not (FLASH_BASE <= flash_start and flash_start + len(flash) <= FLASH_BASE + FLASH_MAPPED):
        raise BootError("the image does not fit the mapped flash")
    ram_end = args.ram_origin + args.ram_size
    initial_sp, reset = struct.unpack_from("<II", flash, 0)

    cpu = Unicorn(args.unicorn)
    cpu.map(FLASH_BASE, FLASH_MAPPED, 0xFF)  # the bootloader's pages stay erased
    cpu.write(flash_start, flash)
    cpu.map(args.ram_origin, args.ram_size, RAM_PATTERN)
    cpu.map(PPB_BASE, PPB_SIZE, 0)
    cpu.reg(UC_ARM_REG_SP, initial_sp)
    cpu.reg(UC_ARM_REG_PC, reset & ~1)

    sdata, edata = symbol(elf, "_sdata"), symbol(elf, "_edata")
    sbss, ebss = symbol(elf, "_sbss"), symbol(elf, "_ebss")
    sidata = symbol(elf, "_sidata")
    stops = function_table(flash, flash_start, symbol(elf, "__preinit_array_start"),
                           symbol(elf, "__preinit_array_end"))
    stops += function_table(flash, flash_start, symbol(elf, "__init_array_start"),
                            symbol(elf, "__init_array_end"))
    main = symbol(elf, "main")
    fail = failures.append

    def check_ram_image(stage):
        sp = cpu.reg(UC_ARM_REG_SP)
        if not (ram_end - STACK_ALLOWANCE <= sp <= ram_end):
            fail("%s: SP is 0x%08x, not just below the top of RAM 0x%08x" % (stage, sp, ram_end))
        data = cpu.read(sdata, edata - sdata)
        if data != flash[sidata - flash_start:sidata - flash_start + len(data)]:
            fail("%s: .data does not hold its initial image from flash" % stage)
        if cpu.read(sbss, ebss - sbss) != bytes(ebss - sbss):
            fail("%s: .bss is not all zero" % stage)
        untouched_end = max(ebss, sp - STACK_ALLOWANCE)
        rest = cpu.read(ebss, untouched_end - ebss)
        written = [i for i, b in enumerate(rest) if b != RAM_PATTERN]
        if written:
            fail("%s: RAM past .bss was written at 0x%08x" % (stage, ebss + written[0]))
        vtor = cpu.word(SCB_VTOR)
        if vtor != flash_start:
            fail("%s: VTOR is 0x%08x, not the vector table at 0x%08x" % (stage, vtor, flash_start))

    names = {a: n for n, (a, _) in elf.symbols.items()}
    for index, stop in enumerate(stops + [main]):
        label = "main" if index == len(stops) else "constructor %d (%s)" % (index, names.get(stop, hex(stop)))
        pc = cpu.run(stop, args.max_instructions)
        if pc != stop:
            fail("%s at 0x%08x not reached within %d instructions (PC 0x%08x)"
                 % (label, stop, args.max_instructions, pc))
            return
        if index == 0:
            check_ram_image("at " + label)
        elif label == "main":
            vtor = cpu.word(SCB_VTOR)
            if vtor != flash_start:
                fail("at main: VTOR is 0x%08x" % vtor)

    if args.run_main:
        cpu.run(0, args.run_main)
        for expectation in args.expect:
            where, _, value = expectation.partition("=")
            name, _, offset = where.partition("+")
            want = int(value, 0) & 0xFFFFFFFF
            address = symbol(elf, name) + (int(offset, 0) if offset else 0)
            got = cpu.word(address)
            if got != want:
                fail("after main ran: %s is 0x%08x, expected 0x%08x" % (where, got, want))
        if args.stack_use:
            # The heap's limit: nothing but the stack may write above it.
            heap_end = symbol(elf, "_heap_end")
            top = symbol(elf, "_stack_top")
            if top - args.stack_use < heap_end:
                fail("the heap's limit 0x%08x lies less than %d bytes below the top of RAM"
                     % (heap_end, args.stack_use))
                return
            rest = cpu.read(heap_end, top - args.stack_use - heap_end)
            written = [i for i, b in enumerate(rest) if b != RAM_PATTERN]
            if written:
                fail("after main ran: the stack reserve was written at 0x%08x, %d bytes below the top"
                     % (heap_end + written[0], top - heap_end - written[0]))


def main(argv):
    number = lambda text: int(text, 0)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("image")
    p.add_argument("--ram-origin", type=number, default=0x20000000)
    p.add_argument("--ram-size", type=number, default=48 * 1024)
    p.add_argument("--max-instructions", type=number, default=1000000,
                   help="per stage: up to the first constructor, to each next one, to main")
    p.add_argument("--run-main", type=number, default=0, metavar="N")
    p.add_argument("--expect", action="append", default=[], metavar="SYMBOL[+OFFSET]=VALUE")
    p.add_argument("--stack-use", type=number, default=0, metavar="BYTES",
                   help="after --run-main: RAM from _heap_end up to this far below the top must be unwritten")
    p.add_argument("--nm", default="arm-none-eabi-nm")
    p.add_argument("--unicorn", help="path of libunicorn (default: found by ctypes)")
    args = p.parse_args(argv)
    if (args.expect or args.stack_use) and not args.run_main:
        p.error("--expect and --stack-use need --run-main")
    failures = []
    try:
        boot(args, failures)
    except ImageError as e:
        sys.stderr.write("boot_image: %s: %s\n" % (args.image, e))
        return 2
    except BootError as e:
        failures.append(str(e))
    for failure in failures:
        sys.stderr.write("boot_image: %s: %s\n" % (args.image, failure))
    if failures:
        return 1
    print("boot_image: %s: reset to main ok" % args.image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
