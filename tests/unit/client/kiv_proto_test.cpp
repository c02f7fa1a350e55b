// The packet envelope: the bytes of built packets (prefix, header, body,
// sections) at compression level 0 and as one deflate stream at level 6, and
// the size checks of packet reception, all against packets written by hand.
#include <gtest/gtest.h>

#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/kiv_health.piqi.pb.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"
#include "kiv_proto.h"
#include "kiv_test_support.h"

namespace {

// Packs a length as four bytes, most significant first; each cast keeps the low eight bits of the
// shifted value. For example, 33 gives 00 00 00 21 in hex.
std::string be32(uint32_t n)
{
    std::string s(4, '\0');
    s[0] = (char)(n >> 24);
    s[1] = (char)(n >> 16);
    s[2] = (char)(n >> 8);
    s[3] = (char)n;
    return s;
}

// A length-delimited field: tag bytes, then the length (below 128) and bytes.
std::string field(const std::string &tag, const std::string &bytes)
{
    // One length byte is a complete varint only while its top bit is clear, hence the limit of 127
    // bytes. The longest value passed here is the 31-byte response part below.
    return tag + std::string(1, (char)bytes.size()) + bytes;
}

// Inflates one whole zlib stream in 64 KiB chunks and expects that nothing follows it in the
// input.
std::string inflate_all(const uint8_t *data, uint32_t len)
{
    z_stream zs;
    // Zeroed allocator members make zlib use its own malloc and free.
    memset(&zs, 0, sizeof zs);
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    std::string out;
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = len;
    int r;
    // Z_OK means that more output or input may follow, so the loop goes on. A truncated stream
    // ends in Z_BUF_ERROR rather than looping forever, and the check for Z_STREAM_END then fails.
    do {
        char chunk[65536];
        zs.next_out = (Bytef *)chunk;
        zs.avail_out = sizeof chunk;
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    // Input left after the end of the stream would mean trailing bytes or a second stream.
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    return out;
}

// The library starts once per process: configuration (instance id "master",
// so that the golden packets below carry it) and the protocol library.
class ProtoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The objects here are static so that pointers into them stay valid after this function
        // returns; the configuration state is used by every later test.
        static KivTempDir *dir = new KivTempDir();
        static kiv_app_descriptor app;
        memset(&app, 0, sizeof app);
        app.name = "master";
        app.title = "proto test";
        app.version = "9.9.9";
        app.product = "gxl";
        app.mode = KIV_MODE_LOCAL;
        app.url_service = "svc";
        static std::string root = dir->path() + "/root", share = dir->path() + "/share";
        static std::vector<std::string> args = {"kiv_proto_test", "--root-dir", root,
                                                "--share-dir", share, "--no-https"};
        // The pointers refer to the strings inside args, so args must not be resized afterwards.
        static std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        // The array ends in a null pointer as main's argv does, and the count passed below leaves
        // it out: 6 arguments, 7 array elements.
        argv.push_back(nullptr);
        ASSERT_NE(kiv_config_init((int)args.size(), argv.data(), &app), nullptr);
        ASSERT_TRUE(kiv_proto_init(kiv_config_get_state()));
    }

    // The level lives in the shared configuration state, so a test that sets 6 would otherwise
    // pass it on to the next one.
    void SetUp() override { set_level(0); }

    static void set_level(uint32_t level) { kiv_config_get_state()->compression_level = level; }

    // The packet as it goes on the wire, inflated when it was compressed.
    static std::string finished(bool compressed = false)
    {
        // Copies the finished bytes into a string, so the result stays usable when the next packet
        // is built. The check is EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        EXPECT_TRUE(kiv_proto_finish_packet(&data, &len));
        if (compressed)
            return inflate_all(data, len);
        return std::string((const char *)data, len);
    }
};

// Header part of a response to "kiv_initialize" from "master": status 200,
// size 0, instance_id, request_name (fields 101 and 102 take two-byte tags).
const std::string kInitPart = std::string("\x08\xc8\x01", 3) + std::string("\x10\x00", 2) +
                              field("\xaa\x06", "master") + field("\xb2\x06", "kiv_initialize");
// Tag 0x12 is field 2, length-delimited: the response part of the header. Inside it, c8 01 is the
// varint 72 + 128 = 200, and aa 06 is 42 + 6 * 128 = 810 = 101 * 8 + 2, that is field 101 with
// wire type 2.
const std::string kInitHeader = field("\x12", kInitPart);
// The explicit length 2 keeps the zero byte of the prefix, which would end a plain C string. The
// part is 31 bytes and the header 33, so the packet has 2 + 4 + 33 = 39 bytes.
const std::string kInitPacket = std::string("\x01\x00", 2) + be32(kInitHeader.size()) + kInitHeader;

