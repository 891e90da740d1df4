// CMSIS-SVD reader: a minimal XML reader (elements, attributes, text,
// comments, CDATA, the five predefined entities and numeric character
// references) and the mapping of the SVD elements the tests use.
#include "svd.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace svd {
namespace {

// ---------------------------------------------------------------- XML ----

struct Element {
    std::string name;
    // Pairs stay in document order and repeated names are kept; attribute() answers with the first
    // match.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // concatenated character data directly inside
    // The vector holds the type being defined, which std::vector permits since C++17.
    std::vector<Element> children;

    // Looks at direct children only and gives the first match, or null when there is none, which
    // the mapper reads as "element not stated". The pointer aims into children and lasts only
    // while that vector is unchanged.
    const Element* child(std::string_view child_name) const {
        for (const Element& c : children)
            if (c.name == child_name) return &c;
        return nullptr;
    }
    const std::string* attribute(std::string_view attribute_name) const {
        for (const auto& [key, value] : attributes)
            if (key == attribute_name) return &value;
        return nullptr;
    }
};

// Recursive descent over one cursor, pos_. Each step tests the text at the cursor with at() and
// moves past what it accepted. The reader keeps a view of the text, so the text must outlive it.
class XmlReader {
public:
    explicit XmlReader(std::string_view text) : text_(text) {}

    bool read_document(Element& root) {
        skip_misc();
        if (!at("<")) return fail("no root element");
        if (!read_element(root)) return false;
        skip_misc();
        // Only white space, comments and similar markup may follow the root, so the cursor must
        // have reached the end; a second root element fails here.
        if (pos_ != text_.size()) return fail("text after the root element");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Near the end substr gives a shorter piece, which compares unequal, so no separate length
    // check is needed. pos_ may equal text_.size() but not exceed it, or substr throws.
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    bool fail(const std::string& what) {
        if (error_.empty()) {
            unsigned line = 1;
            for (size_t i = 0; i < pos_ && i < text_.size(); ++i)
                if (text_[i] == '\n') ++line;
            error_ = "line " + std::to_string(line) + ": " + what;
        }
        return false;
    }

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // Defined by what ends a name, so colons, hyphens and dots belong to it, and a namespace
    // prefix stays part of the name.
    static bool is_name_char(char c) {
        return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'';
    }

    void skip_spaces() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }

    // Searches from the cursor and lands just behind the terminator. When it is not found the
    // cursor stays put, so the reported line is where the markup began.
    bool skip_past(std::string_view terminator) {
        const size_t end = text_.find(terminator, pos_);
        if (end == std::string_view::npos) return fail("unterminated markup");
        pos_ = end + terminator.size();
        return true;
    }

    // Prolog, processing instructions, comments, document type, white space.
    void skip_misc() {
        // These items can follow one another in any number and order, so the loop runs until none
        // of them is at the cursor.
        for (;;) {
            skip_spaces();
            if (at("<?")) {
                if (!skip_past("?>")) return;
            } else if (at("<!--")) {
                // Comments must be tested before the general "<!" case, which would end at the
                // first '>' inside the comment.
                if (!skip_past("-->")) return;
            } else if (at("<!") && !at("<![CDATA[")) {
                if (!skip_past(">")) return;
            } else {
                return;
            }
        }
    }

