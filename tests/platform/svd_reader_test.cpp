// The SVD reader that the layout checks (and the peripheral models' tests)
// rely on: a reader that quietly lost registers or mis-resolved derivedFrom
// would make those checks prove nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/svd.h"

namespace {

// Exercises what the vendor files use: prolog, comments, entities,
// inherited register properties, derivedFrom (also forward and chained),
// the three forms of a field position and the three number notations.
const char* const sample = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- a comment before the root -->
<device schemaVersion="1.1" xmlns:xs="http://www.w3.org/2001/XMLSchema-instance">
  <name>SAMPLE</name>
  <size>0x20</size>
  <resetValue>0x0</resetValue>
  <peripherals>
    <peripheral derivedFrom="UARTA">
      <name>UARTB</name>
      <baseAddress>0x40004400</baseAddress>
      <interrupt><name>UARTB_IRQ</name><value>38</value></interrupt>
    </peripheral>
    <peripheral>
      <name>UARTA</name>
      <description>Serial &amp; more &lt;port&gt;</description>
      <baseAddress>0x40013800</baseAddress>
      <size>16</size>
      <access>read-write</access>
      <interrupt>
        <name>UARTA_IRQ</name>
        <description>global interrupt</description>
        <value>37</value>
      </interrupt>
      <registers>
        <register>
          <name>SR</name>
          <addressOffset>0x0</addressOffset>
          <resetValue>0x00C0</resetValue>
          <fields>
            <field><name>TXE</name><bitOffset>7</bitOffset><bitWidth>1</bitWidth><access>read-only</access></field>
            <field><name>RXNE</name><lsb>5</lsb><msb>5</msb></field>
            <!-- a comment among the fields -->
            <field><name>WIDE</name><bitRange>[31:24]</bitRange></field>
          </fields>
        </register>
        <register>
          <name>BRR</name>
          <addressOffset>8</addressOffset>
          <size>0x20</size>
          <access>write-only</access>
          <fields>
            <field><name>FRACTION</name><bitOffset>#0</bitOffset><bitWidth>#100</bitWidth></field>
            <field><name>MANTISSA</name><bitOffset>4</bitOffset><bitWidth>12</bitWidth></field>
          </fields>
        </register>
      </registers>
    </peripheral>
    <peripheral derivedFrom="UARTB">
      <name>UARTC</name>
      <baseAddress>0x40004800</baseAddress>
    </peripheral>
    <peripheral derivedFrom="UARTA">
      <name>OTHER</name>
      <baseAddress>0x50000000</baseAddress>
      <registers>
        <register><name>ONLY</name><addressOffset>0x10</addressOffset></register>
      </registers>
    </peripheral>
  </peripherals>
</device>
)";

// Walks one parsed sample from the device down to its fields. Look-ups by name return pointers
// that are null for an unknown name, so each pointer is asserted before it is followed: an ASSERT
// ends the test there, while an EXPECT would go on and dereference null.
TEST(SvdReader, ReadsPeripheralsRegistersAndFields) {
    std::string error;
    const auto device = svd::parse(sample, &error);
    ASSERT_TRUE(device.has_value()) << error;
    EXPECT_EQ("SAMPLE", device->name);
    // The sample declares UARTB, UARTA, UARTC and OTHER, so a derived peripheral counts as an
    // entry of its own and is not folded into its original.
    ASSERT_EQ(4u, device->peripherals.size());

    const svd::Peripheral* a = device->peripheral("UARTA");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0x40013800u, a->base_address);
    EXPECT_TRUE(a->derived_from.empty());
    ASSERT_EQ(2u, a->registers.size());

    const svd::Register* sr = a->reg("SR");
    ASSERT_NE(nullptr, sr);
    EXPECT_EQ(0u, sr->offset);
    // SR gives no size, so the nearest enclosing value applies: the peripheral's 16 wins over the
    // device's 0x20. Without that order this would read 32.
    EXPECT_EQ(16u, sr->size_bits);  // from the peripheral
    EXPECT_EQ("read-write", sr->access);
    // The register's own 0x00C0 takes precedence over the device-wide 0x0, and the leading zeros
    // do not matter.
    EXPECT_EQ(0xC0u, sr->reset_value);

    const svd::Register* brr = a->reg("BRR");
    ASSERT_NE(nullptr, brr);
    EXPECT_EQ(8u, brr->offset);
    // BRR states 0x20 itself, which overrides the peripheral's 16. With SR above, this covers both
    // the inherited and the overridden case under one parent.
    EXPECT_EQ(32u, brr->size_bits);
    EXPECT_EQ("write-only", brr->access);
    EXPECT_EQ(0u, brr->reset_value);  // from the device

    // Each row pairs a field with the position its notation must resolve to. WIDE is written
    // [31:24], so its offset is the low end, 24, and its width is 31 - 24 + 1 = 8, giving
    // 0xFF000000. FRACTION has its numbers in binary: #100 is 4, so its mask is 0xF. RXNE has
    // equal lsb and msb, which is a width of 1 and not 0.
    const struct {
        const svd::Register* reg;
        const char* field;
        unsigned offset;
        unsigned width;
        uint32_t mask;
    } fields[] = {
        {sr, "TXE", 7, 1, 0x80},          {sr, "RXNE", 5, 1, 0x20},          {sr, "WIDE", 24, 8, 0xFF000000},
        {brr, "FRACTION", 0, 4, 0x000F}, {brr, "MANTISSA", 4, 12, 0xFFF0},
    };
    for (const auto& f : fields) {
        const svd::Field* found = f.reg->field(f.field);
        ASSERT_NE(nullptr, found) << f.field;
        EXPECT_EQ(f.offset, found->bit_offset) << f.field;
        EXPECT_EQ(f.width, found->bit_width) << f.field;
        // The mask sits in register position, not shifted down to bit 0: MANTISSA is twelve ones
        // moved up by 4, 0xFFF0.
        EXPECT_EQ(f.mask, found->mask()) << f.field;
    }
    // TXE's own access replaces the read-write that SR takes from its peripheral, so overriding
    // works at field level too.
    EXPECT_EQ("read-only", sr->field("TXE")->access);
    EXPECT_EQ(nullptr, sr->field("NOPE"));
    EXPECT_EQ(nullptr, a->reg("NOPE"));
    EXPECT_EQ(nullptr, device->peripheral("NOPE"));
}

