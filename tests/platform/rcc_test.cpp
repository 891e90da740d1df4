// The clock set-up and the peripheral clock/reset operations against a fake
// RCC that behaves as RM0008 7.2/7.3 says: ready flags rise some reads after
// an oscillator is switched on, SYSCLK switches only to a ready source, PLL
// settings and in-use oscillators are protected. Field positions come from
// the SVD, field encodings from the manual, so neither is taken from the
// headers under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "platform/flash.h"
#include "platform/rcc.h"
#include "svd_lookup.h"

namespace {

using svd_lookup::address;
using svd_lookup::field;
using svd_lookup::get;
using svd_lookup::put;

// Both oscillators run at 8 MHz, so a SYSCLK of 8 MHz does not tell which of them drives it; the
// tests look at SWS and PLLSRC for that.
constexpr uint64_t hsi_hz = 8000000;
constexpr uint64_t hse_hz = 8000000;

// SW/SWS encodings (RM0008 7.3.2).
constexpr uint32_t source_hsi = 0b00;
constexpr uint32_t source_hse = 0b01;
constexpr uint32_t source_pll = 0b10;

// Holds the SVD fields as references, so &f.pllon is the same pointer wherever it is taken.
// FakeRcc relies on this when it compares field addresses to recognise the PLL.
struct Fields {
    const svd::Field& hsion = field("RCC", "CR", "HSION");
    const svd::Field& hsirdy = field("RCC", "CR", "HSIRDY");
    const svd::Field& hsitrim = field("RCC", "CR", "HSITRIM");
    const svd::Field& hsical = field("RCC", "CR", "HSICAL");
    const svd::Field& hseon = field("RCC", "CR", "HSEON");
    const svd::Field& hserdy = field("RCC", "CR", "HSERDY");
    const svd::Field& hsebyp = field("RCC", "CR", "HSEBYP");
    const svd::Field& pllon = field("RCC", "CR", "PLLON");
    const svd::Field& pllrdy = field("RCC", "CR", "PLLRDY");
    const svd::Field& sw = field("RCC", "CFGR", "SW");
    const svd::Field& sws = field("RCC", "CFGR", "SWS");
    const svd::Field& hpre = field("RCC", "CFGR", "HPRE");
    const svd::Field& ppre1 = field("RCC", "CFGR", "PPRE1");
    const svd::Field& ppre2 = field("RCC", "CFGR", "PPRE2");
    const svd::Field& adcpre = field("RCC", "CFGR", "ADCPRE");
    const svd::Field& pllsrc = field("RCC", "CFGR", "PLLSRC");
    const svd::Field& pllxtpre = field("RCC", "CFGR", "PLLXTPRE");
    const svd::Field& pllmul = field("RCC", "CFGR", "PLLMUL");
    const svd::Field& usbpre = field("RCC", "CFGR", "OTGFSPRE");  // USBPRE on the F103
    const svd::Field& latency = field("FLASH", "ACR", "LATENCY");
    const uint32_t cr = address("RCC", "CR");
    const uint32_t cfgr = address("RCC", "CFGR");
    const uint32_t acr = address("FLASH", "ACR");
};

const Fields& fields() {
    // Built on the first call, so the SVD lookups run once and not before they are needed.
    static const Fields f;
    return f;
}

// The clock tree as the registers configure it, decoded with RM0008's
// encodings.
struct Tree {
    // The USB clock can be PLL / 1.5, which need not be a whole number of hertz. Three times the
    // clock always is: 72 MHz gives 2 * 72 = 144 MHz, which stands for 48 MHz.
    uint64_t pll = 0, sysclk = 0, hclk = 0, pclk1 = 0, pclk2 = 0, adc = 0, usb_times_3 = 0;
    uint32_t latency = 0;
};

// Takes SYSCLK from SWS, the source in use, not from SW, the source asked for. With PLLSRC set,
// PLLXTPRE clear and PLLMUL 0b0111, the PLL gives 8 MHz * (7 + 2) = 72 MHz.
Tree decode(uint32_t cfgr, uint32_t acr) {
    const Fields& f = fields();
    Tree t;
    // HSI reaches the PLL halved, as 4 MHz, whatever PLLXTPRE says; that bit divides HSE alone.
    const uint64_t pll_in = get(cfgr, f.pllsrc) ? hse_hz / (get(cfgr, f.pllxtpre) ? 2 : 1) : hsi_hz / 2;
    const uint32_t mul = get(cfgr, f.pllmul) + 2;
    // PLLMUL 0b1111 would count as 17 but means x16, like 0b1110, hence the cap.
    t.pll = pll_in * (mul > 16 ? 16 : mul);
    switch (get(cfgr, f.sws)) {
        case source_hsi: t.sysclk = hsi_hz; break;
        case source_hse: t.sysclk = hse_hz; break;
        case source_pll: t.sysclk = t.pll; break;
        default: t.sysclk = 0; break;
    }
    // The divisors skip 32: HPRE 0b1011 is /16 and 0b1100 is /64, so a plain shift would be wrong
    // from there on.
    static const unsigned hpre_div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    const uint32_t hpre = get(cfgr, f.hpre);
    t.hclk = t.sysclk / (hpre < 8 ? 1 : hpre_div[hpre - 8]);
    // Below 0b100 the bus clock is undivided; from there 0b100 is /2, 0b101 is /4, 0b110 is /8 and
    // 0b111 is /16.
    const auto ppre_div = [](uint32_t p) -> uint64_t { return p < 4 ? 1 : (1u << (p - 3)); };
    t.pclk1 = t.hclk / ppre_div(get(cfgr, f.ppre1));
    t.pclk2 = t.hclk / ppre_div(get(cfgr, f.ppre2));
    static const unsigned adc_div[4] = {2, 4, 6, 8};
    t.adc = t.pclk2 / adc_div[get(cfgr, f.adcpre)];
    t.usb_times_3 = get(cfgr, f.usbpre) ? 3 * t.pll : 2 * t.pll;  // clear: PLL / 1.5
    t.latency = get(acr, f.latency);
    return t;
}

// Register contents live in the bus; the model itself keeps just the countdowns and the
// violations. Time passes through reads: a CR read moves the ready flags and a CFGR read moves
// SWS, so code that does not poll sees no progress. A forbidden write is recorded and its
// offending bits are put back, so the run goes on from the state the hardware would hold.
class FakeRcc : public fake::Model {
public:
    // The third CR read after the switch already returns the new flag, since the countdown goes 3,
    // 2, 1, 0 and the value is fetched afterwards. For the PLL, reads made while its input is not
    // ready do not count.
    static constexpr int startup_reads = 3;  // reads of CR before a ready flag follows its switch

