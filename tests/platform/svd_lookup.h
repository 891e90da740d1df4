// Look-ups in the vendor's register description for the platform tests.
// A name that the file does not have throws, which fails the test that asked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/svd.h"

namespace svd_lookup {

inline const svd::Device& device() {
    const svd::Device* d = svd::reference_device();
    if (d == nullptr) throw std::runtime_error("cannot read the SVD file: " + svd::reference().error);
    return *d;
}

inline const svd::Peripheral& peripheral(const std::string& name) {
    const svd::Peripheral* p = device().peripheral(name);
    if (p == nullptr) throw std::runtime_error("SVD has no peripheral " + name);
    return *p;
}

inline const svd::Register& reg(const std::string& p, const std::string& r) {
    const svd::Register* found = peripheral(p).reg(r);
    if (found == nullptr) throw std::runtime_error("SVD has no register " + p + "." + r);
    return *found;
}

inline uint32_t address(const std::string& p, const std::string& r) {
    return peripheral(p).base_address + reg(p, r).offset;
}

inline const svd::Field& field(const std::string& p, const std::string& r, const std::string& f) {
    const svd::Field* found = reg(p, r).field(f);
    if (found == nullptr) throw std::runtime_error("SVD has no field " + p + "." + r + "." + f);
    return *found;
}

// The field's value within a register value, and a register value holding
// `value` in that field.
inline uint32_t get(uint32_t register_value, const svd::Field& f) {
    return (register_value & f.mask()) >> f.bit_offset;
}
inline uint32_t put(uint32_t value, const svd::Field& f) { return (value << f.bit_offset) & f.mask(); }

}  // namespace svd_lookup
