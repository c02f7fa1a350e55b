/*
 * Tests hex decoding and encoding. A table drives the decoder through accepted and refused inputs,
 * fixed strings check the encoder's digits, its terminator and the room it needs, and a last test
 * sends the 256 byte values through both and compares the result with the input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv_hex.h"

namespace {

struct DecodeCase {
    const char *text;
    int32_t length;
    uint32_t out_size;
    int32_t expect;
    std::string bytes;
};
const DecodeCase kDecode[] = {
    {"0aFF", -1, 2, 2, "\x0a\xff"},
    {"00ff7F80", -1, 4, 4, std::string("\x00\xff\x7f\x80", 4)},
    {"0aFFzz", 4, 2, 2, "\x0a\xff"},   // only `length` characters are read
    {"", -1, 0, 0, ""},
    {"0g", -1, 1, -1, ""},
    {"abc", -1, 2, -1, ""},            // odd length
    {"0aff", -1, 1, -1, ""},           // no room
    // Only digits: a number parser would take a sign or a blank in a pair.
    {"+f", -1, 1, -1, ""},
    {"-1", -1, 1, -1, ""},
    {" f", -1, 1, -1, ""},
    {"f ", -1, 1, -1, ""},
    {"0x", -1, 1, -1, ""},
    {"\tf", -1, 1, -1, ""},
};

TEST(KivHex, DecodeTable)
{
    for (const DecodeCase &c : kDecode) {
        // The largest out_size in the table is 4, so out[c.out_size] stays inside these 8 bytes,
        // and the 0xAA fill lets that byte show a write past the limit.
        uint8_t out[8];
        memset(out, 0xAA, sizeof out);
        int32_t n = kiv_hex_decode(c.text, c.length, out, c.out_size);
        EXPECT_EQ(n, c.expect) << '"' << c.text << '"';
        if (n > 0) {
            EXPECT_EQ(std::string((char *)out, (size_t)n), c.bytes) << c.text;
        }
        EXPECT_EQ(out[c.out_size], 0xAA) << "wrote past the out size for " << c.text;
    }
}

TEST(KivHex, EncodeIsLowerCaseAndNeedsRoomForTheNul)
{
    char out[9];
    EXPECT_EQ(kiv_hex_encode("\x0a\xff\x00\x7f", 4, out, 9), 8);
    EXPECT_STREQ(out, "0aff007f");
    memset(out, 'x', sizeof out);
    // Four bytes need 8 digits and a NUL, so 8 is one short: the call fails and leaves an empty
    // string, with out[1] untouched.
    EXPECT_EQ(kiv_hex_encode("\x0a\xff\x00\x7f", 4, out, 8), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(kiv_hex_encode("", 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kiv_hex_encode("", 0, out, 0), -1);
}

TEST(KivHex, RoundTripOfEveryByteValue)
{
    std::string bytes;
    for (int i = 0; i < 256; i++)
        bytes += (char)i;
    // 256 * 2 digits plus the NUL.
    char text[513];
    ASSERT_EQ(kiv_hex_encode(bytes.data(), 256, text, sizeof text), 512);
    uint8_t back[256];
    ASSERT_EQ(kiv_hex_decode(text, -1, back, sizeof back), 256);
    EXPECT_EQ(std::string((char *)back, 256), bytes);
}

}  // namespace
