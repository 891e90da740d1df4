// The board image's flash programmed anew (by the board's bootloader): the
// core runs the new bytes from its next reset.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <set>

#include "sim/runner/unicorn_runner.h"

namespace sim {

bool UnicornRunner::load_application(uint32_t address, std::span<const uint8_t> bytes) {
    if (address < kApplicationBase || uint64_t(address) - kFlashBase + bytes.size() > kFlashSize) return false;
    const uint32_t offset = address - kFlashBase;
    // The polls' hooks sit where the image's symbols put them: they stay in
    // use only while that code is unchanged.
    for (const char* name : {"platform_poll_until_equal", "platform_poll_until_any", "platform_poll_until_equal_pass",
                             "platform_poll_until_any_pass"}) {
        const ElfFile::Symbol* symbol = elf_->symbol(name);
        if (symbol == nullptr) continue;
        const uint32_t begin = (symbol->value & ~1U) - kFlashBase, end = begin + std::max<uint32_t>(symbol->size, 2);
        for (uint32_t at = std::max(begin, offset); at < end && at < offset + bytes.size(); ++at)
            if (flash_[at] != bytes[at - offset]) poll_hooks_valid_ = false;
    }
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + offset);
    // What was translated or counted from the old bytes is stale.
    uc_ctl_remove_cache(uc_, uint64_t(kFlashBase), uint64_t(kFlashBase) + kFlashSize);
    uc_ctl_remove_cache(uc_, uint64_t(0), uint64_t(kFlashSize));
    std::fill(block_costs_.begin(), block_costs_.end(), BlockCost{});
    // The hint instructions of the new code; a site of the old code that is
    // none now is passed by (on_hint finds it no more).
    std::set<uint32_t> hooked;
    for (const Hint& site : hint_sites_) hooked.insert(site.address);
    hint_sites_.clear();
    find_hint_sites(kApplicationBase - kFlashBase, kFlashSize);
    for (const Hint& site : hint_sites_)
        if (!hooked.count(site.address)) add_hint_hook(site.address);
    stack_top_ = *read_word(kApplicationBase);
    return true;
}

}  // namespace sim
