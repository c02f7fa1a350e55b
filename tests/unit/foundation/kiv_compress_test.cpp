/*
 * Compresses data through a kiv_compress stream and checks the result by inflating it with zlib
 * directly, so that the code under test does not judge itself. A reset on a null pointer makes the
 * stream, data and flushes feed it, finish ends it, and free releases it and clears the pointer.
 * Output is appended to the caller's buffer at each step. After finish, a second finish adds
 * nothing, but new data needs a reset first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

#include "kiv_buffer.h"
#include "kiv_compress.h"

namespace {

// Inflates everything in `in` (zlib format); `rc` is the last inflate result.
struct Inflated {
    std::string data;
    int rc;
};

// Works on a fresh zlib state from the first byte of the buffer, so it can be called again on a
// buffer that has grown since. Without a dictionary, a stream that needs one comes back with
// Z_NEED_DICT and no data.
Inflated inflate_all(const kiv_buffer &in, const std::string &dictionary = "")
{
    Inflated r = {"", Z_OK};
    z_stream z = {};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = in.data;
    z.avail_in = in.size;
    char out[65536];
    for (;;) {
        z.next_out = (Bytef *)out;
        z.avail_out = sizeof out;
        r.rc = inflate(&z, Z_SYNC_FLUSH);
        if (r.rc == Z_NEED_DICT && !dictionary.empty()) {
            EXPECT_EQ(inflateSetDictionary(&z, (const Bytef *)dictionary.data(), (uInt)dictionary.size()), Z_OK);
            // Calls inflate again with the input position unchanged, now that the dictionary is
            // set.
            continue;
        }
        r.data.append(out, sizeof out - z.avail_out);
        // No progress with all input consumed: everything is out.
        if (r.rc == Z_BUF_ERROR && z.avail_in == 0)
            r.rc = Z_OK;
        // Stops at the end of the stream, on an error, or when the input is used up and the output
        // has room left. A completely full output may mean that more is waiting inside zlib, so
        // the loop goes round once more.
        if (r.rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0))
            break;
    }
    inflateEnd(&z);
    return r;
}

// 1 MiB that compresses, but not to nothing: text lines with a counter.
std::string sample(size_t size)
{
    // The product wraps at 32 bits, which makes the numbers look irregular but the same on each
    // run. The last line is cut to reach the exact size.
    std::string s;
    for (unsigned i = 0; s.size() < size; i++)
        s += "record " + std::to_string(i * 2654435761u) + " of the sample stream\n";
    s.resize(size);
    return s;
}

TEST(KivCompress, LevelIsClampedAndLevelZeroCopies)
{
    struct Case {
        int32_t level;
        int32_t expect;
        const char *encoding;
    };
    // Levels are clamped to 0 through 9: -3 becomes 0 and 12 becomes 9. Level 0 has no encoding
    // name, since its output is the plain input.
    const Case cases[] = {{0, 0, nullptr}, {-3, 0, nullptr}, {1, 1, "deflate"}, {12, 9, "deflate"}};
    for (const Case &c : cases) {
        kiv_compress *z = nullptr;
        // The macro takes z by reference, so the comparison sees the pointer that reset has just
        // stored, not the null from before.
        ASSERT_EQ(kiv_compress_reset(&z, c.level), z);
        EXPECT_EQ(kiv_compress_get_level(z), c.expect) << c.level;
        if (c.encoding == nullptr) {
            EXPECT_EQ(kiv_compress_get_encoding(z), nullptr);
        } else {
            EXPECT_STREQ(kiv_compress_get_encoding(z), c.encoding);
        }

        kiv_buffer out = {};
        kiv_compress_data(z, "abcdef", 6, KIV_COMPRESS_NO_FLUSH, &out);
        kiv_compress_finish(z, &out);
        if (c.expect == 0) {
            EXPECT_EQ(std::string((char *)out.data, out.size), "abcdef");
        } else {
            EXPECT_EQ(inflate_all(out).data, "abcdef");
        }
        kiv_buffer_free(&out);
        kiv_compress_free(&z);
        EXPECT_EQ(z, nullptr);
    }
}

TEST(KivCompress, SyncFlushedBlockInflatesThenFinishEndsTheStream)
{
    const std::string data = sample(1 << 20);
    kiv_compress *z = nullptr;
    kiv_compress_reset(&z, 6);
    kiv_buffer out = {};
    kiv_compress_data(z, data.data(), (uint32_t)data.size(), KIV_COMPRESS_SYNC_FLUSH, &out);
    // Guards the look at the last 4 bytes below, which would start before the buffer if it were
    // shorter.
    ASSERT_GT(out.size, 4u);
    // Under half of the 1 MiB shows that the data was really compressed and not merely stored.
    ASSERT_LT(out.size, data.size() / 2);
    // A sync flush ends in an empty stored block.
    EXPECT_EQ(0, memcmp(out.data + out.size - 4, "\x00\x00\xff\xff", 4));

    Inflated part = inflate_all(out);
    // Z_OK and not Z_STREAM_END: all the data is out, but the stream is still open.
    EXPECT_EQ(part.rc, Z_OK);
    EXPECT_EQ(part.data.size(), data.size());
    // Compared as a plain truth value, so a failure does not print a megabyte of text.
    EXPECT_TRUE(part.data == data);

    uint32_t flushed = out.size;
    // Appends only the end of the stream, so the buffer then holds one whole stream that inflates
    // from its start.
    kiv_compress_finish(z, &out);
    EXPECT_GT(out.size, flushed);
    Inflated whole = inflate_all(out);
    EXPECT_EQ(whole.rc, Z_STREAM_END);
    EXPECT_TRUE(whole.data == data);
    kiv_buffer_free(&out);
    kiv_compress_free(&z);
}

// zlib answers a flush with nothing new to flush with Z_BUF_ERROR; that is not
// a broken stream and must not end the process.
TEST(KivCompress, RepeatedFlushesAreNotFatal)
{
    struct Case {
        const char *name;
        int first, second;
    };
    // Each pair is used twice: as two bare flushes, and as data with the first flush followed by
    // empty data with the second. The no-flush row covers calls that give zlib nothing to do at
    // all.
    const Case cases[] = {
        {"sync, sync", KIV_COMPRESS_SYNC_FLUSH, KIV_COMPRESS_SYNC_FLUSH},
        {"full, full", KIV_COMPRESS_FULL_FLUSH, KIV_COMPRESS_FULL_FLUSH},
        {"full, sync", KIV_COMPRESS_FULL_FLUSH, KIV_COMPRESS_SYNC_FLUSH},
        {"sync, full", KIV_COMPRESS_SYNC_FLUSH, KIV_COMPRESS_FULL_FLUSH},
        {"no flush, no flush", KIV_COMPRESS_NO_FLUSH, KIV_COMPRESS_NO_FLUSH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_compress *z = nullptr;
        kiv_compress_reset(&z, 6);
        kiv_buffer out = {};
        kiv_compress_data(z, "hello ", 6, KIV_COMPRESS_NO_FLUSH, &out);
        kiv_compress_flush(z, &out, c.first);
        kiv_compress_flush(z, &out, c.second);
        // Data with a flush, then a flush with nothing new.
        kiv_compress_data(z, "world", 5, c.first, &out);
        kiv_compress_data(z, "", 0, c.second, &out);
        kiv_compress_finish(z, &out);
        Inflated r = inflate_all(out);
        // The extra flushes may add bytes to the output, but they must neither damage the stream
        // nor change its text.
        EXPECT_EQ(r.rc, Z_STREAM_END);
        EXPECT_EQ(r.data, "hello world");
        kiv_buffer_free(&out);
        kiv_compress_free(&z);
    }
}

TEST(KivCompress, FlushOfAFreshStreamAndFinishingTwice)
{
    kiv_compress *z = nullptr;
    kiv_compress_reset(&z, 9);
    kiv_buffer out = {};
    kiv_compress_flush(z, &out, KIV_COMPRESS_SYNC_FLUSH);
    kiv_compress_flush(z, &out, KIV_COMPRESS_SYNC_FLUSH);
    kiv_compress_finish(z, &out);
    uint32_t finished = out.size;
    kiv_compress_finish(z, &out);   // nothing more to write, not an error
    EXPECT_EQ(out.size, finished);
    Inflated r = inflate_all(out);
    EXPECT_EQ(r.rc, Z_STREAM_END);
    EXPECT_EQ(r.data, "");
    kiv_buffer_free(&out);
    kiv_compress_free(&z);
}

// Packets reuse one stream: each reset starts an independent zlib stream,
// also across level changes, and the output is appended after what the
// buffer already holds.
TEST(KivCompress, ResetStartsANewStreamAtAnyLevel)
{
    kiv_compress *z = nullptr;
    // The order matters, as one stream object goes through them all: the same level again,
    // compressing to copying and back, copying twice running, and then a rise to 9.
    const int32_t levels[] = {6, 6, 0, 3, 0, 0, 9};
    for (int32_t level : levels) {
        SCOPED_TRACE(level);
        ASSERT_NE(kiv_compress_reset(&z, level), nullptr);
        kiv_buffer out = {};
        kiv_buffer_append(&out, "HDR", 3);
        // The length varies with the level, for example 100006 at level 6 and 100003 at level 3,
        // so leftovers of an earlier round would not match.
        std::string data = sample(100000 + (size_t)level);
        kiv_compress_data(z, data.data(), (uint32_t)data.size(), KIV_COMPRESS_NO_FLUSH, &out);
        kiv_compress_finish(z, &out);
        ASSERT_EQ(0, memcmp(out.data, "HDR", 3));
        // The body is copied out without "HDR", because inflate must begin at the first byte of
        // the zlib stream.
        kiv_buffer body = {};
        kiv_buffer_append(&body, out.data + 3, out.size - 3);
        if (level == 0) {
            EXPECT_TRUE(std::string((char *)body.data, body.size) == data);
        } else {
            Inflated r = inflate_all(body);
            EXPECT_EQ(r.rc, Z_STREAM_END);
            EXPECT_TRUE(r.data == data);
        }
        kiv_buffer_free(&body);
        kiv_buffer_free(&out);
    }
    kiv_compress_free(&z);
    kiv_compress_free(&z);   // already cleared: nothing happens
}

TEST(KivCompress, PresetDictionaryIsUsed)
{
    const std::string dictionary = "controller packet section header ";
    kiv_compress *z = nullptr;
    kiv_compress_reset_ex(&z, 6, dictionary.data(), (uint32_t)dictionary.size());
    kiv_buffer out = {};
    const std::string data = "controller packet section header payload";
    kiv_compress_data(z, data.data(), (uint32_t)data.size(), KIV_COMPRESS_NO_FLUSH, &out);
    kiv_compress_finish(z, &out);
    // The stream records that a preset dictionary was used, so inflating without it stops here
    // before any data comes out.
    EXPECT_EQ(inflate_all(out).rc, Z_NEED_DICT);
    // Starts over from the first byte with the same dictionary that the compressor was given; a
    // different one would be rejected.
    Inflated r = inflate_all(out, dictionary);
    EXPECT_EQ(r.rc, Z_STREAM_END);
    EXPECT_EQ(r.data, data);
    kiv_buffer_free(&out);
    kiv_compress_free(&z);
}

// Feeding a finished stream without a reset is a caller bug; it is caught by
// the fatal path instead of looping or writing a corrupt stream.
TEST(KivCompressDeathTest, DataAfterFinishEndsTheProcess)
{
    // The first call both adds data and ends the stream through its flush mode. The expected
    // message names 4 bytes, the length of "more", which shows that the second call ended the
    // process and not the first with its 3 bytes.
    EXPECT_DEATH(
        {
            kiv_compress *z = nullptr;
            kiv_compress_reset(&z, 6);
            kiv_buffer out = {};
            kiv_compress_data(z, "abc", 3, KIV_COMPRESS_FINISH, &out);
            kiv_compress_data(z, "more", 4, KIV_COMPRESS_NO_FLUSH, &out);
        },
        "Could not compress 4 bytes of data");
}

}  // namespace
