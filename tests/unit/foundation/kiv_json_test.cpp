/*
 * Tests loading, reading and encoding JSON through the kiv_json wrapper around jansson. Documents
 * are loaded from text, their values are read by key, by index or directly into a kiv_json_value,
 * and the handle is then released. Encoded output is appended to a kiv_buffer, which the tests
 * compare byte for byte. Parse and encoding failures are checked through the log records they
 * leave, caught by a KivLogCapture that has to exist before the failing call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <jansson.h>
#include <string>

#include "kiv_buffer.h"
#include "kiv_json.h"
#include "kiv_log.h"
#include "kiv_test_support.h"

namespace {

class KivJson : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so the tests can rely on an initialised JSON
    // layer without calling it themselves.
    static void SetUpTestSuite() { kiv_json_init(); }
};

std::string buffer_text(const kiv_buffer &b)
{
    // Built from the size and not as a C string, so NUL bytes in the buffer stay visible to the
    // comparisons.
    return std::string((const char *)b.data, b.size);
}

TEST_F(KivJson, LoadsAnyValueAtTheTop)
{
    struct Case {
        const char *text;
        int type;
    };
    const Case cases[] = {
        {"42", KIV_JSON_INTEGER}, {"-1.5", KIV_JSON_REAL}, {"\"s\"", KIV_JSON_STRING}, {"true", KIV_JSON_BOOL},
        {"null", KIV_JSON_NULL},  {"[1,2]", KIV_JSON_ARRAY}, {" {} ", KIV_JSON_OBJECT},
    };
    for (const Case &c : cases) {
        json_t *v = kiv_json_load(c.text, true);
        ASSERT_NE(v, nullptr) << c.text;
        EXPECT_EQ(kiv_json_get_value(v, nullptr), c.type) << c.text;
        kiv_json_release(&v);
        EXPECT_EQ(v, nullptr);
    }

    json_t *v = kiv_json_load("42", true);
    kiv_json_value out;
    ASSERT_EQ(kiv_json_get_value(v, &out), KIV_JSON_INTEGER);
    EXPECT_EQ(out.integer, 42);
    kiv_json_release(&v);
    kiv_json_release(&v);   // NULL: nothing happens
    kiv_json_release(nullptr);

    // 64-bit integers survive on both builds.
    v = kiv_json_load("[9007199254740993]", true);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
    // would give 9007199254740992 and fail the check below.
    ASSERT_EQ(kiv_json_get_item(v, 0, nullptr, &out), KIV_JSON_INTEGER);
    EXPECT_EQ(out.integer, 9007199254740993LL);
    kiv_json_release(&v);
}

TEST_F(KivJson, StringsMayCarryEscapedNul)
{
    json_t *v = kiv_json_load("\"a\\u0000b\"", true);
    ASSERT_NE(v, nullptr);
    kiv_json_value out;
    ASSERT_EQ(kiv_json_get_value(v, &out), KIV_JSON_STRING);
    EXPECT_EQ(out.str.length, 3u);
    EXPECT_EQ(std::string(out.str.text, out.str.length), std::string("a\0b", 3));
    kiv_json_release(&v);
}

TEST_F(KivJson, ParseFailureIsLoggedAtTheChosenLevel)
{
    for (bool error_level : {true, false}) {
        KivLogCapture log;
        EXPECT_EQ(kiv_json_load("", error_level), nullptr);
        EXPECT_EQ(kiv_json_load(nullptr, error_level), nullptr);
        auto records = log.find("KIV01900");
        // One record for the empty text and one for the null pointer: both count as parse
        // failures. The text checks below look at the first.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, error_level ? KIV_LOG_ERROR : KIV_LOG_TRACE);
        EXPECT_EQ(records[0].function, "kiv_json_load");
        EXPECT_NE(records[0].text.find("Failed to parse JSON: "), std::string::npos) << records[0].text;
        EXPECT_NE(records[0].text.find(" at offset 0 in document ''"), std::string::npos) << records[0].text;
    }
}

// Documents carry tokens and keys: the record shows where the error is and a
// few bytes around it, never the rest of the document, and not jansson's own
// quote of the token it stopped in (an unterminated string is all token).
TEST_F(KivJson, ParseFailureShowsOnlyABoundedExcerpt)
{
    const std::string secret = "SECRET-TOKEN-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    const std::string padding(80, 'p');
    const std::string docs[] = {
        "{\"token\": \"" + secret + "\", \"padding\": \"" + padding + "\", \"flag\": true, \"x\": 1}x",
        "{\"flag\": tru, \"padding\": \"" + padding + "\", \"token\": \"" + secret + "\"}",
        "{\"padding\": \"" + padding + "\", \"token\": \"" + secret,          // unterminated
        "{\"padding\": \"" + padding + "\", \"token\": \"" + secret + "\x01\"}",   // control character
    };
    for (const std::string &doc : docs) {
        // A new capture for each document, so the count of one record below is not mixed with the
        // failures of earlier rounds.
        KivLogCapture log;
        EXPECT_EQ(kiv_json_load(doc.c_str(), true), nullptr);
        auto records = log.find("KIV01900", KIV_LOG_ERROR);
        ASSERT_EQ(records.size(), 1u) << doc;
        const std::string &text = records[0].text;
        EXPECT_NE(text.find(" at offset "), std::string::npos) << text;
        // At most 16 bytes of the document before the error and 8 after it.
        for (size_t i = 0; i + 17 <= secret.size(); i++)
            ASSERT_EQ(text.find(secret.substr(i, 17)), std::string::npos) << text;
        // Each document is longer than 140 bytes (padding and secret alone make 139), so a record
        // that quoted a whole document would fail here even if the secret were masked.
        EXPECT_LT(text.size(), 140u) << text;
    }

    // The excerpt is taken at the error, marked where it was cut.
    KivLogCapture log;
    EXPECT_EQ(kiv_json_load(docs[1].c_str(), true), nullptr);
    auto records = log.find("KIV01900");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("Failed to parse JSON: invalid token at offset "), std::string::npos)
        << records[0].text;
    // The parser stops after `tru`: the brace, the quoted key, the colon and the blank take
    // offsets 0 to 8 and `tru` 9 to 11, which gives 12. All 12 bytes before it fit into the 16
    // allowed, so the front is not cut. Behind it come 8 bytes, from the comma to `paddi`, and
    // then the dots for the cut.
    EXPECT_NE(records[0].text.find("at offset 12 in document '{\"flag\": tru, \"paddi...'"), std::string::npos)
        << records[0].text;
}

TEST_F(KivJson, GetValueAndObjectGet)
{
    kiv_json_value out;
    // Filled with ones first, so that the zero read afterwards must have been written by the call,
    // even though it found no value.
    memset(&out, 0xFF, sizeof out);
    EXPECT_EQ(kiv_json_get_value(nullptr, &out), KIV_JSON_NONE);
    EXPECT_EQ(out.integer, 0);

    json_t *v = kiv_json_load("{\"f\": false, \"t\": true, \"r\": 0.25, \"s\": \"x\", \"a\": [], \"o\": {}, \"n\": null}", true);
    ASSERT_NE(v, nullptr);
    memset(&out, 0xFF, sizeof out);
    ASSERT_EQ(kiv_json_object_get(v, "f", &out), KIV_JSON_BOOL);
    EXPECT_EQ(out.boolean, 0);
    ASSERT_EQ(kiv_json_object_get(v, "t", &out), KIV_JSON_BOOL);
    EXPECT_EQ(out.boolean, 1);
    ASSERT_EQ(kiv_json_object_get(v, "r", &out), KIV_JSON_REAL);
    EXPECT_EQ(out.real, 0.25);
    ASSERT_EQ(kiv_json_object_get(v, "s", &out), KIV_JSON_STRING);
    EXPECT_STREQ(out.str.text, "x");
    ASSERT_EQ(kiv_json_object_get(v, "a", &out), KIV_JSON_ARRAY);
    EXPECT_EQ(kiv_json_size(out.json), 0u);
    ASSERT_EQ(kiv_json_object_get(v, "o", &out), KIV_JSON_OBJECT);
    // A member that holds null is told apart from a missing one: KIV_JSON_NULL here, KIV_JSON_NONE
    // on the next line.
    EXPECT_EQ(kiv_json_object_get(v, "n", &out), KIV_JSON_NULL);
    EXPECT_EQ(kiv_json_object_get(v, "missing", &out), KIV_JSON_NONE);
    EXPECT_EQ(kiv_json_size(v), 7u);
    kiv_json_release(&v);

    // Not an object: none, and the out value is zeroed.
    v = kiv_json_load("[1]", true);
    memset(&out, 0xFF, sizeof out);
    // The key "0" is not taken as an index into the array; elements are read with
    // kiv_json_get_item.
    EXPECT_EQ(kiv_json_object_get(v, "0", &out), KIV_JSON_NONE);
    EXPECT_EQ(out.integer, 0);
    EXPECT_EQ(kiv_json_size(v), 1u);
    kiv_json_release(&v);
    v = kiv_json_load("\"abc\"", true);
    // A string has no members, so its size is 0 and not its length of 3.
    EXPECT_EQ(kiv_json_size(v), 0u);
    kiv_json_release(&v);
}

TEST_F(KivJson, GetItemWalksObjectsInOrderAndArrays)
{
    json_t *v = kiv_json_load("{\"z\": 1, \"a\": \"two\", \"m\": [3]}", true);
    ASSERT_NE(v, nullptr);
    const char *key = nullptr;
    kiv_json_value out;
    ASSERT_EQ(kiv_json_get_item(v, 0, &key, &out), KIV_JSON_INTEGER);
    EXPECT_STREQ(key, "z");
    EXPECT_EQ(out.integer, 1);
    ASSERT_EQ(kiv_json_get_item(v, 1, &key, &out), KIV_JSON_STRING);
    EXPECT_STREQ(key, "a");
    ASSERT_EQ(kiv_json_get_item(v, 2, &key, &out), KIV_JSON_ARRAY);
    EXPECT_STREQ(key, "m");
    // Kept because the next calls overwrite out. The array belongs to the document: it is used
    // before v is released and gets no release of its own.
    json_t *array = out.json;
    EXPECT_EQ(kiv_json_get_item(v, 3, &key, &out), KIV_JSON_NONE);
    EXPECT_EQ(kiv_json_get_item(v, 0, nullptr, &out), KIV_JSON_NONE);   // a key is required for objects

    ASSERT_EQ(kiv_json_get_item(array, 0, nullptr, &out), KIV_JSON_INTEGER);
    EXPECT_EQ(out.integer, 3);
    // An index one past the end gives KIV_JSON_NONE, for the array here as for the object above,
    // so a caller can walk upwards until it sees that value.
    EXPECT_EQ(kiv_json_get_item(array, 1, nullptr, &out), KIV_JSON_NONE);
    EXPECT_EQ(kiv_json_get_item(nullptr, 0, &key, &out), KIV_JSON_NONE);
    kiv_json_release(&v);
}

TEST_F(KivJson, EncodeDocumentIsCompactWithSortedKeys)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // In the first case the keys arrive as b, a and y, x and leave as a, b and x, y at both
    // levels, without blanks. Array elements keep their order.
    const Case cases[] = {
        {"{\"b\": 1, \"a\": {\"y\": [1, 2], \"x\": null}}", "{\"a\":{\"x\":null,\"y\":[1,2]},\"b\":1}"},
        {"42", "42"},
        {"\"text\"", "\"text\""},
        {"[true, false]", "[true,false]"},
    };
    for (const Case &c : cases) {
        json_t *v = kiv_json_load(c.in, true);
        ASSERT_NE(v, nullptr);
        kiv_buffer out = {};
        // Something is already in the buffer, so an encoder that started over at the front would
        // lose this character and fail the comparison.
        kiv_buffer_append(&out, ">", 1);
        ASSERT_TRUE(kiv_json_encode_document(v, &out));
        EXPECT_EQ(buffer_text(out), std::string(">") + c.out);   // appended, no NUL
        kiv_buffer_free(&out);
        kiv_json_release(&v);
    }
    kiv_buffer out = {};
    EXPECT_FALSE(kiv_json_encode_document(nullptr, &out));
    EXPECT_EQ(out.size, 0u);
}

TEST_F(KivJson, EncodeStringEscapesAndEndsWithNul)
{
    kiv_buffer out = {};
    kiv_buffer_append(&out, "<", 1);
    kiv_json_encode_document_as_string("say \"hi\"\n\t\\ \xC3\xA9", &out);
    // The quote, newline, tab and backslash are escaped, the two UTF-8 bytes pass through as they
    // are, and no quotes are put around the result. Unlike the document encoder, this one adds a
    // NUL that counts in the size.
    EXPECT_EQ(buffer_text(out), std::string("<say \\\"hi\\\"\\n\\t\\\\ \xC3\xA9") + '\0');
    kiv_buffer_free(&out);

    // The buffer is used again after its free without being reset, so the free has to leave it
    // empty and ready for appending.
    kiv_json_encode_document_as_string("", &out);
    EXPECT_EQ(buffer_text(out), std::string(1, '\0'));
    kiv_buffer_free(&out);

    KivLogCapture log;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the string is
    // invalid. The function reports this only in the log; the caller still gets a terminated,
    // empty string.
    kiv_json_encode_document_as_string("bad \xC3\x28 byte", &out);
    EXPECT_EQ(buffer_text(out), std::string(1, '\0'));   // only the NUL
    EXPECT_TRUE(log.has("KIV01901", KIV_LOG_ERROR, "Failed to JSON-encode string: 'bad ")) << log.raw();
    kiv_buffer_free(&out);
}

}  // namespace
