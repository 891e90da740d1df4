// A fake memory behind the register seam, for running the platform drivers
// on the host without the simulator. Plain storage by default; small models
// of a peripheral's register behaviour (ready flags, set/reset registers,
// write-only bits) can claim addresses. Every access is logged. The core's
// cycle counter (DWT_CYCCNT) counts as if each access took kAccessCycles.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

enum class Op { read, write };

struct Access {
    Op op;
    uint32_t address;
    uint32_t value;
    unsigned size;  // bytes
};

class Bus;

// A peripheral's behaviour at the addresses it claims. Both hooks return
// false for addresses they leave to the plain storage.
class Model {
public:
    virtual ~Model() = default;
    virtual bool read(Bus& bus, uint32_t address, uint32_t& value) = 0;
    virtual bool write(Bus& bus, uint32_t address, uint32_t value) = 0;
    // The driver lets `cycles` core cycles pass (platform::wait_cycles).
    virtual void waited(Bus&, uint32_t /*cycles*/) {}
};

enum class Outcome { returned, escaped, runaway };

class Bus {
public:
    static constexpr uint32_t kAccessCycles = 4;

    // Forgets storage, log, models, scripts and the core state.
    void reset();

    // Storage access without logging and without the models.
    uint32_t peek(uint32_t address) const;
    void poke(uint32_t address, uint32_t value);

    void attach(Model& model) { models_.push_back(&model); }

    // The next reads of `address` return these values in turn, then the
    // storage again.
    void script_reads(uint32_t address, std::vector<uint32_t> values);

    // Seam entry points.
    uint32_t read(uint32_t address, unsigned size);
    void write(uint32_t address, uint32_t value, unsigned size);
    // Counts as one access for the runaway guard.
    void wait(uint32_t cycles);

    // Runs `body` (which calls drivers). Returns `escaped` when a model
    // called escape(), `runaway` when the body made more than
    // `access_limit` accesses (a wait that would never end).
    Outcome run(const std::function<void()>& body, unsigned long access_limit = 100000);
    // Leaves the running body at once (e.g. a model that saw a reset).
    [[noreturn]] void escape();

    const std::vector<Access>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    std::vector<Access> writes_to(uint32_t address) const;
    unsigned reads_of(uint32_t address) const;
    // Whether any access outside [first, last] happened.
    bool touched_outside(uint32_t first, uint32_t last) const;

    bool primask = false;
    uint32_t cycles = 0;  // what DWT_CYCCNT reads
    unsigned wait_for_interrupt_calls = 0;
    uint64_t waited_cycles = 0;  // platform::wait_cycles

private:
    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, std::vector<uint32_t>> scripts_;
    std::vector<Model*> models_;
    std::vector<Access> log_;
    unsigned long accesses_ = 0;
    unsigned long access_limit_ = 0;
};

Bus& bus();

}  // namespace fake
