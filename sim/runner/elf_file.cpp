/*
 * Reads an ELF image once, in the constructor, into segments and symbol tables that the lookups
 * then search. The whole file is loaded into memory, its header is verified, then the program
 * headers yield the segments and the section headers the symbols. Multi-byte fields go through a
 * bounds-checked reader, so a truncated file throws instead of reading past the buffer. Function
 * symbols are indexed twice: by start address for exact matches and by extent for addresses inside
 * a function.
 */
#include "sim/runner/elf_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kClass32 = 1, kLittleEndian = 1;
constexpr uint16_t kTypeExecutable = 2;
constexpr uint32_t kSegmentLoad = 1, kSegmentExecute = 1;
constexpr uint32_t kSectionSymbols = 2;
constexpr uint8_t kSymbolFunction = 2;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Holds references only, so the data and the path must outlive it.
class Reader {
public:
    Reader(const std::vector<uint8_t>& data, const std::string& path) : data_(data), path_(path) {}
    uint32_t u32(size_t offset) const {
        check(offset, 4);
        // The top byte is widened first because a byte of 0x80 or more shifted by 24 does not fit
        // a signed int.
        return data_[offset] | data_[offset + 1] << 8 | data_[offset + 2] << 16 | uint32_t(data_[offset + 3]) << 24;
    }
    uint16_t u16(size_t offset) const {
        check(offset, 2);
        return static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
    }
    uint8_t u8(size_t offset) const {
        check(offset, 1);
        return data_[offset];
    }
    void check(size_t offset, size_t size) const {
        // Compares by subtraction, since offset + size could wrap. With 100 bytes of data, offset
        // 98 and size 4 fail because only 2 remain.
        if (offset > data_.size() || size > data_.size() - offset)
            throw std::runtime_error(path_ + ": truncated ELF file");
    }

private:
    const std::vector<uint8_t>& data_;
    const std::string& path_;
};

}  // namespace

std::optional<uint16_t> ElfFile::machine_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    uint8_t header[20] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::memcmp(header, kMagic, 4) != 0) return std::nullopt;
    // e_machine sits at offset 18 in both classes; its byte order is the file's.
    return header[5] == kLittleEndian ? static_cast<uint16_t>(header[18] | header[19] << 8)
                                      : static_cast<uint16_t>(header[18] << 8 | header[19]);
}

ElfFile::ElfFile(const std::string& path) {
    const std::vector<uint8_t> data = read_file(path);
    const Reader r(data, path);
    // Covers the whole 32-bit header, and must precede the memcmp below, which reads the buffer
    // unchecked.
    r.check(0, 52);
    if (std::memcmp(data.data(), kMagic, 4) != 0) throw std::runtime_error(path + " is not an ELF file");
    if (r.u8(4) != kClass32 || r.u8(5) != kLittleEndian)
        throw std::runtime_error(path + " is not a 32-bit little-endian ELF file");
    if (r.u16(16) != kTypeExecutable) throw std::runtime_error(path + " is not an executable (linked) ELF file");
    machine_ = r.u16(18);
    entry_ = r.u32(24);
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    for (unsigned i = 0; i < phnum; ++i) {
        const size_t ph = phoff + size_t(i) * phentsize;
        if (r.u32(ph) != kSegmentLoad) continue;
        const uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16),
                       memsz = r.u32(ph + 20), flags = r.u32(ph + 24);
        if (filesz == 0) continue;  // .bss and the like: nothing to load
        // The copy below uses raw iterators, so the range must be proved first.
        r.check(offset, filesz);
        Segment segment{paddr, memsz, (flags & kSegmentExecute) != 0,
                        std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + filesz)};
        segments_.push_back(std::move(segment));
    }

    for (unsigned i = 0; i < shnum; ++i) {
        const size_t sh = shoff + size_t(i) * shentsize;
        if (r.u32(sh + 4) != kSectionSymbols) continue;
        const uint32_t offset = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24),
                       entsize = r.u32(sh + 36);
        // A symbol table's link field is the section index of its string table.
        const size_t strtab = shoff + size_t(link) * shentsize;
        const uint32_t str_offset = r.u32(strtab + 16), str_size = r.u32(strtab + 20);
        r.check(str_offset, str_size);
        // A zero entry size would never advance. A partial last entry is dropped: size 40 with
        // entries of 16 reads those at 0 and 16 only.
        for (uint32_t s = 0; entsize != 0 && s + entsize <= size; s += entsize) {
            const size_t sym = offset + s;
            const uint32_t name = r.u32(sym);
            if (name == 0 || name >= str_size) continue;
            const char* text = reinterpret_cast<const char*>(data.data() + str_offset + name);
            // The length is capped at the table's end, in case the last name has no terminator.
            const std::string symbol_name(text, strnlen(text, str_size - name));
            const bool function = (r.u8(sym + 12) & 0xF) == kSymbolFunction;
            const Symbol symbol{r.u32(sym + 4), r.u32(sym + 8), function};
            // For a repeated name, the first symbol is kept.
            symbols_.emplace(symbol_name, symbol);
            // Weak aliases share an address: every name is kept.
            if (function) {
                functions_[symbol.value & ~1U].insert(symbol_name);
                // Symbols without a size cannot contain an address. Among aliases, the first sized
                // one names the extent.
                if (symbol.size != 0) extents_.emplace(symbol.value & ~1U, std::make_pair(symbol.size, symbol_name));
            }
        }
    }
}

// The pointer refers into the map and is valid while this object lives; an unknown name gives
// null.
const ElfFile::Symbol* ElfFile::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
}

std::optional<std::string> ElfFile::function_at(uint32_t address) const {
    auto it = functions_.find(address & ~1U);
    if (it == functions_.end()) return std::nullopt;
    std::string names;
    for (const std::string& name : it->second) names += (names.empty() ? "" : "/") + name;
    return names;
}

std::optional<std::string> ElfFile::locate(uint32_t address) const {
    // Finds the first function starting after the address, then steps back to the one before. With
    // a start of 0x100 and size 0x20, 0x11E gives "+0x1E", while 0x120 gives nothing.
    auto it = extents_.upper_bound(address);
    if (it == extents_.begin()) return std::nullopt;
    --it;
    const uint32_t offset = address - it->first;
    if (offset >= it->second.first) return std::nullopt;
    char text[16];
    std::snprintf(text, sizeof text, "+0x%X", offset);
    return it->second.second + text;
}

}  // namespace sim
