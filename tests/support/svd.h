// A small reader of CMSIS-SVD device descriptions (the vendor's register
// layout), for tests that check our constants and peripheral models against
// it. It reads what those tests need: peripherals with their base address
// (derivedFrom resolved), interrupts, registers with offset, size, access and
// reset value, and fields with bit offset and width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svd {

struct Field {
    std::string name;
    unsigned bit_offset = 0;
    unsigned bit_width = 0;
    std::string access;  // empty when the file gives none at field level

    // The field's bits in place in its register.
    [[nodiscard]] uint32_t mask() const {
        const uint32_t ones = bit_width >= 32 ? 0xFFFFFFFFu : ((1u << bit_width) - 1u);
        return ones << bit_offset;
    }
};

struct Register {
    std::string name;
    uint32_t offset = 0;       // from the peripheral's base address
    unsigned size_bits = 32;   // inherited from peripheral/device when absent
    std::string access;        // inherited likewise; may stay empty
    uint32_t reset_value = 0;  // inherited likewise
    std::vector<Field> fields;

    [[nodiscard]] const Field* field(std::string_view field_name) const;
};

struct Interrupt {
    std::string name;
    unsigned value = 0;
};

struct Peripheral {
    std::string name;
    std::string derived_from;  // empty unless the file said derivedFrom
    uint32_t base_address = 0;
    std::vector<Register> registers;    // copied from the base when derived
    std::vector<Interrupt> interrupts;  // only the peripheral's own

    [[nodiscard]] const Register* reg(std::string_view register_name) const;
};

struct Device {
    std::string name;
    std::vector<Peripheral> peripherals;

    [[nodiscard]] const Peripheral* peripheral(std::string_view peripheral_name) const;
    // The interrupt of that name, whichever peripheral lists it.
    [[nodiscard]] std::optional<unsigned> interrupt(std::string_view interrupt_name) const;
};

// Parses SVD text. On failure returns nothing and, if `error` is given,
// describes the first problem.
std::optional<Device> parse(std::string_view text, std::string* error = nullptr);

// Reads and parses a file.
std::optional<Device> load(const std::string& path, std::string* error = nullptr);

// The device description shipped in reference/, read once per program.
// Null if it cannot be read; `error` then says why. Inline, because the
// path (WIRROW_SVD_PATH) is a definition given to the users of this
// library, not to the library itself.
struct Reference {
    std::optional<Device> device;
    std::string error;
};

inline const Reference& reference() {
    static const Reference loaded = [] {
        Reference r;
#ifdef WIRROW_SVD_PATH
        r.device = load(WIRROW_SVD_PATH, &r.error);
#else
        r.error = "WIRROW_SVD_PATH is not defined";
#endif
        return r;
    }();
    return loaded;
}

inline const Device* reference_device() {
    const Reference& r = reference();
    return r.device ? &*r.device : nullptr;
}

}  // namespace svd