    // Gives an empty string, without moving, when no name character is at the cursor; callers test
    // for that.
    std::string read_name() {
        const size_t start = pos_;
        while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Appends to out and never clears it, so text split by child elements or comments accumulates.
    // It makes one pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
    // "<".
    bool decode(std::string_view raw, std::string& out) {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t end = raw.find(';', i);
            if (end == std::string_view::npos) return fail("unterminated entity");
            const std::string_view entity = raw.substr(i + 1, end - i - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (!entity.empty() && entity[0] == '#') {
                // The size test guards entity[1]. For "&#x41;" the entity is "#x41", the digits
                // are "41" in base 16, and code 65 gives 'A'; "&#176;" is past 0x7F and gives '?'.
                const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
                const std::string digits(entity.substr(hex ? 2 : 1));
                const unsigned long code = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                // Descriptions are all the tests could meet beyond ASCII;
                // keep them readable rather than exact.
                out += code < 0x80 ? static_cast<char>(code) : '?';
            } else {
                return fail("unknown entity &" + std::string(entity) + ";");
            }
            // Stops on the ';' itself; the loop's increment then steps over it.
            i = end;
        }
        return true;
    }

    // Expects the cursor on '<' and leaves it just behind the element's end. It calls itself for
    // child elements, so the call depth follows the nesting of the document.
    bool read_element(Element& element) {
        ++pos_;  // '<'
        element.name = read_name();
        if (element.name.empty()) return fail("element without a name");
        for (;;) {
            skip_spaces();
            if (pos_ >= text_.size()) return fail("unterminated start tag <" + element.name + ">");
            // An empty-element tag has no content and no end tag, so the element is finished here
            // with no text and no children.
            if (at("/>")) {
                pos_ += 2;
                return true;
            }
            if (at(">")) {
                ++pos_;
                break;
            }
            std::string key = read_name();
            if (key.empty()) return fail("malformed attribute in <" + element.name + ">");
            skip_spaces();
            if (!at("=")) return fail("attribute " + key + " without a value");
            ++pos_;
            skip_spaces();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                return fail("unquoted attribute " + key);
            // The opening quote is remembered because the value ends only at the same character; a
            // value in double quotes may contain an apostrophe.
            const char quote = text_[pos_++];
            const size_t end = text_.find(quote, pos_);
            if (end == std::string_view::npos) return fail("unterminated attribute " + key);
            std::string value;
            // pos_ moves only after decoding succeeds, so an entity error is reported on the line
            // where the value starts.
            if (!decode(text_.substr(pos_, end - pos_), value)) return false;
            pos_ = end + 1;
            element.attributes.emplace_back(std::move(key), std::move(value));
        }
        // Content up to the matching end tag.
        for (;;) {
            if (pos_ >= text_.size()) return fail("missing </" + element.name + ">");
            // End tags, comments, CDATA and processing instructions all start with '<', so they
            // are tested before the plain '<' that opens a child.
            if (at("</")) {
                pos_ += 2;
                const std::string closing = read_name();
                skip_spaces();
                // The end tag must name the innermost open element, so crossed tags such as
                // "<a><b></a>" fail here. White space before the '>' is allowed.
                if (closing != element.name || !at(">"))
                    return fail("</" + closing + "> closes <" + element.name + ">");
                ++pos_;
                return true;
            }
            if (at("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (at("<![CDATA[")) {
                // Nine is the length of "<![CDATA[". The section is appended as it stands, without
                // decoding, so an '&' in it remains an '&'.
                pos_ += 9;
                const size_t end = text_.find("]]>", pos_);
                if (end == std::string_view::npos) return fail("unterminated CDATA");
                element.text.append(text_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (at("<?")) {
                if (!skip_past("?>")) return false;
            } else if (at("<")) {
                // The child is built in place and filled through a reference. The reference holds
                // because the nested call grows only the child's own vector, not this one.
                element.children.emplace_back();
                if (!read_element(element.children.back())) return false;
            } else {
                const size_t end = text_.find('<', pos_);
                // Without another '<' the run extends to the end of the text; the next turn of the
                // loop then reports the missing end tag.
                const size_t stop = end == std::string_view::npos ? text_.size() : end;
                if (!decode(text_.substr(pos_, stop - pos_), element.text)) return false;
                pos_ = stop;
            }
        }
    }

    std::string_view text_;
    // Shared by all the reading methods: index of the next unread character, at most text_.size().
    size_t pos_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------- SVD ----

std::string trimmed(std::string_view s) {
    // The kept part is the half-open range from b to e; if everything is white space the two meet
    // and the result is empty.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// scaledNonNegativeInteger: decimal, 0x hexadecimal or #binary.
std::optional<uint64_t> number(std::string_view raw) {
    // Gives no value for empty text or for text that is not wholly a number, so callers can treat
    // a missing and a malformed element alike.
    const std::string s = trimmed(raw);
    if (s.empty()) return std::nullopt;
    // The base is fixed rather than left to strtoull, so a leading zero does not mean octal: "010"
    // is ten.
    int base = 10;
    size_t start = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        start = 2;
    } else if (s[0] == '#') {
        // The '#' is skipped before conversion: "#101" gives 5.
        base = 2;
        start = 1;
    }
    const char* begin = s.c_str() + start;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(begin, &end, base);
    // The first test catches text without digits, such as "#" alone. The second catches leftovers,
    // as in "12abc", and also a bare "0x", which is read as decimal 0 and stops at the 'x'.
    if (end == begin || *end != '\0') return std::nullopt;
    return value;
}

// Register properties that inner levels inherit from outer ones.
struct Defaults {
    // This value holds when neither the device, the peripheral nor the register states a size.
    unsigned size_bits = 32;
    std::string access;
    uint32_t reset_value = 0;
};

// Works in two passes: it first reads the peripherals as written, then fills in inherited
// registers, since a peripheral may derive from one listed later. One mapper serves one document,
// as error is not reset.
class SvdMapper {
public:
    std::optional<Device> map(const Element& root) {
        if (root.name != "device") {
            fail("root element is <" + root.name + ">, not <device>");
            return std::nullopt;
        }
        Device device;
        if (const Element* n = root.child("name")) device.name = trimmed(n->text);
        Defaults defaults;
        if (!read_defaults(root, defaults)) return std::nullopt;
        const Element* peripherals = root.child("peripherals");
        if (peripherals == nullptr) {
            fail("no <peripherals>");
            return std::nullopt;
        }
        // Runs parallel to device.peripherals, with one entry pushed for each peripheral.
        // resolve() uses the same index for both, so they must grow together.
        std::vector<bool> own_registers;
        for (const Element& p : peripherals->children) {
            if (p.name != "peripheral") continue;
            Peripheral peripheral;
            bool own = false;
            if (!read_peripheral(p, defaults, peripheral, own)) return std::nullopt;
            device.peripherals.push_back(std::move(peripheral));
            own_registers.push_back(own);
        }
        // A derived peripheral takes the registers of its original unless it
        // lists its own; originals may themselves be derived, in any order.
        std::vector<int> state(device.peripherals.size(), 0);  // 0 open, 1 resolving, 2 done
        // With A derived from B and B from C, resolving A first resolves C, then copies C's
        // registers to B and B's to A. The later turns for B and C find state 2 and return at
        // once.
        for (size_t i = 0; i < device.peripherals.size(); ++i)
            if (!resolve(device, own_registers, state, i)) return std::nullopt;
        return device;
    }

    // Read by parse() after map() gives no device; holds the first failure.
    std::string error;

private:
    bool fail(const std::string& what) {
        if (error.empty()) error = what;
        return false;
    }

    // Depth-first walk along the derivedFrom chain. No peripherals are added while it runs, so the
    // reference p and the indices stay valid through the recursion.
    bool resolve(Device& device, const std::vector<bool>& own_registers, std::vector<int>& state, size_t i) {
        if (state[i] == 2) return true;
        Peripheral& p = device.peripherals[i];
        // Meeting an entry that is still being resolved means the chain came back to it; a
        // peripheral deriving from itself is caught the same way. Without this test the recursion
        // would not end.
        if (state[i] == 1) return fail("peripheral " + p.name + ": derivedFrom loop");
        state[i] = 1;
        if (!p.derived_from.empty()) {
            // The vector's size is no valid index, so it marks "not found".
            size_t original = device.peripherals.size();
            for (size_t j = 0; j < device.peripherals.size(); ++j)
                if (device.peripherals[j].name == p.derived_from) original = j;
            if (original == device.peripherals.size())
                return fail("peripheral " + p.name + " derives from unknown " + p.derived_from);
            // The original must be complete before its registers are copied, or a chain of two
            // derivations would copy an empty list.
            if (!resolve(device, own_registers, state, original)) return false;
            // Only the registers are taken over here; base address and interrupts remain those the
            // peripheral states itself.
            if (!own_registers[i]) device.peripherals[i].registers = device.peripherals[original].registers;
        }
        state[i] = 2;
        return true;
    }

    // Overwrites just the properties this element states and leaves the rest as passed in, which
    // is how inheritance works. With size 32 on the device, 16 on the peripheral and none on the
    // register, the register gets 16.
    bool read_defaults(const Element& e, Defaults& d) {
        if (const Element* s = e.child("size")) {
            const auto v = number(s->text);
            if (!v) return fail("bad <size> " + s->text);
            d.size_bits = static_cast<unsigned>(*v);
        }
        if (const Element* a = e.child("access")) d.access = trimmed(a->text);
        if (const Element* r = e.child("resetValue")) {
            const auto v = number(r->text);
            if (!v) return fail("bad <resetValue> " + r->text);
            d.reset_value = static_cast<uint32_t>(*v);
        }
        return true;
    }

    // Fills out from one peripheral element. derivedFrom is only recorded here; resolve() follows
    // it once all peripherals are known.
    bool read_peripheral(const Element& p, const Defaults& device_defaults, Peripheral& out,
                         bool& own_registers) {
        own_registers = false;
        const Element* n = p.child("name");
        if (n == nullptr) return fail("peripheral without <name>");
        out.name = trimmed(n->text);
        const std::string where = "peripheral " + out.name;
        // A dim element describes a repeated item. Reading it as a single one would give a wrong
        // map without notice, so it is refused.
        if (p.child("dim") != nullptr) return fail(where + ": <dim> is not supported");

        // A copy, so that what this peripheral states does not reach its siblings.
        Defaults defaults = device_defaults;
        if (const std::string* base = p.attribute("derivedFrom")) out.derived_from = *base;
        if (!read_defaults(p, defaults)) return false;

        // Required of derived peripherals too, as the address is not inherited.
        if (const Element* b = p.child("baseAddress")) {
            const auto v = number(b->text);
            if (!v) return fail(where + ": bad <baseAddress>");
            out.base_address = static_cast<uint32_t>(*v);
        } else {
            return fail(where + " has no <baseAddress>");
        }

        for (const Element& i : p.children) {
            if (i.name != "interrupt") continue;
            const Element* in = i.child("name");
            const Element* iv = i.child("value");
            // A missing value element and an unreadable number both become "no value", so one test
            // below covers them.
            const auto v = iv != nullptr ? number(iv->text) : std::nullopt;
            if (in == nullptr || !v) return fail(where + ": malformed <interrupt>");
            out.interrupts.push_back({trimmed(in->text), static_cast<unsigned>(*v)});
        }

        if (const Element* regs = p.child("registers")) {
            // Set by the presence of the element, not by its content: an empty registers element
            // still keeps a derived peripheral from taking its original's list.
            own_registers = true;
            for (const Element& r : regs->children) {
                // Refused rather than skipped, since skipping would silently lose the registers
                // inside it.
                if (r.name == "cluster") return fail(where + ": <cluster> is not supported");
                if (r.name != "register") continue;
                Register reg;
                if (!read_register(r, defaults, where, reg)) return false;
                out.registers.push_back(std::move(reg));
            }
        }
        return true;
    }

    // The where text names the enclosing peripheral and is extended with the register's name, so a
    // message from a nested field shows the whole path.
    bool read_register(const Element& r, const Defaults& peripheral_defaults, const std::string& where,
                       Register& out) {
        const Element* n = r.child("name");
        if (n == nullptr) return fail(where + ": register without <name>");
        out.name = trimmed(n->text);
        const std::string here = where + " register " + out.name;
        if (r.child("dim") != nullptr) return fail(here + ": <dim> is not supported");
        if (r.attribute("derivedFrom") != nullptr) return fail(here + ": derivedFrom is not supported");
        const Element* o = r.child("addressOffset");
        const auto offset = o != nullptr ? number(o->text) : std::nullopt;
        if (!offset) return fail(here + ": missing or bad <addressOffset>");
        out.offset = static_cast<uint32_t>(*offset);

        // The last level of inheritance: starts from the peripheral's settings, then applies the
        // register's own.
        Defaults d = peripheral_defaults;
        if (!read_defaults(r, d)) return false;
        out.size_bits = d.size_bits;
        out.access = d.access;
        out.reset_value = d.reset_value;

        if (const Element* fields = r.child("fields")) {
            for (const Element& f : fields->children) {
                if (f.name != "field") continue;
                Field field;
                if (!read_field(f, here, field)) return false;
                out.fields.push_back(std::move(field));
            }
        }
        return true;
    }

    bool read_field(const Element& f, const std::string& where, Field& out) {
        const Element* n = f.child("name");
        if (n == nullptr) return fail(where + ": field without <name>");
        out.name = trimmed(n->text);
        const std::string here = where + " field " + out.name;
        // Fields take no part in the inheritance through Defaults; one without its own access
        // element is left as it was constructed.
        if (const Element* a = f.child("access")) out.access = trimmed(a->text);

        // The three ways SVD states a field's position.
        const Element* offset = f.child("bitOffset");
        const Element* width = f.child("bitWidth");
        const Element* lsb = f.child("lsb");
        const Element* msb = f.child("msb");
        const Element* range = f.child("bitRange");
        // The forms are tried in this order and the first one present decides, so lsb, msb and
        // bitRange are ignored when bitOffset is given.
        if (offset != nullptr) {
            const auto o = number(offset->text);
            // The width may be left out beside bitOffset and then counts as one bit.
            const auto w = width != nullptr ? number(width->text) : std::optional<uint64_t>(1);
            if (!o || !w) return fail(here + ": bad bitOffset/bitWidth");
            out.bit_offset = static_cast<unsigned>(*o);
            out.bit_width = static_cast<unsigned>(*w);
        } else if (lsb != nullptr && msb != nullptr) {
            const auto l = number(lsb->text);
            const auto m = number(msb->text);
            // The order is checked before the subtraction below, which is unsigned and would wrap
            // if msb were smaller.
            if (!l || !m || *m < *l) return fail(here + ": bad lsb/msb");
            out.bit_offset = static_cast<unsigned>(*l);
            // Both ends are included: msb 7 and lsb 4 give offset 4 and width 4.
            out.bit_width = static_cast<unsigned>(*m - *l + 1);
        } else if (range != nullptr) {
            const std::string text = trimmed(range->text);
            const size_t colon = text.find(':');
            // Five characters is the shortest possible form, as in "[7:4]".
            if (text.size() < 5 || text.front() != '[' || text.back() != ']' || colon == std::string::npos)
                return fail(here + ": bad bitRange " + text);
            const auto m = number(std::string_view(text).substr(1, colon - 1));
            // In "[7:4]" the colon is at index 2, so the msb is one character from index 1 and the
            // lsb is 5 - 2 - 2 = 1 character from index 3, without the bracket.
            const auto l = number(std::string_view(text).substr(colon + 1, text.size() - colon - 2));
            if (!l || !m || *m < *l) return fail(here + ": bad bitRange " + text);
            out.bit_offset = static_cast<unsigned>(*l);
            out.bit_width = static_cast<unsigned>(*m - *l + 1);
        } else {
            return fail(here + ": no bit position");
        }
        // Applies to all three forms. Offset 31 with width 1 ends exactly at 32 and passes; with
        // width 2 it reaches 33 and fails.
        if (out.bit_width == 0 || out.bit_offset + out.bit_width > 32)
            return fail(here + ": bits outside a 32-bit register");
        return true;
    }
};

}  // namespace

// Linear search by exact, case-sensitive name. The pointer aims into this register's own list, so
// it must not outlive the register or a change to that list; reg() and peripheral() below work the
// same way.
const Field* Register::field(std::string_view field_name) const {
    for (const Field& f : fields)
        if (f.name == field_name) return &f;
    return nullptr;
}

const Register* Peripheral::reg(std::string_view register_name) const {
    for (const Register& r : registers)
        if (r.name == register_name) return &r;
    return nullptr;
}

const Peripheral* Device::peripheral(std::string_view peripheral_name) const {
    for (const Peripheral& p : peripherals)
        if (p.name == peripheral_name) return &p;
    return nullptr;
}

// Interrupts are listed under peripherals, so all of them are searched in document order. If a
// name appears under several peripherals, the first one's number is returned.
std::optional<unsigned> Device::interrupt(std::string_view interrupt_name) const {
    for (const Peripheral& p : peripherals)
        for (const Interrupt& i : p.interrupts)
            if (i.name == interrupt_name) return i.value;
    return std::nullopt;
}

// Runs the two stages in turn: text to element tree, then tree to device. error may be null, and
// is written only on failure.
std::optional<Device> parse(std::string_view text, std::string* error) {
    Element root;
    XmlReader reader(text);
    if (!reader.read_document(root)) {
        if (error != nullptr) *error = reader.error();
        return std::nullopt;
    }
    SvdMapper mapper;
    std::optional<Device> device = mapper.map(root);
    if (!device && error != nullptr) *error = mapper.error;
    return device;
}

std::optional<Device> load(const std::string& path, std::string* error) {
    // Binary mode hands the bytes over unchanged; the reader counts a carriage return as white
    // space, so either line ending works.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = "cannot open " + path;
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // A local string takes the message, so the path can be put in front of it and parse() can be
    // called the same way when the caller passed no error.
    std::string why;
    // The temporary string from str() lives until the end of this statement, long enough for the
    // view that parse() works on.
    std::optional<Device> device = parse(content.str(), &why);
    if (!device && error != nullptr) *error = path + ": " + why;
    return device;
}


}  // namespace svd
