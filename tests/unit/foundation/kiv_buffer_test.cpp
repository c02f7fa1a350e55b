#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_system.h"

namespace {

struct GrowCase {
    uint32_t size, capacity;
    uint64_t need;
    uint32_t expect_capacity;
};
const GrowCase kGrow[] = {
    {100, 100, 101, 125},  // grows by a quarter of the bytes in use
    {0, 0, 10, 10},        // never less than what is needed
    {100, 200, 150, 200},  // enough room: nothing changes
    {100, 110, 111, 125},  // based on the bytes in use, not the old capacity
    {8, 8, 100, 100},      // the need wins over the quarter
};

TEST(KivBuffer, ReserveFollowsTheGrowthRule)
{
    for (const GrowCase &c : kGrow) {
        kiv_buffer buf = {};
        kiv_buffer_init(&buf, c.capacity);
        buf.size = c.size;
        kiv_buffer_reserve(&buf, c.need);
        EXPECT_EQ(buf.capacity, c.expect_capacity) << "size " << c.size << " need " << c.need;
        EXPECT_EQ(buf.size, c.size);
        kiv_buffer_free(&buf);
    }
}

TEST(KivBuffer, ZeroRecordAcceptsAppendsAndResetToZeroFrees)
{
    kiv_buffer buf = {};
    kiv_buffer_append(&buf, "abc", 3);
    EXPECT_EQ(buf.capacity, 3u);
    kiv_buffer_append_be32(&buf, 0x01020304);
    ASSERT_EQ(buf.size, 7u);
    EXPECT_EQ(0, memcmp(buf.data, "abc\x01\x02\x03\x04", 7));
    EXPECT_EQ(kiv_buffer_get_be32(buf.data + 3), 0x01020304u);
    kiv_buffer_reset(&buf, 0);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.size, 0u);
    EXPECT_EQ(buf.capacity, 0u);
}

TEST(KivBuffer, PutNeverChangesSize)
{
    kiv_buffer buf = {};
    kiv_buffer_append(&buf, "ab", 2);
    kiv_buffer_put(&buf, 10, "xy", 2);
    EXPECT_EQ(buf.size, 2u);
    EXPECT_GE(buf.capacity, 12u);
    EXPECT_EQ(0, memcmp(buf.data + 10, "xy", 2));
    kiv_buffer_put_be32(&buf, 0, 0xA0B0C0D0);
    EXPECT_EQ(buf.size, 2u);
    EXPECT_EQ(kiv_buffer_get_be32(buf.data), 0xA0B0C0D0u);
    kiv_buffer_free(&buf);
}

TEST(KivBuffer, InsertInsideMovesTailAndPastEndExtends)
{
    kiv_buffer buf = {};
    kiv_buffer_append(&buf, "abef", 4);
    kiv_buffer_insert(&buf, 2, "cd", 2);
    ASSERT_EQ(buf.size, 6u);
    EXPECT_EQ(std::string((char *)buf.data, 6), "abcdef");
    kiv_buffer_insert(&buf, 10, "zz", 2);
    ASSERT_EQ(buf.size, 12u);
    EXPECT_EQ(std::string((char *)buf.data, 6), "abcdef");
    EXPECT_EQ(std::string((char *)buf.data + 10, 2), "zz");
    kiv_buffer_free(&buf);
}

TEST(KivBuffer, SizeBeyondThirtyTwoBitsIsFatal)
{
    kiv_buffer buf = {};
    kiv_buffer_append(&buf, "a", 1);
    EXPECT_DEATH(kiv_buffer_grow(&buf, UINT32_MAX), "realloc\\(\\)");
    EXPECT_DEATH(kiv_buffer_reserve(&buf, (uint64_t)UINT32_MAX + 1), "realloc\\(\\)");
    kiv_buffer_free(&buf);
}

TEST(KivAlloc, ZeroSizesGiveNullAndNullStringsDuplicateEmpty)
{
    EXPECT_EQ(kiv_malloc(0), nullptr);
    EXPECT_EQ(kiv_calloc(0, 8), nullptr);
    EXPECT_EQ(kiv_calloc(8, 0), nullptr);
    void *p = kiv_malloc(16);
    EXPECT_EQ(kiv_realloc(p, 0), nullptr);
    char *s = kiv_strdup(nullptr);
    EXPECT_STREQ(s, "");
    kiv_free(s);
    wchar_t *w = kiv_wcsdup(nullptr);
    EXPECT_EQ(w[0], L'\0');
    kiv_free(w);
}

TEST(KivAlloc, ExhaustionEndsTheProcessWithTheCallName)
{
    EXPECT_DEATH(kiv_malloc(SIZE_MAX - 16), "malloc\\(\\)");
    EXPECT_DEATH(kiv_calloc(SIZE_MAX / 2, 4), "calloc\\(\\)");
}

TEST(KivSystem, StrerrorFormat)
{
    std::string expect = "(2) " + std::string(strerror(2));
    EXPECT_EQ(std::string(kiv_system_strerror(2)), expect);
    EXPECT_EQ(std::string(kiv_system_strerror_net(ECONNREFUSED)),
              "(" + std::to_string(ECONNREFUSED) + ") " + strerror(ECONNREFUSED));
}

TEST(KivSystem, MemrchrAndLinesToSet)
{
    const char text[] = "a/b/c";
    EXPECT_EQ(kiv_memrchr(text, '/', 5), text + 3);
    EXPECT_EQ(kiv_memrchr(text, '/', 0), nullptr);
    EXPECT_EQ(kiv_memrchr(text, 'x', 5), nullptr);

    kiv_buffer buf = {};
    const char lines[] = "one\r\ntwo\n\n\rone\nthree";
    kiv_buffer_append(&buf, lines, sizeof lines - 1);
    kiv_text_set set;
    set.insert("stale");
    kiv_text_lines_to_set(&buf, &set);
    ASSERT_EQ(set.size(), 3u);
    auto it = set.begin();
    EXPECT_STREQ(*it++, "one");
    EXPECT_STREQ(*it++, "three");
    EXPECT_STREQ(*it++, "two");
    kiv_text_lines_to_set(nullptr, &set);
    EXPECT_TRUE(set.empty());
    kiv_buffer_free(&buf);
}

TEST(KivSystem, Sha1OfKnownText)
{
    uint8_t d[20];
    EXPECT_EQ(kiv_system_sha1("abc", 3, d), 0);
    const uint8_t expect[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(0, memcmp(d, expect, 20));
}

}  // namespace