    std::vector<std::string> violations;

    bool read(fake::Bus& bus, uint32_t address, uint32_t& value) override {
        const Fields& f = fields();
        if (address == f.cr) {
            // Advance first, then fetch, so that the read which ends the countdown also reports
            // the flag.
            advance_oscillators(bus);
            value = bus.peek(f.cr);
            return true;
        }
        if (address == f.cfgr) {
            advance_switch(bus);
            value = bus.peek(f.cfgr);
            return true;
        }
        return false;
    }

    bool write(fake::Bus& bus, uint32_t address, uint32_t value) override {
        const Fields& f = fields();
        if (address == f.cr) {
            write_cr(bus, value);
            return true;
        }
        if (address == f.cfgr) {
            write_cfgr(bus, value);
            return true;
        }
        if (address == f.acr) {
            bus.poke(f.acr, value);
            // Fewer wait states can break a clock tree that was fine before, so a latency write is
            // checked like a clock change.
            check_tree(bus, "FLASH_ACR write");
            return true;
        }
        return false;
    }

private:
    struct Oscillator {
        const svd::Field* on;
        const svd::Field* ready;
        // CR reads left until the ready flag follows the switch bit, upwards or downwards.
        int countdown;
    };

    void violation(const std::string& what) { violations.push_back(what); }

    uint32_t sws(fake::Bus& bus) const { return get(bus.peek(fields().cfgr), fields().sws); }

    bool pll_uses_hsi(fake::Bus& bus) const { return get(bus.peek(fields().cfgr), fields().pllsrc) == 0; }