// Resolution must not depend on file order or stop after one step: UARTC reaches its registers
// through UARTB, which in turn has to take them from UARTA further down the file.
TEST(SvdReader, DerivedPeripheralsTakeTheOriginalsRegistersButKeepTheirOwnBase) {
    const auto device = svd::parse(sample);
    ASSERT_TRUE(device.has_value());
    // UARTB comes before its original, UARTC derives from a derived one.
    for (const char* name : {"UARTB", "UARTC"}) {
        const svd::Peripheral* p = device->peripheral(name);
        ASSERT_NE(nullptr, p) << name;
        ASSERT_EQ(2u, p->registers.size()) << name;
        ASSERT_NE(nullptr, p->reg("BRR")) << name;
        EXPECT_EQ(8u, p->reg("BRR")->offset) << name;
        // The width shows that fields come along with the inherited registers, not just register
        // names and offsets.
        EXPECT_EQ(12u, p->reg("BRR")->field("MANTISSA")->bit_width) << name;
    }
    // UARTA sits at 0x40013800. A derivation that copied the whole original over the derived entry
    // would show that address here.
    EXPECT_EQ(0x40004400u, device->peripheral("UARTB")->base_address);
    EXPECT_EQ(0x40004800u, device->peripheral("UARTC")->base_address);
    // The name kept is the direct original as written in the file, even though the registers come
    // from UARTA at the end of the chain.
    EXPECT_EQ("UARTB", device->peripheral("UARTC")->derived_from);
    // Its own register list replaces the original's.
    const svd::Peripheral* other = device->peripheral("OTHER");
    // UARTA has two registers, so merging the lists would give three and ignoring OTHER's own list
    // would give two.
    ASSERT_EQ(1u, other->registers.size());
    EXPECT_NE(nullptr, other->reg("ONLY"));
}

// The look-up is made on the device and searches by interrupt name across peripherals, so the
// caller need not know which peripheral declares it.
TEST(SvdReader, InterruptsAreFoundByNameAndNotInherited) {
    const auto device = svd::parse(sample);
    ASSERT_TRUE(device.has_value());
    // An absent interrupt becomes 0 through value_or, which differs from 37 and 38, so a failed
    // look-up shows as a mismatch instead of reading an empty optional.
    EXPECT_EQ(37u, device->interrupt("UARTA_IRQ").value_or(0));
    EXPECT_EQ(38u, device->interrupt("UARTB_IRQ").value_or(0));
    EXPECT_FALSE(device->interrupt("NOPE").has_value());
    // UARTC declares no interrupt, while both peripherals in its derivation chain do. Anything
    // inherited would make this list non-empty.
    EXPECT_TRUE(device->peripheral("UARTC")->interrupts.empty());
    // Just its own UARTB_IRQ; taking over UARTA's as well would make it 2.
    ASSERT_EQ(1u, device->peripheral("UARTB")->interrupts.size());
}

