/*
 * Runs the encoder and decoder over tables of inputs, then joins them in a round trip of all 256
 * byte values. The table tests fill the output with a marker first, so a missing NUL or a write
 * past the stated size shows up. Both calls return a count or -1, so the result has to be checked
 * before it serves as a length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv_base64.h"

namespace {

struct EncodeCase {
    // A std::string because the bytes may include a NUL: the last row passes its length of 4,
    // without which the leading zero would make it empty.
    std::string bytes;
    const char *text;
};
const EncodeCase kEncode[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"abcd", "YWJjZA=="},
    {std::string("\x00\xff\xfe\x3f", 4), "AP/+Pw=="},
};

TEST(KivBase64, EncodeTable)
{
    for (const EncodeCase &c : kEncode) {
        char out[64];
        memset(out, 'x', sizeof out);
        int32_t n = kiv_base64_encode(c.bytes.data(), (int32_t)c.bytes.size(), out, sizeof out);
        EXPECT_EQ(n, (int32_t)strlen(c.text)) << c.text;
        EXPECT_STREQ(out, c.text);
    }
}

TEST(KivBase64, EncodeNeedsRoomForTheTextAndItsNul)
{
    char out[5];
    EXPECT_EQ(kiv_base64_encode("abc", 3, out, 5), 4);   // (3 + 2) / 3 * 4 + 1
    EXPECT_STREQ(out, "YWJj");
    memset(out, 'x', sizeof out);
    EXPECT_EQ(kiv_base64_encode("abc", 3, out, 4), -1);
    EXPECT_EQ(out[0], '\0');   // never left holding garbage
    EXPECT_EQ(out[1], 'x');    // and never written past what it could hold
    EXPECT_EQ(kiv_base64_encode("abc", 3, out, 0), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(kiv_base64_encode("abc", -1, out, sizeof out), -1);
}

struct DecodeCase {
    const char *text;
    int32_t length;
    // Must stay below 16, since the test reads out[out_size] as a guard byte after the call.
    uint32_t out_size;
    // Three bytes for every four characters, so "YQ==" gives 3 and not 1; -1 means the text was
    // refused.
    int32_t expect;
    std::string bytes;   // the first `expect` bytes
};
const DecodeCase kDecode[] = {
    {"YWJj", -1, 3, 3, "abc"},
    {"YWI=", -1, 3, 3, std::string("ab\0", 3)},     // padding counts as zero bytes
    {"YQ==", -1, 3, 3, std::string("a\0\0", 3)},
    {"AP/+Pw==", -1, 6, 6, std::string("\x00\xff\xfe\x3f\0\0", 6)},
    {"YWJjZA==", 4, 3, 3, "abc"},                 // the length limits the text
    {"", -1, 0, 0, ""},
    {"YWJ", -1, 3, -1, ""},                       // not a multiple of 4
    {"YWJj", -1, 2, -1, ""},                      // no room
    {"YW*j", -1, 3, -1, ""},                      // not base64
    {"YW j", -1, 3, -1, ""},
    // Blanks at the ends would be trimmed by the decoder, leaving bytes of
    // the count unwritten.
    {"YWJj    ", -1, 6, -1, ""},
    {"    YWJj", -1, 6, -1, ""},
    {"YWJj\n\n\n\n", -1, 6, -1, ""},
};

TEST(KivBase64, DecodeTable)
{
    for (const DecodeCase &c : kDecode) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof out);
        int32_t n = kiv_base64_decode(c.text, c.length, out, c.out_size);
        EXPECT_EQ(n, c.expect) << c.text;
        // A refusal gives -1, which would become a huge length as size_t.
        if (n > 0) {
            EXPECT_EQ(std::string((char *)out, (size_t)n), c.bytes) << c.text;
        }
        EXPECT_EQ(out[c.out_size], 0xAA) << "wrote past the out size for " << c.text;
    }
}

TEST(KivBase64, RoundTripOfEveryByteValue)
{
    std::string bytes;
    for (int i = 0; i < 256; i++)
        bytes += (char)i;
    // 256 bytes need (256 + 2) / 3 * 4 = 344 characters and a NUL, so 400 is enough.
    char text[400];
    int32_t n = kiv_base64_encode(bytes.data(), (int32_t)bytes.size(), text, sizeof text);
    ASSERT_EQ(n, 344);
    uint8_t back[258];
    ASSERT_EQ(kiv_base64_decode(text, n, back, sizeof back), 258);   // 256 + two padding zeros
    EXPECT_EQ(std::string((char *)back, 256), bytes);
}

}  // namespace
