/*
 * Draws a title line and a picture of connector pins into an image in memory and sends it to an
 * SSD1306 panel. Three fonts are computed at compile time from one set of 5 x 8 drawings, so the
 * running code only looks up finished columns. The title functions write the first 256 bytes of
 * the image and the pinout function the rest, so either part can be redrawn without the other.
 * Nothing becomes visible until wirrow_oled_update runs, and that needs a panel found by
 * wirrow_oled_setup.
 */
#include "lib/wirrow_oled.h"

#include <cstring>

#include "lib/oled_ssd1306.h"

namespace fw {

namespace {

constexpr unsigned kWidth = 128;
constexpr unsigned kHeight = 64;
// A page is 8 rows high and has one byte per column, so these 256 bytes are rows 0-15; the picture
// starts at row 16.
constexpr unsigned kTitleBytes = 2 * kWidth;  // pages 0 and 1

// ---------------------------------------------------------------- fonts

// The drawings all three fonts are made from: characters 32-126, 5 columns
// by 8 rows, row 0 at the top. Capitals and digits use rows 0-6, the
// descenders of the small letters row 7 (and then leave row 0 free).
constexpr const char* kGlyphs[95][8] = {
    {".....", ".....", ".....", ".....", ".....", ".....", ".....", "....."},  // space
    {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#..", "....."},  // !
    {".#.#.", ".#.#.", ".#.#.", ".....", ".....", ".....", ".....", "....."},  // quote
    {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#.", "....."},  // #
    {"..#..", ".####", "#.#..", ".###.", "..#.#", "####.", "..#..", "....."},  // $
    {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##", "....."},  // %
    {".##..", "#..#.", "#.#..", ".#...", "#.#.#", "#..#.", ".##.#", "....."},  // &
    {"..#..", "..#..", ".#...", ".....", ".....", ".....", ".....", "....."},  // apostrophe
    {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#.", "....."},  // (
    {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#...", "....."},  // )
    {".....", "..#..", "#.#.#", ".###.", "#.#.#", "..#..", ".....", "....."},  // *
    {".....", "..#..", "..#..", "#####", "..#..", "..#..", ".....", "....."},  // +
    {".....", ".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."},  // ,
    {".....", ".....", ".....", "#####", ".....", ".....", ".....", "....."},  // -
    {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "....."},  // .
    {".....", "....#", "...#.", "..#..", ".#...", "#....", ".....", "....."},  // /
    {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."},  // 0
    {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."},  // 1
    {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....."},  // 2
    {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", "....."},  // 3
    {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....."},  // 4
    {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....."},  // 5
    {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....."},  // 6
    {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", "....."},  // 7
    {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....."},  // 8
    {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....."},  // 9
    {".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."},  // :
    {".....", ".....", ".##..", ".##..", ".....", ".##..", "..#..", ".#..."},  // ;
    {"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#.", "....."},  // <
    {".....", ".....", "#####", ".....", "#####", ".....", ".....", "....."},  // =
    {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#...", "....."},  // >
    {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#..", "....."},  // ?
    {".###.", "#...#", "....#", ".##.#", "#.#.#", "#.#.#", ".###.", "....."},  // @
    {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....."},  // A
    {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####.", "....."},  // B
    {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....."},  // C
    {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###..", "....."},  // D
    {"#####", "#....", "#....", "####.", "#....", "#....", "#####", "....."},  // E
    {"#####", "#....", "#....", "####.", "#....", "#....", "#....", "....."},  // F
    {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####", "....."},  // G
    {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "....."},  // H
    {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."},  // I
    {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##..", "....."},  // J
    {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#", "....."},  // K
    {"#....", "#....", "#....", "#....", "#....", "#....", "#####", "....."},  // L
    {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", "....."},  // M
    {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "....."},  // N
    {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....."},  // O
    {"####.", "#...#", "#...#", "####.", "#....", "#....", "#....", "....."},  // P
    {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#", "....."},  // Q
    {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#", "....."},  // R
    {".####", "#....", "#....", ".###.", "....#", "....#", "####.", "....."},  // S
    {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "....."},  // T
    {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###.", "....."},  // U
    {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....."},  // V
    {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#.", "....."},  // W
    {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#", "....."},  // X
    {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#..", "....."},  // Y
    {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####", "....."},  // Z
    {".###.", ".#...", ".#...", ".#...", ".#...", ".#...", ".###.", "....."},  // [
    {".....", "#....", ".#...", "..#..", "...#.", "....#", ".....", "....."},  // backslash
    {".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###.", "....."},  // ]
    {"..#..", ".#.#.", "#...#", ".....", ".....", ".....", ".....", "....."},  // ^
    {".....", ".....", ".....", ".....", ".....", ".....", ".....", "#####"},  // _
    {".#...", "..#..", "...#.", ".....", ".....", ".....", ".....", "....."},  // `
    {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."},  // a
    {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####.", "....."},  // b
    {".....", ".....", ".###.", "#....", "#....", "#...#", ".###.", "....."},  // c
    {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####", "....."},  // d
    {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."},  // e
    {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#...", "....."},  // f
    {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."},  // g
    {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."},  // h
    {".....", "..#..", ".....", ".##..", "..#..", "..#..", ".###.", "....."},  // i
    {".....", "...#.", ".....", "..##.", "...#.", "...#.", "#..#.", ".##.."},  // j
    {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "....."},  // k
    {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."},  // l
    {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#", "....."},  // m
    {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "....."},  // n
    {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."},  // o
    {".....", ".....", "####.", "#...#", "#...#", "####.", "#....", "#...."},  // p
    {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", "....#"},  // q
    {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."},  // r
    {".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."},  // s
    {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##.", "....."},  // t
    {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", "....."},  // u
    {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....."},  // v
    {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", "....."},  // w
    {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....."},  // x
    {".....", ".....", "#...#", "#...#", "#...#", ".####", "....#", ".###."},  // y
    {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####", "....."},  // z
    {"...#.", "..#..", "..#..", ".#...", "..#..", "..#..", "...#.", "....."},  // {
    {"..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "....."},  // |
    {".#...", "..#..", "..#..", "...#.", "..#..", "..#..", ".#...", "....."},  // }
    {".....", ".....", ".#...", "#.#.#", "...#.", ".....", ".....", "....."},  // ~
};

// Outside the 5 x 8 cell nothing is lit, which lets make_font_14px ask for neighbours beyond the
// edge. `glyph` is the character code less 32 and is not checked.
constexpr bool lit(unsigned glyph, int x, int y) {
    if (x < 0 || y < 0 || x >= 5 || y >= 8) return false;
    return kGlyphs[glyph][y][x] == '#';
}

// 5 x 8: the drawings as they are.
constexpr std::array<std::array<uint8_t, 5>, 95> make_font_8px() {
    // Each column is one byte with row 0 in bit 0, the same order as in the image. The left column
    // of "A" covers rows 1-6: 0x7E.
    std::array<std::array<uint8_t, 5>, 95> font{};
    for (unsigned g = 0; g < 95; ++g)
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 8; ++y)
                if (lit(g, x, y)) font[g][x] = static_cast<uint8_t>(font[g][x] | (1u << y));
    return font;
}

// 6 x 10: the middle column twice, rows 1 and 5 twice, the descender row
// at the bottom.
constexpr std::array<std::array<uint16_t, 6>, 97> make_font_10px() {
    // The source column and row for each target one. The left column of "A", source rows 1-6,
    // lands on target rows 1-8, which is 0x1FE.
    constexpr int kColumn[6] = {0, 1, 2, 2, 3, 4};
    constexpr int kRow[10] = {0, 1, 1, 2, 3, 4, 5, 5, 6, 7};
    std::array<std::array<uint16_t, 6>, 97> font{};
    for (unsigned g = 0; g < 95; ++g)
        for (int c = 0; c < 6; ++c)
            for (int r = 0; r < 10; ++r)
                if (lit(g, kColumn[c], kRow[r])) font[g][c] = static_cast<uint16_t>(font[g][c] | (1u << r));
    return font;  // 127 and 128 stay blank
}

// 9 x 14: every pixel doubled, the outer corners of diagonal steps filled
// in (so that slopes run smooth), and the doubled middle column folded into
// one (a lone upright stroke there keeps two pixels of width). Glyphs with
// a descender move up one row to fit the 14 rows.
constexpr std::array<std::array<uint16_t, 9>, 95> make_font_14px() {
    std::array<std::array<uint16_t, 9>, 95> font{};
    for (unsigned g = 0; g < 95; ++g) {
        // Anything lit in row 7 counts, so ",", ";" and "_" move up as "g" does.
        bool descender = false;
        for (int x = 0; x < 5; ++x) descender = descender || lit(g, x, 7);
        const int shift = descender ? 1 : 0;
        // Looks up the drawing with the shift applied: for a descender, y 0-6 means rows 1-7. The
        // neighbour tests also ask for y -1 and 7.
        auto p = [g, shift](int x, int y) { return lit(g, x, y + shift); };
        // Width before folding: source column x fills entries 2x and 2x + 1, source row y fills
        // bits 2y and 2y + 1.
        uint16_t wide[10] = {};
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 5; ++x) {
                bool e[4] = {p(x, y), p(x, y), p(x, y), p(x, y)};  // top left, top right, bottom left, bottom right
                if (!p(x, y)) {
                    const bool up = p(x, y - 1), down = p(x, y + 1), left = p(x - 1, y), right = p(x + 1, y);
                    // A quarter is filled when just the two sides it touches are lit and the pixel
                    // diagonally between them is not. In "A", pixel (0,0) has lit neighbours to
                    // the right and below, so its bottom right quarter is set: bit 1 of the second
                    // column, which turns 0x3FFC into 0x3FFE.
                    e[0] = up && left && !down && !right && !p(x - 1, y - 1);
                    e[1] = up && right && !down && !left && !p(x + 1, y - 1);
                    e[2] = down && left && !up && !right && !p(x - 1, y + 1);
                    e[3] = down && right && !up && !left && !p(x + 1, y + 1);
                }
                // The low bit of k picks the column of the quarter, the high bit its row.
                for (int k = 0; k < 4; ++k)
                    if (e[k]) wide[2 * x + (k & 1)] = static_cast<uint16_t>(wide[2 * x + (k & 1)] | (1u << (2 * y + k / 2)));
            }
        for (int c = 0; c < 4; ++c) font[g][c] = wide[c];
        // Entries 4 and 5 both stem from source column 2. Merging them brings the width from 10 to
        // 9, so the entries after them move down by one.
        font[g][4] = static_cast<uint16_t>(wide[4] | wide[5]);
        for (int c = 5; c < 9; ++c) font[g][c] = wide[c + 1];
        // Where column 2 is lit and column 1 is not, folding would leave a stroke one pixel thin,
        // so target column 3 gets the same two rows. Where column 1 is lit, column 3 is filled
        // there already.
        for (int y = 0; y < 7; ++y)
            if (p(2, y) && !p(1, y)) font[g][3] = static_cast<uint16_t>(font[g][3] | (3u << (2 * y)));
    }
    return font;
}

// A descender glyph must leave row 0 free to move up.
constexpr bool descenders_fit() {
    // A glyph lit in both row 0 and row 7 would lose its top row to the shift in make_font_14px. A
    // new drawing that does so stops the build at the static_assert.
    for (unsigned g = 0; g < 95; ++g) {
        bool top = false, bottom = false;
        for (int x = 0; x < 5; ++x) {
            top = top || lit(g, x, 0);
            bottom = bottom || lit(g, x, 7);
        }
        if (top && bottom) return false;
    }
    return true;
}
static_assert(descenders_fit());

}  // namespace

constexpr std::array<std::array<uint8_t, 5>, 95> font_8px = make_font_8px();
// Two entries more than the others, because draw_label looks up codes up to 128, which is index
// 96.
constexpr std::array<std::array<uint16_t, 6>, 97> font_10px = make_font_10px();
constexpr std::array<std::array<uint16_t, 9>, 95> font_14px = make_font_14px();

// Pins down the generators at compile time, so a changed rule or a changed "A" shows up here. 0x09
// is rows 0 and 3, the top edge and the crossbar.
static_assert(font_8px['A' - 32] == std::array<uint8_t, 5>{0x7E, 0x09, 0x09, 0x09, 0x7E});
static_assert(font_10px['A' - 32] == std::array<uint16_t, 6>{0x1FE, 0x011, 0x011, 0x011, 0x011, 0x1FE});
static_assert(font_14px['A' - 32] ==
              std::array<uint16_t, 9>{0x3FFC, 0x3FFE, 0x00C7, 0x00C3, 0x00C3, 0x00C3, 0x00C7, 0x3FFE, 0x3FFC});

namespace {

// ---------------------------------------------------------------- image

bool wirrow_oled_present = false;
// Page-major like the controller's RAM: byte page * 128 + x, bit b = row
// page * 8 + b.
uint8_t wirrow_oled_display[kWidth * kHeight / 8];

// Sets pixels but does not clear them, so callers start from a cleared area. Positions off the
// panel are dropped. Pixel (10, 20) is bit 4 of byte 2 * 128 + 10 = 266.
void set_pixel(unsigned x, unsigned y) {
    if (x >= kWidth || y >= kHeight) return;
    wirrow_oled_display[(y / 8) * kWidth + x] = static_cast<uint8_t>(wirrow_oled_display[(y / 8) * kWidth + x] | (1u << (y % 8)));
}

void draw_column(unsigned x, unsigned top, uint16_t column, unsigned rows) {
    for (unsigned r = 0; r < rows; ++r)
        if ((column >> r) & 1u) set_pixel(x, top + r);
}

// Both corners are included: 0 to 1 is two pixels wide.
void fill(unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned y = y0; y <= y1; ++y)
        for (unsigned x = x0; x <= x1; ++x) set_pixel(x, y);
}

// The cast comes first because char may be signed, which would make codes above 127 negative.
// Whatever lies outside 33-126 is drawn as a space.
const std::array<uint16_t, 9>& glyph_14px(char c) {
    const auto code = static_cast<unsigned char>(c);
    return font_14px[code >= 33 && code <= 126 ? code - 32 : 0];
}

// One title column: rows 1-14, the two title bytes assigned.
void title_column(int x, uint16_t column) {
    // Bits 0-6 go to rows 1-7 in the first page and bits 7-13 to rows 8-14 in the second, so
    // 0x3FFC is stored as 0xF8 and 0x7F. Plain assignment lets a new glyph replace an old one
    // without clearing. x is not checked, so callers must keep it within 0-127.
    wirrow_oled_display[x] = static_cast<uint8_t>(column << 1);
    wirrow_oled_display[kWidth + x] = static_cast<uint8_t>(column >> 7);
}

// A label of the picture: `text` (not null) with its element's top rows.
struct label_rows_t {
    unsigned cross;
    unsigned short_text;  // 1-3 characters
    unsigned four;        // 4 characters
    unsigned first_line;  // 5 or more: two lines
    unsigned second_line;
};

// Steps of 6 leave a blank column after each glyph, so four characters take 23 columns of the 24
// in a slot. It reads `count` characters without looking for a terminator, so the text must have
// that many.
void draw_text_8px(unsigned x, unsigned top, const char* text, unsigned count) {
    for (unsigned i = 0; i < count; ++i, x += 6) {
        const auto code = static_cast<unsigned char>(text[i]);
        const auto& glyph = font_8px[code >= 33 && code <= 126 ? code - 32 : 0];
        for (unsigned c = 0; c < 5; ++c) draw_column(x + c, top, glyph[c], 8);
    }
}

void draw_label(unsigned x0, const char* text, const label_rows_t& rows) {
    if (text == nullptr) {
        // A cross: both diagonals of a 20 x 20 square.
        for (unsigned k = 0; k < 20; ++k) {
            set_pixel(x0 + 6 + k, rows.cross + k);
            set_pixel(x0 + 6 + k, rows.cross + 19 - k);
        }
        return;
    }
    const size_t length = std::strlen(text);
    if (length == 0) return;
    if (length <= 3) {
        // Shorter labels start further in: three characters stand at offsets 4, 11 and 18, a
        // single one at 12.
        constexpr unsigned kStart[3] = {12, 8, 4};
        unsigned x = x0 + kStart[length - 1];
        for (size_t i = 0; i < length; ++i, x += 7) {
            const auto code = static_cast<unsigned char>(text[i]);
            const auto& glyph = font_10px[code >= 33 && code <= 128 ? code - 32 : 0];
            for (unsigned c = 0; c < 6; ++c) draw_column(x + c, rows.short_text, glyph[c], 10);
        }
        return;
    }
    if (length == 4) {
        draw_text_8px(x0 + 4, rows.four, text, 4);
        return;
    }
    // Four positions on each line; what does not fit in eight is not drawn.
    draw_text_8px(x0 + 4, rows.first_line, text, 4);
    // Six characters leave 2 for this line and eight or more leave 4, so nothing is read past the
    // terminator.
    draw_text_8px(x0 + 4, rows.second_line, text + 4, length >= 8 ? 4 : static_cast<unsigned>(length - 4));
}

void draw_frame(unsigned top, bool bottom) {
    // The key notch over pins 5 and 6 leaves x 52-75 of the top line open.
    fill(0, 51, top, top + 1);
    fill(76, kWidth - 1, top, top + 1);
    // The sides run down to row 63 even without `bottom`; the frame then stays open below.
    fill(0, 1, top, kHeight - 1);
    fill(kWidth - 2, kWidth - 1, top, kHeight - 1);
    if (bottom) fill(0, kWidth - 1, kHeight - 2, kHeight - 1);
}

}  // namespace

// Clearing first means that the update after the panel test sends a blank image.
// wirrow_oled_present must be set before that update, which otherwise returns at once.
void wirrow_oled_setup() {
    wirrow_oled_clear();
    wirrow_oled_present = oled_ssd1306_setup();
    if (!wirrow_oled_present) return;
    oled_ssd1306_test();
    wirrow_oled_update();
}

void wirrow_oled_clear() { std::memset(wirrow_oled_display, 0, sizeof wirrow_oled_display); }

// Clears the whole title, including a text at the right, so call it before wirrow_oled_text_right.
// Null leaves the title empty.
void wirrow_oled_text_left(const char* text) {
    std::memset(wirrow_oled_display, 0, kTitleBytes);
    if (text == nullptr) return;
    // One blank column between glyphs; the last one is cut at column 127.
    for (int x = 1; *text != '\0' && x < static_cast<int>(kWidth); ++text, x += 10) {
        // Glyphs start at columns 1, 11, 21 and so on. The thirteenth, at 121, shows 7 of its 9
        // columns, and later characters are not drawn.
        const auto& glyph = glyph_14px(*text);
        for (int c = 0; c < 9 && x + c < static_cast<int>(kWidth); ++c) title_column(x + c, glyph[c]);
    }
}

// Does not clear the title, so a text at the left stays except where these glyphs cover it.
void wirrow_oled_text_right(const char* text) {
    if (text == nullptr) return;
    // From the last character backwards, its last column at x.
    int x = kWidth - 1;
    // Going backwards keeps the end of a long text and drops its beginning. For "AB", B takes
    // columns 119-127 and A 109-117.
    for (size_t i = std::strlen(text); i > 0 && x >= 0; --i, x -= 10) {
        const auto& glyph = glyph_14px(text[i - 1]);
        for (int c = 8; c >= 0 && x - (8 - c) >= 0; --c) title_column(x - (8 - c), glyph[c]);
    }
}

// `pins` must have 10 entries; a null entry is drawn as a cross and an empty one leaves its place
// blank. Null for the whole array just clears the picture. The title is untouched.
void wirrow_oled_text_pinout(const char* const* pins, bool io_connector) {
    std::memset(wirrow_oled_display + kTitleBytes, 0, sizeof wirrow_oled_display - kTitleBytes);
    if (pins == nullptr) return;
    // Top rows of each kind of element, for the two rows of labels.
    constexpr label_rows_t kIoUpper{19, 24, 25, 20, 30};
    constexpr label_rows_t kIoLower{41, 46, 47, 42, 52};
    // Here the upper labels lie above the frame, which starts at row 39: their crosses cover rows
    // 17-36, those of the lower labels 43-62.
    constexpr label_rows_t kRsCan{17, 22, 23, 18, 28};
    constexpr label_rows_t kIoUnderRsCan{43, 48, 49, 44, 54};
    if (io_connector) draw_frame(16, true);
    else draw_frame(39, false);
    for (unsigned i = 0; i < 10; ++i) {
        // Pin 1 at the right: entries 0 and 1 in the right-most slot.
        const unsigned x0 = (4 - i / 2) * 24;
        // Entries 4 and 5 share the slot at x0 = 48, entry 4 above and entry 5 below.
        const bool upper = i % 2 == 0;
        const label_rows_t& rows = io_connector ? (upper ? kIoUpper : kIoLower) : (upper ? kRsCan : kIoUnderRsCan);
        draw_label(x0, pins[i], rows);
    }
}

void wirrow_oled_update() {
    // Without a panel the drawing functions still work on the image and only the transfer is
    // skipped, so callers need not check.
    if (!wirrow_oled_present) return;
    oled_ssd1306_off();
    oled_ssd1306_display(wirrow_oled_display, sizeof wirrow_oled_display);
    oled_ssd1306_on();
}

}  // namespace fw