TEST(SvdReader, DecodesEntitiesAndCharacterReferences) {
    const auto device = svd::parse(
        "<device><name>a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;</name><!-- x --><peripherals>"
        "<peripheral derivedFrom=\"A&amp;B\"><name>C</name><baseAddress>0</baseAddress></peripheral>"
        "<peripheral><name><![CDATA[A&B]]></name><baseAddress>4</baseAddress></peripheral>"
        "</peripherals></device>");
    ASSERT_TRUE(device.has_value());
    // The last two characters come from numeric references: decimal 65 is A and hexadecimal 42,
    // which is 66, is B. The five named entities stand before them.
    EXPECT_EQ("a&b<>\"'AB", device->name);
    // The attribute's entity and the CDATA section name the same peripheral.
    ASSERT_NE(nullptr, device->peripheral("A&B"));
    // C precedes the peripheral it derives from, and its attribute is written with an entity. The
    // match works only if both names are decoded before they are compared; otherwise the original
    // would be unknown and the parse would have failed above.
    EXPECT_EQ("A&B", device->peripheral("C")->derived_from);
}

// Every row must be rejected as a whole, with no partial device returned. The rows range from
// broken XML to well-formed XML with unusable content: a field at bit 30 with width 4 would end at
// bit 33, past the top of a 32-bit register.
TEST(SvdReader, RefusesMalformedInput) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not XML", "hello"},
        {"unclosed element", "<device><peripherals></device>"},
        {"unterminated comment", "<device><!-- </device>"},
        {"wrong root", "<board><peripherals/></board>"},
        {"no peripherals", "<device><name>X</name></device>"},
        {"unknown original",
         "<device><peripherals><peripheral derivedFrom=\"NONE\"><name>A</name><baseAddress>0</baseAddress>"
         "</peripheral></peripherals></device>"},
        {"derivation loop",
         "<device><peripherals>"
         "<peripheral derivedFrom=\"B\"><name>A</name><baseAddress>0</baseAddress></peripheral>"
         "<peripheral derivedFrom=\"A\"><name>B</name><baseAddress>4</baseAddress></peripheral>"
         "</peripherals></device>"},
        {"no base address", "<device><peripherals><peripheral><name>A</name></peripheral></peripherals></device>"},
        {"bad number",
         "<device><peripherals><peripheral><name>A</name><baseAddress>0xZZ</baseAddress></peripheral>"
         "</peripherals></device>"},
        {"field beyond 32 bits",
         "<device><peripherals><peripheral><name>A</name><baseAddress>0</baseAddress><registers><register>"
         "<name>R</name><addressOffset>0</addressOffset><fields><field><name>F</name><bitOffset>30</bitOffset>"
         "<bitWidth>4</bitWidth></field></fields></register></registers></peripheral></peripherals></device>"},
        {"register arrays (not read)",
         "<device><peripherals><peripheral><name>A</name><baseAddress>0</baseAddress><registers><register>"
         "<dim>4</dim><name>R%s</name><addressOffset>0</addressOffset></register></registers></peripheral>"
         "</peripherals></device>"},
        {"unknown entity", "<device><name>&bogus;</name><peripherals/></device>"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case starts with an empty message; one left over
        // from an earlier row would satisfy the check below.
        std::string error;
        EXPECT_FALSE(svd::parse(c.text, &error).has_value()) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// Runs against the real register description, where the sample cannot show whether large inputs
// and the file's own use of derivedFrom are handled.
TEST(SvdReader, ReadsTheReferenceFile) {
    const svd::Device* device = svd::reference_device();
    ASSERT_NE(nullptr, device) << svd::reference().error;
    EXPECT_EQ("STM32F103", device->name);
    // GPIOB..GPIOG and USART2/3 are derived in the file.
    const svd::Peripheral* gpioa = device->peripheral("GPIOA");
    const svd::Peripheral* gpiog = device->peripheral("GPIOG");
    ASSERT_NE(nullptr, gpioa);
    ASSERT_NE(nullptr, gpiog);
    EXPECT_EQ("GPIOA", gpiog->derived_from);
    // The sizes must match before the loop, since it uses one index for both lists. Equal order is
    // expected as well, because entries are compared position by position.
    ASSERT_EQ(gpioa->registers.size(), gpiog->registers.size());
    for (size_t i = 0; i < gpioa->registers.size(); ++i) {
        EXPECT_EQ(gpioa->registers[i].name, gpiog->registers[i].name);
        EXPECT_EQ(gpioa->registers[i].offset, gpiog->registers[i].offset);
        EXPECT_EQ(gpioa->registers[i].fields.size(), gpiog->registers[i].fields.size());
    }
    // A file that cannot be opened gives an empty result, not an exception, and the error argument
    // may be left out.
    EXPECT_FALSE(svd::load("/nonexistent/file.svd").has_value());
}

}  // namespace