    void write_cr(fake::Bus& bus, uint32_t value) {
        const Fields& f = fields();
        const uint32_t old = bus.peek(f.cr);
        // Ready flags and HSICAL keep their old value whatever is written, so software cannot fake
        // a ready oscillator.
        const uint32_t read_only = f.hsirdy.mask() | f.hserdy.mask() | f.pllrdy.mask() | f.hsical.mask();
        uint32_t next = (value & ~read_only) | (old & read_only);
        // A PLL that was switched off counts as running until PLLRDY has fallen too, and it holds
        // on to HSE that long.
        const bool pll_running = get(old, f.pllon) || get(old, f.pllrdy);

        // What the hardware refuses to stop (RM0008 7.3.1).
        if (!get(next, f.hsion) &&
            (sws(bus) == source_hsi || (sws(bus) == source_pll && pll_uses_hsi(bus)))) {
            violation("HSI switched off while it clocks the system");
            next |= f.hsion.mask();
        }
        if (!get(next, f.hseon) &&
            (sws(bus) == source_hse || (pll_running && !pll_uses_hsi(bus)))) {
            violation("HSE switched off while in use");
            next |= f.hseon.mask();
        }
        // The test is on SWS, which changes in a CFGR read. Code that writes SW and then clears
        // PLLON without reading CFGR in between is caught here.
        if (!get(next, f.pllon) && sws(bus) == source_pll) {
            violation("PLL switched off while it clocks the system");
            next |= f.pllon.mask();
        }
        // Looks at the old HSEON and HSERDY, so HSEBYP may be set in the same write that starts
        // HSE, but not later.
        if (get(next, f.hsebyp) != get(old, f.hsebyp) && (get(old, f.hseon) || get(old, f.hserdy))) {
            violation("HSEBYP changed while HSE is on");
            next = (next & ~f.hsebyp.mask()) | (old & f.hsebyp.mask());
        }
        bus.poke(f.cr, next);
        // Compares after the refused bits are restored, so a rejected switch-off or a rewrite of
        // the same value does not restart a countdown.
        for (Oscillator& o : oscillators_)
            if (get(next, *o.on) != get(old, *o.on)) o.countdown = startup_reads;
    }

    void advance_oscillators(fake::Bus& bus) {
        const Fields& f = fields();
        uint32_t cr = bus.peek(f.cr);
        // The PLL comes last in the array and reads the local cr, so an HSERDY that rises in this
        // pass already lets the PLL start counting.
        for (Oscillator& o : oscillators_) {
            const bool on = get(cr, *o.on) != 0;
            // Switch and flag agree: the oscillator is settled, and its countdown must not run on.
            if (on == (get(cr, *o.ready) != 0)) continue;
            if (on && o.on == &f.pllon) {
                // The PLL locks only on a running input.
                const svd::Field& input_ready = pll_uses_hsi(bus) ? f.hsirdy : f.hserdy;
                if (!get(cr, input_ready)) continue;
            }
            if (--o.countdown > 0) continue;
            cr = on ? cr | o.ready->mask() : cr & ~o.ready->mask();
            if (on && o.on == &f.pllon) {
                const Tree t = decode(bus.peek(f.cfgr), bus.peek(f.acr));
                // Checked at lock time because check_tree() sees the PLL only through SYSCLK, and
                // so would miss one that is too fast but not selected yet.
                if (t.pll > 72000000) violation("PLL output above 72 MHz: " + std::to_string(t.pll));
            }
        }
        bus.poke(f.cr, cr);
    }

    void write_cfgr(fake::Bus& bus, uint32_t value) {
        const Fields& f = fields();
        const uint32_t old = bus.peek(f.cfgr);
        // SWS is read-only; a new SW takes effect in advance_switch().
        uint32_t next = (value & ~f.sws.mask()) | (old & f.sws.mask());
        const uint32_t pll_config = f.pllsrc.mask() | f.pllxtpre.mask() | f.pllmul.mask();
        const uint32_t cr = bus.peek(f.cr);
        // The XOR leaves the bits that differ, so writing CFGR with unchanged PLL settings is
        // allowed while the PLL runs. To change them, code must first leave the PLL, clear PLLON
        // and read CR until PLLRDY falls.
        if (((next ^ old) & pll_config) != 0 && (get(cr, f.pllon) || get(cr, f.pllrdy))) {
            violation("PLL configuration written while the PLL is enabled");
            next = (next & ~pll_config) | (old & pll_config);
        }
        bus.poke(f.cfgr, next);
        // Prescalers act at once, before any switch of source: dropping the APB1 divider while
        // running at 72 MHz is reported here.
        check_tree(bus, "RCC_CFGR write");
    }