// A response without a body still writes its size field, as 0; the golden bytes 10 00 pin this
// down.
TEST_F(ProtoTest, ResponseAtLevelZeroIsThePacketItself)
{
    ASSERT_TRUE(kiv_proto_make_response(nullptr, "kiv_initialize"));
    EXPECT_EQ(finished(), kInitPacket);
}

TEST_F(ProtoTest, LevelSixIsOneDeflateStreamOfTheSameBytes)
{
    set_level(6);
    ASSERT_TRUE(kiv_proto_make_response(nullptr, "kiv_initialize"));
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(kiv_proto_finish_packet(&data, &len));
    // Guards the read of the first byte below.
    ASSERT_GE(len, 2u);
    EXPECT_EQ(data[0], 0x78);   // zlib header, not raw deflate
    EXPECT_EQ(inflate_all(data, len), kInitPacket);
}

TEST_F(ProtoTest, ProtocolErrorAndErrorResponse)
{
    // No packet was received: the request name is empty.
    ASSERT_TRUE(kiv_proto_make_protocol_error(kiv_proto::protocol_error_code_bad_request,
                                              "failed to parse request parameters"));
    std::string wire = finished();
    kiv_proto::header header;
    const uint8_t *body = nullptr;
    ASSERT_TRUE(kiv_proto_parse_packet((const uint8_t *)wire.data(), wire.size(), &header, &body));
    ASSERT_TRUE(header.has_response());
    EXPECT_EQ(header.response().status(), kiv_proto::response_status_protocol_error);
    EXPECT_EQ(header.response().protocol_error_code(), kiv_proto::protocol_error_code_bad_request);
    EXPECT_EQ(header.response().protocol_error_details(), "failed to parse request parameters");
    // Unlike a normal response with no body, which carries size 0, a protocol error leaves the
    // size out.
    EXPECT_FALSE(header.response().has_size());
    EXPECT_EQ(header.response().request_name(), "");
    EXPECT_EQ(header.response().instance_id(), "master");

    kiv_control_proto::register_error error;
    error.set_reason("no host uuid for agent registration");
    ASSERT_TRUE(kiv_proto_make_error_response(&error));
    wire = finished();
    // The same header object is parsed into again, so the checks for absent fields below fail if
    // either the builder or the parser keeps something from the first packet.
    ASSERT_TRUE(kiv_proto_parse_packet((const uint8_t *)wire.data(), wire.size(), &header, &body));
    EXPECT_EQ(header.response().status(), kiv_proto::response_status_error);
    // The previous packet's protocol error fields are gone.
    EXPECT_FALSE(header.response().has_protocol_error_details());
    EXPECT_FALSE(header.response().has_protocol_error_code());
    ASSERT_EQ(header.response().size(), error.ByteSizeLong());
    kiv_control_proto::register_error parsed;
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(parsed.ParseFromArray(body, (int)header.response().size()));
    EXPECT_EQ(parsed.reason(), error.reason());
}

// One section as read from the wire. has_size is kept apart from data because a missing size and a
// size of 0 can both give empty data.
struct Section {
    std::string name;
    bool has_size;
    std::string data;
};

// Walks the sections after the body with its own reading of the layout.
std::vector<Section> sections_of(const std::string &wire, uint64_t body_end)
{
    std::vector<Section> out;
    size_t at = body_end;
    while (at < wire.size()) {
        EXPECT_LE(at + 4, wire.size());
        // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended, which would
        // set the higher bits of the result.
        uint32_t l = ((uint8_t)wire[at] << 24) | ((uint8_t)wire[at + 1] << 16) |
                     ((uint8_t)wire[at + 2] << 8) | (uint8_t)wire[at + 3];
        kiv_proto::section_header head;
        EXPECT_TRUE(head.ParseFromArray(wire.data() + at + 4, (int)l));
        // Each section is a 4-byte big-endian length, a section header of that length, then as
        // many data bytes as the header's size says. After this step the position is at the data.
        at += 4 + l;
        EXPECT_LE(at + head.size(), wire.size());
        out.push_back({head.name(), head.has_size(), wire.substr(at, head.size())});
        at += head.size();
    }
    return out;
}

