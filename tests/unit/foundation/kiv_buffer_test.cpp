/*
 * Checks how the byte buffer grows, appends, overwrites and inserts, how the allocation wrappers
 * treat zero sizes and exhaustion, and a few system helpers. The later tests read files into a
 * buffer and write a buffer out, using paths under the fixture's tmp. An all-zero record is a
 * valid empty buffer; size counts the bytes in use and capacity the room for them. Death tests run
 * the fatal call in a child process, so the parent's buffer is unchanged and still has to be
 * freed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct GrowCase {
    uint32_t size, capacity;
    uint64_t need;
    uint32_t expect_capacity;
};
// In the first row 100 + 100 / 4 = 125 covers the 101 needed. In the fourth, growing the old
// capacity by a quarter would give 137 instead. In the last, 8 + 2 = 10 falls short, so the need
// of 100 is taken.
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
        // Set by hand without writing any bytes, because the growth rule looks only at the number
        // in use.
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
    // A quarter of zero bytes in use adds nothing, so the capacity is exactly the 3 bytes needed.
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
    // Writes bytes 10 and 11, so there must be room for 12 although only 2 count as used.
    kiv_buffer_put(&buf, 10, "xy", 2);
    EXPECT_EQ(buf.size, 2u);
    EXPECT_GE(buf.capacity, 12u);
    EXPECT_EQ(0, memcmp(buf.data + 10, "xy", 2));
    // Four bytes go over the start while size stays 2, so the last two lie beyond the used part.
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
    // Position 10 lies 4 bytes past the end at 6, so the size becomes 10 + 2 = 12. The test
    // expects nothing particular of the 4 bytes between.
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
    // One byte in use plus UINT32_MAX more makes 2^32, one more than a 32-bit size can hold.
    EXPECT_DEATH(kiv_buffer_grow(&buf, UINT32_MAX), "realloc\\(\\)");
    EXPECT_DEATH(kiv_buffer_reserve(&buf, (uint64_t)UINT32_MAX + 1), "realloc\\(\\)");
    kiv_buffer_free(&buf);
}

TEST(KivBuffer, QuarterBeyondThirtyTwoBitsIsCappedWhenTheNeedFits)
{
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "a 4 GiB block needs a 64-bit address space";
    // Only the size counts for the growth rule, so a record with no block and a
    // large size stands for a large buffer; the block is never touched.
    kiv_buffer buf = {};
    buf.size = 0xF0000000u;
    // The need is 0xF0000001, which fits, but size plus a quarter is 0xF0000000 + 0x3C000000 =
    // 0x12C000000, which does not. The capacity must stop at UINT32_MAX instead of wrapping to a
    // small number.
    kiv_buffer_reserve(&buf, (uint64_t)buf.size + 1);
    EXPECT_EQ(buf.capacity, UINT32_MAX);
    EXPECT_NE(buf.data, nullptr);
    kiv_buffer_free(&buf);
}

TEST(KivAlloc, ZeroSizesGiveNullAndNullStringsDuplicateEmpty)
{
    EXPECT_EQ(kiv_malloc(0), nullptr);
    EXPECT_EQ(kiv_calloc(0, 8), nullptr);
    EXPECT_EQ(kiv_calloc(8, 0), nullptr);
    void *p = kiv_malloc(16);
    // NULL here answers the zero size and is no sign of failure; p must not be used or freed
    // afterwards.
    EXPECT_EQ(kiv_realloc(p, 0), nullptr);
    // A null source still gives an allocated string, which the caller has to free like any other
    // duplicate.
    char *s = kiv_strdup(nullptr);
    EXPECT_STREQ(s, "");
    kiv_free(s);
    wchar_t *w = kiv_wcsdup(nullptr);
    EXPECT_EQ(w[0], L'\0');
    kiv_free(w);
}

TEST(KivAlloc, ExhaustionEndsTheProcessWithTheCallName)
{
    // The checking build's allocator would end the process itself on these
    // sizes; told to give NULL, it leaves the ending to our own message. The
    // death tests re-execute this program, which reads the setting anew.
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already set are kept and ours comes last. The variable has to be in place before the
    // death tests start their children.
    KivScopedEnv may_return_null("ASAN_OPTIONS",
                                 std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1");
    EXPECT_DEATH(kiv_malloc(SIZE_MAX - 16), "malloc\\(\\)");
    // The product of the two arguments does not fit in size_t, so this checks that the overflow is
    // caught, not only a request that is too large.
    EXPECT_DEATH(kiv_calloc(SIZE_MAX / 2, 4), "calloc\\(\\)");
}

TEST(KivSystem, StrerrorFormat)
{
    // Copied into a string before the call under test, since strerror may reuse its buffer.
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
    // The terminating NUL is left out, so "three" ends at the buffer's size with neither a line
    // break nor a NUL after it.
    kiv_buffer_append(&buf, lines, sizeof lines - 1);
    kiv_text_set set;
    set.insert("stale");
    // CR and LF both end a line, empty lines are dropped and the second "one" merges with the
    // first, which leaves 3 entries. "stale" must go, as the set is replaced and not added to.
    kiv_text_lines_to_set(&buf, &set);
    ASSERT_EQ(set.size(), 3u);
    auto it = set.begin();
    // The set is ordered by text and not by position in the buffer, so "three" comes before "two".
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

// Gives n repeatable bytes: 7, 38, 69 and so on, modulo 256. As 31 is odd, each run of 256 bytes
// holds every value once, including NUL, CR and LF.
std::string pattern_bytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(i * 31 + 7);
    return s;
}

class KivBufferFile : public KivTempDirTest {};

TEST_F(KivBufferFile, RegularFileIsAppendedWhole)
{
    for (size_t n : {(size_t)0, (size_t)1, (size_t)2048, (size_t)70000}) {
        std::string data = pattern_bytes(n);
        ASSERT_TRUE(tmp.write("f", data));
        // Both modes must deliver the same bytes, with line ends and NULs untouched.
        for (bool text : {false, true}) {
            kiv_buffer buf = {};
            kiv_buffer_append(&buf, "head", 4);
            EXPECT_EQ(kiv_buffer_read_file(&buf, (tmp / "f").c_str(), text), 0);
            ASSERT_EQ(buf.size, 4 + n);
            EXPECT_EQ(std::string((char *)buf.data, buf.size), "head" + data) << n;
            kiv_buffer_free(&buf);
        }
    }
}

TEST_F(KivBufferFile, FifoFedByAChildIsReadToItsEnd)
{
    // Sizes around the 2048-byte step: an exact multiple ends with an empty read.
    for (size_t n : {(size_t)0, (size_t)2047, (size_t)2048, (size_t)4096, (size_t)10000}) {
        std::string fifo = tmp / ("fifo" + std::to_string(n));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string data = pattern_bytes(n);
        // The child has to be started before the read below: opening a FIFO for reading blocks
        // until a writer opens it, and the child's open waits for the reader in the same way.
        KivChild writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0)
                return 1;
            // In pieces with pauses, so that the reader meets short reads of the pipe.
            for (size_t at = 0; at < data.size(); at += 1500) {
                // For 10000 bytes there are six pieces of 1500 and a last one of 1000.
                size_t len = std::min<size_t>(1500, data.size() - at);
                if (write(fd, data.data() + at, len) != (ssize_t)len)
                    return 2;
                usleep(5000);
            }
            close(fd);
            return 0;
        });
        kiv_buffer buf = {};
        EXPECT_EQ(kiv_buffer_read_file(&buf, fifo.c_str(), false), 0);
        EXPECT_EQ(buf.size, n);
        EXPECT_TRUE(buf.size == n && std::string((char *)buf.data, n) == data) << n;
        // Comes after the read, because the child stays blocked in open until there is a reader;
        // waiting first would never end.
        ASSERT_TRUE(writer.wait());
        EXPECT_EQ(writer.exit_code(), 0);
        kiv_buffer_free(&buf);
    }
}

TEST_F(KivBufferFile, ProcFilesReportSizeZeroAndAreNotReadThisWay)
{
    // The kernel makes /proc files up as they are read and reports them as
    // regular files of size 0; a read sized from the status gets nothing.
    // Callers that need them read them as a stream instead.
    std::string real;
    ASSERT_TRUE(kiv_test_read_file("/proc/self/status", &real));
    ASSERT_FALSE(real.empty());
    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    kiv_buffer buf = {};
    // The call reports success with nothing appended, so its result does not tell such a file from
    // an empty one.
    EXPECT_EQ(kiv_buffer_read_file(&buf, "/proc/self/status", true), 0);
    EXPECT_EQ(buf.size, 0u);
    kiv_buffer_free(&buf);
}

TEST_F(KivBufferFile, FailuresLeaveTheBufferAsItWas)
{
    struct Case {
        std::string path;
        // A std::string cannot hold a null pointer, so this flag asks for one in place of the
        // path.
        bool null_path;
        int err;
    };
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    const Case cases[] = {
        {tmp / "missing", false, ENOENT},
        {"", true, ENOENT},
        {tmp / "dir", false, EISDIR},   // opens, but the read fails
    };
    for (const Case &c : cases) {
        kiv_buffer buf = {};
        kiv_buffer_append(&buf, "keep", 4);
        EXPECT_EQ(kiv_buffer_read_file(&buf, c.null_path ? nullptr : c.path.c_str(), false), c.err) << c.path;
        ASSERT_EQ(buf.size, 4u);
        EXPECT_EQ(std::string((char *)buf.data, 4), "keep");
        kiv_buffer_free(&buf);
    }
}

TEST_F(KivBufferFile, WriteFileWritesTheUsedBytes)
{
    kiv_buffer buf = {};
    kiv_buffer_init(&buf, 100);
    kiv_buffer_append(&buf, "abc", 3);
    // The test never makes "sub" itself, so the write has to create the missing directory.
    EXPECT_EQ(kiv_buffer_write_file(&buf, (tmp / "sub/out").c_str(), false), 0);
    EXPECT_EQ(tmp.read("sub/out"), "abc");
    kiv_buffer_free(&buf);
    // A freed record is a valid empty buffer again, and writing it gives an empty file, not an
    // error.
    EXPECT_EQ(kiv_buffer_write_file(&buf, (tmp / "empty").c_str(), false), 0);
    EXPECT_EQ(tmp.read("empty"), "");
}

}  // namespace