    // SWS follows SW at the next read, once the selected source is ready.
    void advance_switch(fake::Bus& bus) {
        const Fields& f = fields();
        const uint32_t cfgr = bus.peek(f.cfgr);
        const uint32_t wanted = get(cfgr, f.sw);
        if (wanted == get(cfgr, f.sws)) return;
        const uint32_t cr = bus.peek(f.cr);
        // The unused encoding 0b11 matches no source, so with it SWS stays as it is.
        const bool ready = (wanted == source_hsi && get(cr, f.hsirdy)) || (wanted == source_hse && get(cr, f.hserdy)) ||
                           (wanted == source_pll && get(cr, f.pllrdy));
        if (!ready) return;
        bus.poke(f.cfgr, (cfgr & ~f.sws.mask()) | put(wanted, f.sws));
        // At this point the new source meets the prescalers and wait states already set, so a
        // set-up that raises the latency after the switch fails here.
        check_tree(bus, "SYSCLK switch");
    }

    // The limits of RM0008 7.2 and 3.3.3 on the clocks as they run now.
    void check_tree(fake::Bus& bus, const char* when) {
        const Tree t = decode(bus.peek(fields().cfgr), bus.peek(fields().acr));
        const std::string at = std::string(" (at ") + when + ")";
        if (t.sysclk > 72000000) violation("SYSCLK above 72 MHz" + at);
        if (t.pclk1 > 36000000) violation("APB1 above 36 MHz" + at);
        if (t.adc > 14000000) violation("ADC clock above 14 MHz" + at);
        // Up to 24 MHz needs 0 wait states, up to 48 MHz needs 1, above that 2. Surplus wait
        // states are accepted, so latency may be raised ahead of the switch.
        const uint32_t needed = t.sysclk <= 24000000 ? 0 : t.sysclk <= 48000000 ? 1 : 2;
        if (t.latency < needed) violation("too few flash wait states for " + std::to_string(t.sysclk) + " Hz" + at);
    }