// Builds in the required order: the message first, then its sections, then finishing. Level 6 is
// inflated before parsing, so both levels are held to the same layout.
TEST_F(ProtoTest, MessageWithBodyAndSectionsRoundTrips)
{
    for (uint32_t level : {0u, 6u}) {
        SCOPED_TRACE(level);
        set_level(level);
        kiv_control_proto::checkin_message checkin;
        checkin.set_app_version("9.9.9");
        checkin.set_platform("Linux-i386-libc6_2.7");
        kiv_health::status_update health;
        health.set_status(kiv_health::STATUS_WARNING);
        health.set_timestamp(1700000000);
        // The data begins with a zero byte, so a builder that treated it as a C string would lose
        // all 7 bytes.
        std::string raw("\x00\x01\x02 raw", 7);

        ASSERT_TRUE(kiv_proto_make_message("kiv_hello", &checkin));
        ASSERT_TRUE(kiv_proto_append_section("kiv_logs", raw.data(), (int32_t)raw.size()));
        ASSERT_TRUE(kiv_proto_append_section("deployment_json", "", 0));
        ASSERT_TRUE(kiv_proto_append_message_section("kiv_health_update", &health));
        std::string wire = finished(level > 0);

        kiv_proto::header header;
        const uint8_t *body = nullptr;
        ASSERT_TRUE(kiv_proto_parse_packet((const uint8_t *)wire.data(), wire.size(), &header, &body));
        ASSERT_TRUE(header.has_message());
        EXPECT_FALSE(header.has_response());
        EXPECT_EQ(header.message().name(), "kiv_hello");
        EXPECT_EQ(header.message().instance_id(), "master");
        ASSERT_EQ(header.message().size(), checkin.ByteSizeLong());
        ASSERT_NE(body, nullptr);
        kiv_control_proto::checkin_message parsed;
        ASSERT_TRUE(parsed.ParseFromArray(body, (int)header.message().size()));
        EXPECT_EQ(parsed.SerializeAsString(), checkin.SerializeAsString());

        // The body pointer points into wire, so its offset plus the body size is where the first
        // section begins.
        uint64_t body_end = (const char *)body - wire.data() + header.message().size();
        std::vector<Section> sections = sections_of(wire, body_end);
        ASSERT_EQ(sections.size(), 3u);
        EXPECT_EQ(sections[0].name, "kiv_logs");
        EXPECT_EQ(sections[0].data, raw);
        EXPECT_EQ(sections[1].name, "deployment_json");
        EXPECT_TRUE(sections[1].has_size);   // a 0-byte section still says so
        EXPECT_EQ(sections[1].data, "");
        EXPECT_EQ(sections[2].name, "kiv_health_update");
        EXPECT_EQ(sections[2].data, health.SerializeAsString());
    }
}

TEST_F(ProtoTest, BodiesAroundTheStackLimitSerialiseAlike)
{
    for (size_t total : {16383u, 16384u, 16385u, 200000u}) {
        SCOPED_TRACE(total);
        // reason: tag, 2- or 3-byte length, text; pick the text so the whole
        // message is `total` bytes.
        kiv_control_proto::error_details body;
        // A length up to 16383 takes two varint bytes, a longer one three. Total 16385 gives 16385
        // - 1 - 2 = 16382 characters; total 200000 gives 200000 - 1 - 3 = 199996. Not every total
        // can be reached: 16383 characters make 16386 bytes and 16384 make 16388, so 16387 would
        // fail the assertion below.
        size_t text = total - 1 - (total - 1 - 3 < 16384 ? 2 : 3);
        body.set_reason(std::string(text, 'b'));
        ASSERT_EQ(body.ByteSizeLong(), total);
        ASSERT_TRUE(kiv_proto_make_response(&body, "big"));
        std::string wire = finished();
        kiv_proto::header header;
        const uint8_t *got = nullptr;
        ASSERT_TRUE(kiv_proto_parse_packet((const uint8_t *)wire.data(), wire.size(), &header, &got));
        ASSERT_EQ(header.response().size(), total);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string((const char *)got, total), body.SerializeAsString());
    }
}

TEST_F(ProtoTest, NegativeSectionLengthFailsTheBuilder)
{
    ASSERT_TRUE(kiv_proto_make_message("m", nullptr));
    // Capturing starts after the message is made, so the log line found must come from the append.
    KivLogCapture capture;
    EXPECT_FALSE(kiv_proto_append_section("kiv_logs", "x", -1));
    EXPECT_TRUE(capture.has("KIV01212", 2, "Invalid section data size (-1)"));
}

