#!/usr/bin/env python3
"""Checks of the board image (ELF, .bin, .dfu) against the chip and the
bootloader's expectations, and its size report.

    check_image.py report   IMAGE.elf [--output FILE]   size report
    check_image.py layout   IMAGE.elf [--bin B --hex H] vector table and placement
    check_image.py fits     IMAGE.elf                   flash and RAM budget
    check_image.py dfu      IMAGE.dfu [--bin IMAGE.bin] DFU suffix
    check_image.py selftest IMAGE.elf --bin B --dfu D   each check rejects a faulty copy

Each check prints what it found wrong and exits with status 1; a file that
cannot be read or parsed gives status 2. Only the standard library and
arm-none-eabi-nm are used.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vector_list import bound_vectors  # noqa: E402

# Cortex-M3 exceptions 1..15 and the STM32F103 high-density interrupts 0..59.
SYSTEM_VECTORS = 16  # including word 0, the initial stack pointer
IRQ_COUNT = 60
VECTOR_COUNT = SYSTEM_VECTORS + IRQ_COUNT
RESERVED_VECTORS = (7, 8, 9, 10, 13)
RESET_VECTOR = 1

# The handlers the firmware binds by name, at their vector positions.
BOUND_HANDLERS = {handler: exception for handler, exception, _ in bound_vectors()}

DFU_SUFFIX_LENGTH = 16


class ImageError(Exception):
    """The input cannot be read as what it should be."""


def vector_name(index):
    if index == 0:
        return "word 0 (initial stack pointer)"
    if index < SYSTEM_VECTORS:
        return "vector %d (exception %d)" % (index, index)
    return "vector %d (IRQ %d)" % (index, index - SYSTEM_VECTORS)


class Elf:
    """The parts of a 32-bit little-endian ARM ELF executable we look at."""

    SHF_ALLOC = 0x2
    SHT_NOBITS = 8
    PT_LOAD = 1

    def __init__(self, path, nm):
        self.path = path
        try:
            with open(path, "rb") as f:
                self.data = f.read()
        except OSError as e:
            raise ImageError("cannot read %s: %s" % (path, e))
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF":
            raise ImageError("%s is not an ELF file" % path)
        if d[4] != 1 or d[5] != 1:
            raise ImageError("%s is not a 32-bit little-endian ELF file" % path)
        (_ident, _type, self.machine, _version, self.entry, phoff, shoff, _flags, _ehsize,
         phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from("<16sHHIIIIIHHHHHH", d, 0)
        if self.machine != 40:
            raise ImageError("%s is not an ARM ELF file (machine %d)" % (path, self.machine))

        self.segments = []
        for i in range(phnum):
            (p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, _, _) = \
                struct.unpack_from("<IIIIIIII", d, phoff + i * phentsize)
            self.segments.append(dict(type=p_type, offset=p_offset, vaddr=p_vaddr,
                                      paddr=p_paddr, filesz=p_filesz, memsz=p_memsz))

        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        if not raw or shstrndx >= len(raw):
            raise ImageError("%s has no section names" % path)
        names_offset = raw[shstrndx][4]
        self.sections = []
        for (sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, _, _, _, _) in raw:
            end = d.index(b"\0", names_offset + sh_name)
            self.sections.append(dict(name=d[names_offset + sh_name:end].decode(), type=sh_type,
                                      flags=sh_flags, addr=sh_addr, offset=sh_offset, size=sh_size))
        self.symbols = self._read_symbols(nm)

    def _read_symbols(self, nm):
        try:
            out = subprocess.run([nm, "--defined-only", self.path], check=True,
                                 capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            raise ImageError("%s could not list the symbols of %s: %s" % (nm, self.path, e))
        symbols = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                symbols[parts[2]] = (int(parts[0], 16), parts[1])
        return symbols

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def allocated_sections(self):
        return [s for s in self.sections if s["flags"] & self.SHF_ALLOC and s["size"] > 0]

    def load_pieces(self):
        """(load address, file offset, size) of everything the image file carries."""
        return [(p["paddr"], p["offset"], p["filesz"])
                for p in self.segments if p["type"] == self.PT_LOAD and p["filesz"] > 0]

    def flash_image(self):
        """The bytes a programmer writes, from the lowest load address on
        (what objcopy -O binary makes, gaps filled with zero)."""
        pieces = self.load_pieces()
        if not pieces:
            raise ImageError("%s loads nothing" % self.path)
        start = min(a for a, _, _ in pieces)
        end = max(a + n for a, _, n in pieces)
        image = bytearray(end - start)
        for address, offset, size in pieces:
            image[address - start:address - start + size] = self.data[offset:offset + size]
        return start, bytes(image)

    def file_offset(self, address):
        """Where in the ELF file the byte loaded at `address` is stored."""
        for a, offset, size in self.load_pieces():
            if a <= address < a + size:
                return offset + address - a
        raise ImageError("address 0x%08x is not loaded from %s" % (address, self.path))


def in_range(address, size, origin, length):
    return origin <= address and address + size <= origin + length


def check_layout(elf, cfg, bin_path=None, hex_path=None):
    failures = []
    fail = failures.append
    flash_end = cfg.flash_origin + cfg.flash_size
    ram_end = cfg.ram_origin + cfg.ram_size

    start, image = elf.flash_image()
    if start != cfg.flash_origin:
        fail("the image starts at 0x%08x, not at 0x%08x" % (start, cfg.flash_origin))
        return failures
    for address, _, size in elf.load_pieces():
        if not in_range(address, size, cfg.flash_origin, cfg.flash_size):
            fail("0x%x bytes are loaded at 0x%08x, outside the application's flash "
                 "0x%08x..0x%08x" % (size, address, cfg.flash_origin, flash_end))
    for s in elf.allocated_sections():
        in_flash = in_range(s["addr"], s["size"], cfg.flash_origin, cfg.flash_size)
        in_ram = in_range(s["addr"], s["size"], cfg.ram_origin, cfg.ram_size)
        if not (in_flash or in_ram):
            fail("section %s (0x%08x, %d bytes) is neither in the application's flash nor in RAM"
                 % (s["name"], s["addr"], s["size"]))

    vectors = elf.section(".vectors")
    if vectors is None:
        fail("no .vectors section")
    elif vectors["addr"] != cfg.flash_origin or vectors["size"] != VECTOR_COUNT * 4:
        fail(".vectors is %d bytes at 0x%08x; expected %d bytes at 0x%08x"
             % (vectors["size"], vectors["addr"], VECTOR_COUNT * 4, cfg.flash_origin))
    # VTOR takes the table's address in bits 29:7, aligned to the table size
    # rounded up to a power of two: 76 words need 512-byte alignment.
    alignment = 1 << (VECTOR_COUNT * 4 - 1).bit_length()
    if cfg.flash_origin % alignment:
        fail("0x%08x is not %d-byte aligned, as VTOR needs for this table"
             % (cfg.flash_origin, alignment))
    if len(image) < VECTOR_COUNT * 4:
        fail("the image is shorter than its vector table")
        return failures
    words = struct.unpack_from("<%dI" % VECTOR_COUNT, image, 0)

    if words[0] != ram_end:
        fail("%s is 0x%08x, not the top of RAM 0x%08x" % (vector_name(0), words[0], ram_end))

    def symbol(name):
        if name not in elf.symbols:
            fail("symbol %s is not defined" % name)
            return None
        return elf.symbols[name]

    image_end = cfg.flash_origin + len(image)
    reset = words[RESET_VECTOR]
    if not reset & 1:
        fail("the reset vector 0x%08x lacks the Thumb bit" % reset)
    if not (cfg.flash_origin + VECTOR_COUNT * 4 <= reset & ~1 < image_end):
        fail("the reset vector 0x%08x points outside the image's code 0x%08x..0x%08x"
             % (reset, cfg.flash_origin + VECTOR_COUNT * 4, image_end))
    reset_symbol = symbol(cfg.reset_handler)
    if reset_symbol is not None and reset_symbol[0] | 1 != reset:
        fail("the reset vector 0x%08x is not %s (0x%08x)" % (reset, cfg.reset_handler, reset_symbol[0]))
    if elf.entry != reset:
        fail("the ELF entry point 0x%08x differs from the reset vector 0x%08x" % (elf.entry, reset))

    default = symbol(cfg.default_handler)
    if default is None:
        return failures
    default_word = default[0] | 1
    if not in_range(default[0], 2, cfg.flash_origin, len(image)):
        fail("%s (0x%08x) is outside the image" % (cfg.default_handler, default[0]))

    bound_positions = {}
    for name, index in BOUND_HANDLERS.items():
        bound_positions[index] = name
        found = symbol(name)
        if found is None:
            continue
        address, kind = found
        if words[index] != address | 1:
            fail("%s holds 0x%08x, not %s (0x%08x, Thumb bit set)"
                 % (vector_name(index), words[index], name, address | 1))
        if name in cfg.firmware_handlers and (kind != "T" or address | 1 == default_word):
            fail("%s is not defined by the firmware: %s is the default handler"
                 % (name, vector_name(index)))

    for index in range(2, VECTOR_COUNT):
        if index in bound_positions:
            continue
        if index in RESERVED_VECTORS:
            if words[index] != 0:
                fail("reserved %s is 0x%08x, not 0" % (vector_name(index), words[index]))
        elif words[index] != default_word:
            fail("%s is 0x%08x, not the default handler %s (0x%08x)"
                 % (vector_name(index), words[index], cfg.default_handler, default_word))

    if bin_path is not None:
        try:
            with open(bin_path, "rb") as f:
                flashed = f.read()
        except OSError as e:
            raise ImageError("cannot read %s: %s" % (bin_path, e))
        if flashed != image:
            fail("%s (%d bytes) is not the ELF's load image at 0x%08x (%d bytes)"
                 % (bin_path, len(flashed), cfg.flash_origin, len(image)))
    if hex_path is not None:
        failures.extend(check_hex(elf, cfg, hex_path))
    return failures


def read_intel_hex(path):
    """(bytes by address, start address or None) of an Intel HEX file."""
    memory = {}
    start = None
    base = 0
    try:
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError as e:
        raise ImageError("cannot read %s: %s" % (path, e))
    for number, line in enumerate(lines, 1):
        if not line.startswith(":"):
            raise ImageError("%s:%d: not an Intel HEX record" % (path, number))
        try:
            record = bytes.fromhex(line[1:])
        except ValueError:
            raise ImageError("%s:%d: not an Intel HEX record" % (path, number))
        if len(record) < 5 or len(record) != record[0] + 5:
            raise ImageError("%s:%d: record length does not match" % (path, number))
        if sum(record) & 0xFF:
            raise ImageError("%s:%d: bad record checksum" % (path, number))
        kind, offset, payload = record[3], (record[1] << 8) | record[2], record[4:-1]
        if kind == 0:
            for i, b in enumerate(payload):
                memory[base + offset + i] = b
        elif kind == 1:
            break
        elif kind == 2:
            base = int.from_bytes(payload, "big") << 4
        elif kind == 4:
            base = int.from_bytes(payload, "big") << 16
        elif kind in (3, 5):
            start = int.from_bytes(payload, "big")
    return memory, start


def check_hex(elf, cfg, hex_path):
    failures = []
    origin, image = elf.flash_image()
    memory, start = read_intel_hex(hex_path)
    if not memory:
        return ["%s holds no data" % hex_path]
    low, high = min(memory), max(memory) + 1
    if low != origin or high != origin + len(image):
        failures.append("%s covers 0x%08x..0x%08x, the ELF loads 0x%08x..0x%08x"
                        % (hex_path, low, high, origin, origin + len(image)))
    else:
        differing = [a for a in range(low, high) if memory.get(a, 0) != image[a - origin]]
        if differing:
            failures.append("%s differs from the ELF's load image at 0x%08x" % (hex_path, differing[0]))
    if start is not None and start != elf.entry:
        failures.append("%s starts at 0x%08x, the ELF at 0x%08x" % (hex_path, start, elf.entry))
    return failures


def usage(elf, cfg):
    """Flash and RAM figures of the image."""
    start, image = elf.flash_image()
    flash_used = start + len(image) - cfg.flash_origin
    ram = [s for s in elf.allocated_sections()
           if in_range(s["addr"], s["size"], cfg.ram_origin, cfg.ram_size)]
    static_ram = max((s["addr"] + s["size"] for s in ram), default=cfg.ram_origin) - cfg.ram_origin
    data = sum(s["size"] for s in ram if s["type"] != Elf.SHT_NOBITS)
    bss = sum(s["size"] for s in ram if s["type"] == Elf.SHT_NOBITS)
    return dict(flash_used=flash_used, static_ram=static_ram, data=data, bss=bss,
                stack_left=cfg.ram_size - static_ram)


def check_fits(elf, cfg):
    u = usage(elf, cfg)
    failures = []
    if u["flash_used"] > cfg.flash_size:
        failures.append("flash: %d bytes used, more than the %d available"
                        % (u["flash_used"], cfg.flash_size))
    if u["stack_left"] < cfg.min_stack:
        failures.append("RAM: %d bytes of static data leave %d bytes for the stack, less than %d"
                        % (u["static_ram"], u["stack_left"], cfg.min_stack))
    return failures


def report(elf, cfg):
    u = usage(elf, cfg)

    def kib(n):
        return "%g KiB" % (n / 1024)

    return "\n".join([
        "%s, linked at 0x%08x" % (os.path.basename(elf.path), cfg.flash_origin),
        "  flash:      %7d B of %d B (%s) used, %.1f %%, %d B free"
        % (u["flash_used"], cfg.flash_size, kib(cfg.flash_size),
           100.0 * u["flash_used"] / cfg.flash_size, cfg.flash_size - u["flash_used"]),
        "  static RAM: %7d B of %d B (%s): .data %d B, .bss %d B"
        % (u["static_ram"], cfg.ram_size, kib(cfg.ram_size), u["data"], u["bss"]),
        "  RAM left for the stack and the heap: %d B (the stack keeps at least %d B)"
        % (u["stack_left"], cfg.min_stack),
    ]) + "\n"


def dfu_crc(data):
    """The suffix's CRC: CRC-32 (as zlib's) without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def check_dfu(dfu_path, cfg, bin_path=None):
    try:
        with open(dfu_path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ImageError("cannot read %s: %s" % (dfu_path, e))
    if len(data) < DFU_SUFFIX_LENGTH:
        return ["%s is too short (%d bytes) to carry a DFU suffix" % (dfu_path, len(data))]
    suffix = data[-DFU_SUFFIX_LENGTH:]
    _device, product, vendor, bcd_dfu = struct.unpack_from("<HHHH", suffix, 0)  # any device release
    signature = suffix[8:11]
    length = suffix[11]
    (crc,) = struct.unpack_from("<I", suffix, 12)
    failures = []
    fail = failures.append
    if signature != b"UFD":
        fail("DFU signature is %r, not b'UFD'" % signature)
    if length != DFU_SUFFIX_LENGTH:
        fail("DFU suffix length is %d, not %d" % (length, DFU_SUFFIX_LENGTH))
    if vendor != cfg.vendor:
        fail("DFU vendor ID is 0x%04x, not 0x%04x" % (vendor, cfg.vendor))
    if product != cfg.product:
        fail("DFU product ID is 0x%04x, not 0x%04x" % (product, cfg.product))
    if bcd_dfu not in (0x0100, 0x011A):
        fail("DFU specification release 0x%04x is neither 1.0 nor 1.1a" % bcd_dfu)
    expected_crc = dfu_crc(data[:-4])
    if crc != expected_crc:
        fail("DFU CRC is 0x%08x, the file's is 0x%08x" % (crc, expected_crc))
    if bin_path is not None:
        try:
            with open(bin_path, "rb") as f:
                payload = f.read()
        except OSError as e:
            raise ImageError("cannot read %s: %s" % (bin_path, e))
        if data[:-DFU_SUFFIX_LENGTH] != payload:
            fail("%s without its suffix is not %s" % (dfu_path, bin_path))
    return failures


def selftest(args, cfg):
    """Puts one fault at a time into a copy of the image files and requires
    the check concerned to find something it did not find in the image as
    built. Whether the image as built passes is the other checks' business:
    its findings are only shown here."""
    problems = []
    base = Elf(args.image, cfg.nm)
    start, image = base.flash_image()
    words = list(struct.unpack_from("<%dI" % VECTOR_COUNT, image, 0))
    default_word = base.symbols[cfg.default_handler][0] | 1

    def baseline(label, failures):
        for failure in failures:
            print("note: the image as built already fails %s: %s" % (label, failure))
        return set(failures)

    layout_baseline = baseline("layout", check_layout(base, cfg, args.bin, args.hex))
    fits_baseline = baseline("fits", check_fits(base, cfg))
    dfu_baseline = baseline("dfu", check_dfu(args.dfu, cfg, args.bin))

    with tempfile.TemporaryDirectory() as tmp:
        def copy(path, name):
            target = os.path.join(tmp, name)
            shutil.copyfile(path, target)
            return target

        def patch(path, offset, new_bytes):
            with open(path, "r+b") as f:
                f.seek(offset)
                f.write(new_bytes)

        def expect(label, failures, known):
            new = [f for f in failures if f not in known]
            if new:
                print("rejected as it should be: %s (%s)" % (label, new[0]))
            else:
                problems.append("not detected: " + label)

        def elf_with_vector(index, value, label):
            path = copy(args.image, "fault.elf")
            patch(path, base.file_offset(start + 4 * index), struct.pack("<I", value))
            # The .bin and .hex are left as built: the table check alone must see it.
            expect(label, check_layout(Elf(path, cfg.nm), cfg, args.bin, args.hex), layout_baseline)

        elf_with_vector(0, words[0] - 4, "initial stack pointer below the top of RAM")
        elf_with_vector(RESET_VECTOR, words[RESET_VECTOR] & ~1, "reset vector without the Thumb bit")
        elf_with_vector(RESET_VECTOR, cfg.flash_origin + len(image) + 0x100 + 1, "reset vector past the image")
        for name, index in BOUND_HANDLERS.items():
            if words[index] != default_word:
                elf_with_vector(index, default_word, "%s replaced by the default handler" % name)
            else:
                elf_with_vector(index, words[RESET_VECTOR], "%s replaced by the reset handler" % name)
        elf_with_vector(16, words[RESET_VECTOR], "IRQ 0 bound to the reset handler")
        elf_with_vector(2, 0, "NMI vector cleared")
        elf_with_vector(RESERVED_VECTORS[0], default_word, "reserved vector filled in")

        other_bin = copy(args.bin, "fault.bin")
        patch(other_bin, len(image) - 1, bytes([image[-1] ^ 0xFF]))
        expect(".bin differing from the ELF", check_layout(base, cfg, other_bin, args.hex), layout_baseline)

        if args.hex:
            with open(args.hex) as f:
                records = f.read().splitlines()
            for i, line in enumerate(records):
                record = bytearray.fromhex(line[1:])
                if record[3] == 0 and record[0] > 0:
                    record[4] ^= 0xFF
                    record[-1] = (-sum(record[:-1])) & 0xFF
                    records[i] = ":" + record.hex().upper()
                    break
            other_hex = os.path.join(tmp, "fault.hex")
            with open(other_hex, "w") as f:
                f.write("\n".join(records) + "\n")
            expect(".hex differing from the ELF", check_layout(base, cfg, args.bin, other_hex), layout_baseline)

        u = usage(base, cfg)
        small = argparse.Namespace(**vars(cfg))
        small.flash_size = u["flash_used"] - 1
        expect("flash one byte too small", check_fits(base, small), fits_baseline)
        small = argparse.Namespace(**vars(cfg))
        small.min_stack = u["stack_left"] + 1
        expect("stack reserve one byte too large", check_fits(base, small), fits_baseline)

        with open(args.dfu, "rb") as f:
            dfu = f.read()

        def dfu_fault(label, offset_from_end, new_bytes, fix_crc=True):
            data = bytearray(dfu)
            offset = len(data) - offset_from_end
            data[offset:offset + len(new_bytes)] = new_bytes
            if fix_crc:
                data[-4:] = struct.pack("<I", dfu_crc(bytes(data[:-4])))
            path = os.path.join(tmp, "fault.dfu")
            with open(path, "wb") as f:
                f.write(data)
            expect(label, check_dfu(path, cfg, args.bin), dfu_baseline)

        dfu_fault("wrong vendor ID", 12, struct.pack("<H", cfg.vendor ^ 1))
        dfu_fault("wrong product ID", 14, struct.pack("<H", cfg.product ^ 1))
        dfu_fault("signature 'DFU' in place of 'UFD'", 8, b"DFU")
        dfu_fault("suffix length 15", 5, bytes([15]))
        dfu_fault("payload byte changed, CRC left", len(dfu), bytes([dfu[0] ^ 1]), fix_crc=False)
        dfu_fault("CRC off by one", 4, struct.pack("<I", (dfu_crc(dfu[:-4]) + 1) & 0xFFFFFFFF), fix_crc=False)
        dfu_fault("payload byte changed, CRC recomputed", len(dfu), bytes([dfu[0] ^ 1]))

    return problems


def parse_arguments(argv):
    number = lambda text: int(text, 0)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["report", "layout", "fits", "dfu", "selftest"])
    p.add_argument("image", help="the .elf (the .dfu for the dfu command)")
    p.add_argument("--bin", help="the .bin made from the ELF")
    p.add_argument("--hex", help="the .hex made from the ELF")
    p.add_argument("--dfu", help="the .dfu file (selftest)")
    p.add_argument("--output", help="also write the report here (report)")
    p.add_argument("--flash-origin", type=number, default=0x08002000)
    p.add_argument("--flash-size", type=number, default=248 * 1024)
    p.add_argument("--ram-origin", type=number, default=0x20000000)
    p.add_argument("--ram-size", type=number, default=48 * 1024)
    p.add_argument("--min-stack", type=number, default=4096)
    p.add_argument("--vendor", type=number, default=0x1209)
    p.add_argument("--product", type=number, default=0x5752)
    p.add_argument("--reset-handler", default="reset_handler")
    p.add_argument("--default-handler", default="default_handler")
    p.add_argument("--nm", default="arm-none-eabi-nm")
    p.add_argument("--firmware-handlers", type=lambda text: [n for n in text.split(",") if n],
                   default=list(BOUND_HANDLERS),
                   help="comma-separated handlers the firmware itself must define (the rest may stay "
                        "on their weak default)")
    args = p.parse_args(argv)
    if args.command == "selftest" and not (args.bin and args.dfu):
        p.error("selftest needs --bin and --dfu")
    return args


def main(argv):
    args = parse_arguments(argv)
    cfg = args
    try:
        if args.command == "dfu":
            failures = check_dfu(args.image, cfg, args.bin)
        elif args.command == "selftest":
            failures = selftest(args, cfg)
        else:
            elf = Elf(args.image, cfg.nm)
            if args.command == "report":
                text = report(elf, cfg)
                sys.stdout.write(text)
                if args.output:
                    with open(args.output, "w") as f:
                        f.write(text)
                failures = []
            elif args.command == "layout":
                failures = check_layout(elf, cfg, args.bin, args.hex)
            else:
                failures = check_fits(elf, cfg)
    except ImageError as e:
        sys.stderr.write("check_image: %s\n" % e)
        return 2
    for failure in failures:
        sys.stderr.write("check_image %s: %s: %s\n" % (args.command, args.image, failure))
    if failures:
        return 1
    if args.command != "report":
        print("check_image %s: %s: ok" % (args.command, args.image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