    // Keep the PLL last: advance_oscillators() must settle its inputs before it looks at the PLL.
    Oscillator oscillators_[3] = {
        {&fields().hsion, &fields().hsirdy, 0},
        {&fields().hseon, &fields().hserdy, 0},
        {&fields().pllon, &fields().pllrdy, 0},
    };
};

class ClockSetup : public ::testing::Test {
protected:
    void SetUp() override {
        fake::bus().reset();
        fake::bus().attach(rcc);
    }
    FakeRcc rcc;
};

struct StartState {
    const char* name;
    uint32_t cr;
    uint32_t cfgr;
    uint32_t acr;
};

std::vector<StartState> start_states() {
    const Fields& f = fields();
    // A trim of 0x13 differs from the reset value 0x10, so a set-up that writes the default back
    // is noticed.
    const uint32_t trim = put(0x13, f.hsitrim) | put(0x5A, f.hsical);
    const uint32_t hsi = f.hsion.mask() | f.hsirdy.mask();
    const uint32_t hse = f.hseon.mask() | f.hserdy.mask();
    const uint32_t pll = f.pllon.mask() | f.pllrdy.mask();
    const uint32_t prefetch = 0x30;  // PRFTBE and PRFTBS, the reset value of FLASH_ACR
    // The values agree with decode(). For 72 MHz: PLLMUL 0b0111 is x9, PPRE1 0b100 gives 36 MHz,
    // ADCPRE 0b10 gives 72 / 6 = 12 MHz. For 48 MHz: PLLMUL 0b0100 is x6, PPRE1 gives 24 MHz,
    // ADCPRE 0b01 gives 48 / 4 = 12 MHz. Switch bits and ready flags match in each state, so no
    // oscillator is caught half started.
    return {
        // RM0008 reset values: HSI on and ready, everything else off.
        {"power-on reset", trim | hsi, 0, prefetch},
        // A boot loader that ran at 72 MHz and left it so.
        {"left at 72 MHz on the PLL", trim | hsi | hse | pll,
         put(source_pll, f.sw) | put(source_pll, f.sws) | put(0b100, f.ppre1) | put(0b10, f.adcpre) |
             f.pllsrc.mask() | put(0b0111, f.pllmul),
         prefetch | 2},
        // Or at 48 MHz (x6, USB straight from the PLL) with HSI stopped.
        {"left at 48 MHz, HSI off", trim | hse | pll,
         put(source_pll, f.sw) | put(source_pll, f.sws) | put(0b100, f.ppre1) | put(0b01, f.adcpre) |
             f.pllsrc.mask() | put(0b0100, f.pllmul) | f.usbpre.mask(),
         prefetch | 1},
        // Or on HSE directly, PLL off.
        {"left on HSE", trim | hsi | hse, put(source_hse, f.sw) | put(source_hse, f.sws), prefetch},
    };
}

TEST_F(ClockSetup, Reaches72MHzWithinTheLimitsFromAnyStartingState) {
    const Fields& f = fields();
    for (const StartState& s : start_states()) {
        SCOPED_TRACE(s.name);
        // Poking places the state directly, past the write rules of the model, which would refuse
        // some of these jumps.
        fake::bus().poke(f.cr, s.cr);
        fake::bus().poke(f.cfgr, s.cfgr);
        fake::bus().poke(f.acr, s.acr);
        // One model serves all the start states, so violations of the previous one must go. Old
        // countdowns do no harm: write_cr() reloads them when a switch bit changes.
        rcc.violations.clear();
        // Zeroed so that right values left by the previous state cannot hide a set-up that forgets
        // to store them.
        rcc_ahb_frequency = rcc_apb1_frequency = rcc_apb2_frequency = 0;

        // ASSERT ends the test here, since the registers of an unfinished set-up would only add
        // misleading failures below.
        ASSERT_EQ(fake::Outcome::returned, fake::bus().run([] { rcc_clock_setup_in_hse_8mhz_out_72mhz(); }))
            << "a wait never ended";
        for (const std::string& v : rcc.violations) ADD_FAILURE() << v;

        const uint32_t cr = fake::bus().peek(f.cr);
        const uint32_t cfgr = fake::bus().peek(f.cfgr);
        const Tree t = decode(cfgr, fake::bus().peek(f.acr));
        EXPECT_EQ(source_pll, get(cfgr, f.sws));
        EXPECT_EQ(1u, get(cfgr, f.pllsrc)) << "PLL not fed from the crystal";
        EXPECT_EQ(1u, get(cr, f.hserdy));
        EXPECT_EQ(1u, get(cr, f.pllrdy));
        EXPECT_EQ(72000000u, t.sysclk);
        EXPECT_EQ(72000000u, t.hclk);
        EXPECT_EQ(36000000u, t.pclk1);
        EXPECT_EQ(72000000u, t.pclk2);
        EXPECT_EQ(12000000u, t.adc);
        EXPECT_EQ(3u * 48000000u, t.usb_times_3);
        EXPECT_EQ(2u, t.latency);
        // The factory trimming of the HSI stays.
        EXPECT_EQ(get(s.cr, f.hsitrim), get(cr, f.hsitrim));
        // The globals tell what the registers did.
        EXPECT_EQ(t.hclk, rcc_ahb_frequency);
        EXPECT_EQ(t.pclk1, rcc_apb1_frequency);
        EXPECT_EQ(t.pclk2, rcc_apb2_frequency);
    }
}

TEST_F(ClockSetup, WaitsForEveryReadyFlagItNeeds) {
    // Ready flags that never come must keep the set-up waiting, not let it
    // go on with a stopped clock.
    const Fields& f = fields();
    // Starts from HSI alone, so the set-up has to bring up both HSE and the PLL and meets either
    // stuck flag.
    for (const svd::Field* stuck : {&f.hserdy, &f.pllrdy}) {
        SCOPED_TRACE(stuck->name);
        fake::bus().reset();
        fake::bus().poke(f.cr, f.hsion.mask() | f.hsirdy.mask());
        fake::bus().poke(f.cfgr, 0);
        fake::bus().poke(f.acr, 0x30);
        // A model whose flag never rises: the plain RCC, with that flag
        // forced low on every read.
        struct Stuck : fake::Model {
            FakeRcc& rcc;
            const svd::Field& flag;
            Stuck(FakeRcc& r, const svd::Field& fl) : rcc(r), flag(fl) {}
            bool read(fake::Bus& bus, uint32_t a, uint32_t& v) override {
                if (!rcc.read(bus, a, v)) return false;
                if (a == fields().cr) {
                    // The flag is cleared in the stored register as well as in the returned value.
                    // With v alone changed, advance_switch() would still find the PLL ready and
                    // let SYSCLK move to it.
                    bus.poke(a, bus.peek(a) & ~flag.mask());
                    v &= ~flag.mask();
                }
                return true;
            }
            bool write(fake::Bus& bus, uint32_t a, uint32_t v) override { return rcc.write(bus, a, v); }
        } stuck_model(rcc, *stuck);
        fake::bus().attach(stuck_model);
        // Here runaway is the pass: the set-up must still be waiting when the limit of 5000 given
        // to run() is used up.
        EXPECT_EQ(fake::Outcome::runaway,
                  fake::bus().run([] { rcc_clock_setup_in_hse_8mhz_out_72mhz(); }, 5000));
        // Hanging is not enough, as a set-up could switch first and hang later; SWS shows that
        // SYSCLK never ended up on the PLL.
        EXPECT_NE(source_pll, get(fake::bus().peek(f.cfgr), f.sws)) << "switched to the PLL regardless";
    }
}

// Pairs the enumerators under test with SVD register and field names, so the expected address and
// bit do not come from the enumerators.
struct PeripheralCase {
    const char* name;
    rcc_periph_clken clock;
    rcc_periph_rst reset;
    const char* enable_register;
    const char* enable_field;
    const char* reset_register;
    const char* reset_field;
};

// Rows cover both APB1 and APB2, so an enumerator that leads to the wrong bus register shows up.
const PeripheralCase peripheral_cases[] = {
    {"GPIOA", RCC_GPIOA, RST_GPIOA, "APB2ENR", "IOPAEN", "APB2RSTR", "IOPARST"},
    {"GPIOD", RCC_GPIOD, RST_GPIOD, "APB2ENR", "IOPDEN", "APB2RSTR", "IOPDRST"},
    {"AFIO", RCC_AFIO, RST_AFIO, "APB2ENR", "AFIOEN", "APB2RSTR", "AFIORST"},
    {"USART1", RCC_USART1, RST_USART1, "APB2ENR", "USART1EN", "APB2RSTR", "USART1RST"},
    {"USART3", RCC_USART3, RST_USART3, "APB1ENR", "USART3EN", "APB1RSTR", "USART3RST"},
    {"TIM2", RCC_TIM2, RST_TIM2, "APB1ENR", "TIM2EN", "APB1RSTR", "TIM2RST"},
    {"USB", RCC_USB, RST_USB, "APB1ENR", "USBEN", "APB1RSTR", "USBRST"},
    {"DAC", RCC_DAC, RST_DAC, "APB1ENR", "DACEN", "APB1RSTR", "DACRST"},
};

class PeripheralClocks : public ::testing::Test {
protected:
    void SetUp() override { fake::bus().reset(); }
};

TEST_F(PeripheralClocks, EnableAndDisableChangeOnlyTheirBit) {
    for (const PeripheralCase& c : peripheral_cases) {
        SCOPED_TRACE(c.name);
        const uint32_t reg = address("RCC", c.enable_register);
        const uint32_t bit = field("RCC", c.enable_register, c.enable_field).mask();
        // A mix of set and clear neighbours, with the tested bit clear. For USART1EN, bit 14, it
        // is 0x5A5A1A5A; enabling must give 0x5A5A5A5A and disabling must bring 0x5A5A1A5A back.
        const uint32_t others = 0x5A5A5A5A & ~bit;
        fake::bus().reset();
        fake::bus().poke(reg, others);
        rcc_periph_clock_enable(c.clock);
        EXPECT_EQ(others | bit, fake::bus().peek(reg));
        EXPECT_FALSE(fake::bus().touched_outside(reg, reg));
        rcc_periph_clock_disable(c.clock);
        EXPECT_EQ(others, fake::bus().peek(reg));
    }
}

TEST_F(PeripheralClocks, ResetPulseAssertsThenReleasesOnlyItsBit) {
    for (const PeripheralCase& c : peripheral_cases) {
        SCOPED_TRACE(c.name);
        const uint32_t reg = address("RCC", c.reset_register);
        const uint32_t bit = field("RCC", c.reset_register, c.reset_field).mask();
        // Some other reset bits start out set, so a pulse that writes the bare mask or clears the
        // whole register fails.
        const uint32_t others = 0x00A00001 & ~bit;
        fake::bus().reset();
        fake::bus().poke(reg, others);
        rcc_periph_reset_pulse(c.reset);
        // After the pulse the register holds its starting value again, so the logged writes are
        // what proves that the reset was asserted at all.
        const std::vector<fake::Access> writes = fake::bus().writes_to(reg);
        // Must be an ASSERT: front() and back() on an empty list are undefined.
        ASSERT_GE(writes.size(), 2u);
        EXPECT_EQ(others | bit, writes.front().value) << "reset not asserted alone";
        EXPECT_EQ(others, writes.back().value) << "reset not released";
        EXPECT_FALSE(fake::bus().touched_outside(reg, reg));
    }
}

}  // namespace
