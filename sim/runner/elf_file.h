// The little of a 32-bit little-endian ELF file that a runner needs: the
// machine, the loadable segments at their load (physical) addresses, and the
// symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

class ElfFile {
public:
    static constexpr uint16_t kMachineArm = 40;

    struct Segment {
        uint32_t load_address;  // where the bytes sit in the memory map (LMA)
        uint32_t memory_size;   // bytes beyond the file image are zero
        bool executable;
        std::vector<uint8_t> bytes;
    };
    struct Symbol {
        uint32_t value;
        uint32_t size;
        bool function;
    };

    // Throws std::runtime_error with the path and the reason when the file
    // cannot be read or is not a 32-bit little-endian ELF executable.
    explicit ElfFile(const std::string& path);

    // The machine field of any ELF file (32 or 64 bit), or nullopt when the
    // file cannot be read or is no ELF.
    static std::optional<uint16_t> machine_of(const std::string& path);

    uint16_t machine() const { return machine_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const Symbol* symbol(const std::string& name) const;
    // The function symbols starting at `address` (Thumb bit ignored), joined
    // by "/" where aliases share it.
    std::optional<std::string> function_at(uint32_t address) const;
    // "name+0xoffset" of the function whose extent holds `address`.
    std::optional<std::string> locate(uint32_t address) const;

private:
    uint16_t machine_ = 0;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol> symbols_;
    std::map<uint32_t, std::set<std::string>> functions_;
    std::map<uint32_t, std::pair<uint32_t, std::string>> extents_;  // start: size, name
};

}  // namespace sim