// A received message header: "kiv_idle" from "controller" with a body size.
std::string idle_header(uint32_t size)
{
    // The size is written as a single varint byte and must be below 128. With the 8-letter name
    // and 10-letter id the part is 10 + 2 + 12 = 24 bytes, and the header 26.
    std::string part = field("\x0a", "kiv_idle") + "\x10" + std::string(1, (char)size) +
                       field("\x1a", "controller");
    return field("\x1a", part);
}

// One received packet and its expected outcome. parses is the return value and body_present tells
// whether the body pointer is non-null; they differ when the header is good but the body is cut
// short.
struct ReceiveCase {
    const char *name;
    std::string packet;
    bool parses;
    bool body_present;
    const char *logged;   // fragment of KIV01209, or nullptr
};

TEST_F(ProtoTest, ReceivedPacketsAreCheckedAgainstTheirBytes)
{
    const std::string head = idle_header(2);
    const std::string prefix = std::string("\x01\x00", 2);
    // Has the name and a size of 0 but no instance id, so it is well-formed on the wire and must
    // be refused for the missing field.
    const std::string no_id = field("\x1a", field("\x0a", "kiv_idle") + std::string("\x10\x00", 2));
    // The limits are tight: 5 bytes is one short of prefix plus length, and a header length of
    // head.size() + 1 is one too many. For 0xFFFFFFFF, a 32-bit sum 6 + length would wrap to 5 and
    // seem to fit in the 34-byte packet; the log shows the length as signed, hence -1. An empty
    // header is accepted, with a non-null body pointer although no bytes follow.
    const ReceiveCase cases[] = {
        {"empty", "", false, false, "(0 bytes)"},
        {"5 bytes", prefix + std::string("\x00\x00\x00", 3), false, false, "(5 bytes)"},
        {"header length past the end", prefix + be32(head.size() + 1) + head, false, false,
         "bytes)"},
        {"header length 0xFFFFFFFF", prefix + be32(0xFFFFFFFFu) + head + "\x08\x05", false, false,
         "(-1 bytes)"},
        {"header does not parse", prefix + be32(3) + "\xff\xff\xff", false, false, "(3 bytes)"},
        {"message without instance id", prefix + be32(no_id.size()) + no_id, false, false,
         "bytes)"},
        {"body past the end", prefix + be32(head.size()) + head + "\x08", true, false, nullptr},
        {"body exactly there", prefix + be32(head.size()) + head + "\x08\x05", true, true, nullptr},
        {"sections after the body are not read", prefix + be32(head.size()) + head + "\x08\x05" + be32(0xFFFFFFFFu),
         true, true, nullptr},
        {"zero-length header", prefix + be32(0), true, true, nullptr},
    };
    for (const ReceiveCase &c : cases) {
        SCOPED_TRACE(c.name);
        KivLogCapture capture;
        kiv_proto::header header;
        // Starts as a non-null dummy, so a null afterwards proves that the call itself cleared the
        // pointer, on failure as well.
        const uint8_t *body = reinterpret_cast<const uint8_t *>(1);
        bool parsed = kiv_proto_parse_packet((const uint8_t *)c.packet.data(), c.packet.size(), &header, &body);
        EXPECT_EQ(parsed, c.parses);
        EXPECT_EQ(body != nullptr, c.body_present);
        if (c.logged != nullptr)
            EXPECT_TRUE(capture.has("KIV01209", 2, c.logged)) << capture.raw();
        else
            EXPECT_FALSE(capture.has("KIV01209"));
        // The zero-length header parses but holds no message, so there is no body to decode in
        // that case.
        if (c.body_present && header.has_message()) {
            // The body is a pointer into the received packet, past 2 prefix bytes, 4 length bytes
            // and the 26-byte header: offset 32. Its bytes 08 05 are field 1 with the value 5, the
            // timeout checked below.
            EXPECT_EQ(body, (const uint8_t *)c.packet.data() + 6 + head.size());
            kiv_control_proto::idle_message idle;
            ASSERT_TRUE(idle.ParseFromArray(body, (int)header.message().size()));
            EXPECT_EQ(idle.timeout(), 5u);
        }
    }
}

// Finishing must not use up the built packet. The comparison is made on the inflated bytes, so it
// does not require the compressed streams to be identical.
TEST_F(ProtoTest, FinishingTwiceGivesTheSamePacket)
{
    set_level(6);
    ASSERT_TRUE(kiv_proto_make_message("kiv_ready", nullptr));
    std::string first = finished(true);
    std::string second = finished(true);
    EXPECT_EQ(first, second);
}

}  // namespace
