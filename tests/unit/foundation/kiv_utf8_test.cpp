/*
 * Checks conversion between UTF-8 and wide strings in both directions, through a form that returns
 * a string and one that fills a caller's buffer. The buffer form returns the units written
 * including the terminator, or 0 when the result does not fit, and a length of -1 means terminated
 * input. Malformed input does not fail the conversion: a run of bad units becomes one U+FFFD.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "kiv_utf8.h"

namespace {

class KivUtf8 : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests share the locale it sets up.
    static void SetUpTestSuite() { kiv_locale_init(); }
};

struct ToWideCase {
    const char *name;
    std::string utf8;
    std::wstring wide;
};
// Some literals are split because a hex escape swallows every hex digit after it: "\x80b" would be
// one escape. Rows with an embedded NUL pass a length, since construction from a plain pointer
// would stop at the NUL.
const ToWideCase kToWide[] = {
    {"ascii", "abc", L"abc"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"\u00e9\u20ac\U0001F600"},
    {"bad continuation", "\xC3\x28", L"\ufffd("},
    {"run of bad bytes is one replacement", "a\xFF\xFE\x80" "b", L"a\ufffd" L"b"},
    {"separate bad bytes", "\xFF" "a\xFF", L"\ufffd" L"a\ufffd"},
    {"incomplete at the end", "ok\xE2\x82", L"ok\ufffd"},
    {"overlong encoding", "\xC0\xAF", L"\ufffd"},
    {"encoded surrogate", "\xED\xA0\x80", L"\ufffd"},
    {"embedded NUL with a length", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
};

TEST_F(KivUtf8, ToWideTable)
{
    for (const ToWideCase &c : kToWide) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv_utf8_to_wide_string(c.utf8.data(), (int32_t)c.utf8.size()), c.wide);
        wchar_t out[32];
        uint32_t n = kiv_utf8_to_wide(c.utf8.data(), (int32_t)c.utf8.size(), out, 32);
        // The count includes the terminator: the row with the embedded NUL gives 4, and its text
        // must be rebuilt by length.
        ASSERT_EQ(n, c.wide.size() + 1);
        EXPECT_EQ(std::wstring(out, n - 1), c.wide);
        EXPECT_EQ(out[n - 1], L'\0');
    }
}

TEST_F(KivUtf8, BadPairGivesReplacementThenParenAndTerminator)
{
    wchar_t out[3];
    ASSERT_EQ(kiv_utf8_to_wide("\xC3\x28", -1, out, 3), 3u);
    EXPECT_EQ((uint32_t)out[0], 0xFFFDu);
    EXPECT_EQ(out[1], L'(');
    EXPECT_EQ(out[2], L'\0');
    // Without room for the terminator nothing fits.
    EXPECT_EQ(kiv_utf8_to_wide("\xC3\x28", -1, out, 2), 0u);
}

TEST_F(KivUtf8, ToUtf8)
{
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // 0xD800 is a surrogate and 0x110000 lies just past the last code point; side by side they
    // form one run.
    const Case cases[] = {
        {L"abc", "abc"},
        {L"\u00e9\u20ac\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // Code units that are not characters: one replacement per run.
        {std::wstring(L"a") + (wchar_t)0xD800 + (wchar_t)0x110000 + L"b", "a\xEF\xBF\xBD" "b"},
        {std::wstring(1, (wchar_t)0xDC00), "\xEF\xBF\xBD"},
        {L"", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kiv_wide_to_utf8_string(c.wide.data(), (int32_t)c.wide.size()), c.utf8);
        char out[32];
        uint32_t n = kiv_wide_to_utf8(c.wide.c_str(), -1, out, sizeof out);
        ASSERT_EQ(n, c.utf8.size() + 1);
        EXPECT_EQ(std::string(out), c.utf8);
    }
}

TEST_F(KivUtf8, BufferFormsNeedRoomForTheTerminator)
{
    char out[4];
    // Room is counted in bytes here: the euro sign takes three, plus one for the NUL.
    EXPECT_EQ(kiv_wide_to_utf8(L"\u20ac", -1, out, 4), 4u);
    EXPECT_STREQ(out, "\xE2\x82\xAC");
    EXPECT_EQ(kiv_wide_to_utf8(L"\u20ac", -1, out, 3), 0u);
    wchar_t w[3];
    EXPECT_EQ(kiv_utf8_to_wide("ab", -1, w, 3), 3u);
    EXPECT_EQ(kiv_utf8_to_wide("abc", -1, w, 3), 0u);
}

TEST_F(KivUtf8, NullAndEmptyInputs)
{
    // The buffers start with x so that writing the lone terminator shows. A null input counts as
    // empty even with a length of 5.
    wchar_t w[1] = {L'x'};
    EXPECT_EQ(kiv_utf8_to_wide(nullptr, -1, w, 1), 1u);
    EXPECT_EQ(w[0], L'\0');
    EXPECT_EQ(kiv_utf8_to_wide_string(nullptr, 5), L"");
    EXPECT_EQ(kiv_wide_to_utf8_string(nullptr, -1), "");
    char c[1] = {'x'};
    EXPECT_EQ(kiv_wide_to_utf8(L"", -1, c, 1), 1u);
    EXPECT_EQ(c[0], '\0');
}

// The string forms grow their output: a long text with multi-byte characters
// near the end converts completely, both ways.
TEST_F(KivUtf8, LongTextsRoundTrip)
{
    std::string utf8(200000, 'x');
    utf8 += "\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::wstring wide = kiv_utf8_to_wide_string(utf8.c_str(), -1);
    // 200000 letters plus two characters; the last needs a 32-bit wchar_t to be one unit.
    ASSERT_EQ(wide.size(), 200002u);
    EXPECT_EQ((uint32_t)wide[200001], 0x1F600u);
    std::wstring all_euro(100000, L'\u20ac');
    std::string back = kiv_wide_to_utf8_string(all_euro.c_str(), -1);
    // Each euro sign grows from one unit to three bytes, so the output is three times as long as
    // the input.
    EXPECT_EQ(back.size(), 300000u);
    EXPECT_EQ(kiv_utf8_to_wide_string(back.data(), (int32_t)back.size()), all_euro);
}

TEST_F(KivUtf8, LocaleInitKeepsNumbersInTheCLocale)
{
    kiv_locale_init();   // a second call changes nothing
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
    char text[16];
    snprintf(text, sizeof text, "%.1f", 4.5);
    // A locale with a decimal comma would print 4,5 here.
    EXPECT_STREQ(text, "4.5");
}

}  // namespace
