// What a session takes from the lines of a reply's header block, handed to it
// as libcurl's header callback gets them (and what the debug output shows of
// them): a line's bytes alone, in a heap block of exactly their size (the
// checking build reports any read past them), or followed by bytes that are
// not the line's, which change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv_http.h"
#include "kiv_http_debug.h"
#include "kiv_log.h"
#include "kiv_socket.h"
#include "kiv_socket_internal.h"
#include "kiv_test_support.h"
#include "transport_peers.h"

using namespace std::string_literals;

namespace {

// A session that follows redirects and retries server errors (so that it
// reads Location and Retry-After), holding replies of at most 64 bytes. Its
// refusals are logged at the debug level, out of the test's output.
struct Session {
    kiv_socket *s = nullptr;
    explicit Session(bool capture = false)
    {
        http_init_once();
        kiv_http_conn c = plain_conn(1);
        c.follow_redirects = 1;
        c.retry_on_server_errors = 1;
        c.capture_headers = capture ? 1 : 0;
        c.reply_limit = 64;
        s = kiv_socket_connect_ex(&c, false, false, false);
        kiv_http_set_log_level(s, KIV_LOG_DEBUG);
    }
    ~Session() { kiv_socket_close(s, false); }
};

// One line as libcurl hands it over, and what follows it in memory without
// being part of it.
struct Line {
    Line(std::string t, std::string a = "") : text(std::move(t)), after(std::move(a)) {}
    std::string text;
    std::string after;
};

// The response code libcurl holds once it has read a status line.
long status_code(const std::string &line, long code)
{
    if (line.compare(0, 5, "HTTP/") != 0)
        return code;
    size_t sp = line.find(' ');
    return sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
}

// Hands the lines over in order, each in a heap block of its own bytes and
// those after it, as libcurl stops at the first line refused. True when every
// line was taken.
bool hand(kiv_socket *s, const std::vector<Line> &lines)
{
    long code = 0;
    for (const Line &l : lines) {
        code = status_code(l.text, code);
        std::string bytes = l.text + l.after;
        char *block = (char *)malloc(bytes.size());
        memcpy(block, bytes.data(), bytes.size());
        size_t took = kiv_socket_header_line(s, block, l.text.size(), code);
        free(block);
        if (took != l.text.size())
            return false;
    }
    return true;
}

// What the session took from the lines, in a word each.
std::string facts(kiv_socket *s, bool went_on)
{
    const kiv_socket_response *r = &s->response;
    std::string f = went_on ? "on" : "ended";
    if (r->redirect)
        f += " redirect";
    if (r->http1)
        f += " http1";
    if (r->length_lines)
        f += " lengths=" + std::to_string(r->length_lines);
    if (r->announced_empty)
        f += " empty";
    if (r->coded)
        f += " coded";
    if (s->location[0])
        f += " location="s + s->location;
    if (s->location_too_long)
        f += " location_too_long";
    if (s->got_via)
        f += " via";
    if (s->got_content_encoding)
        f += " encoded";
    if (s->retry_after_ms)
        f += " retry_after=" + std::to_string(s->retry_after_ms);
    if (s->captured_headers.size) {
        std::string held((const char *)s->captured_headers.data, s->captured_headers.size);
        for (char &c : held)
            c = c == '\0' ? '|' : c;
        f += " headers=" + held;
    }
    return f;
}

std::string shown(const std::vector<Line> &lines)
{
    std::string out;
    for (const Line &l : lines) {
        for (char c : l.text)
            out += c == '\r' ? "\\r"s : c == '\n' ? "\\n"s : c == '\t' ? "\\t"s : std::string(1, c);
        if (!l.after.empty())
            out += " (then " + std::to_string(l.after.size()) + " bytes not its own)";
        out += " / ";
    }
    return out;
}

struct LinesCase {
    std::vector<Line> lines;
    std::string facts;
};

void expect_facts(const LinesCase *cases, size_t count, bool capture = false)
{
    for (size_t i = 0; i < count; i++) {
        Session s(capture);
        bool went_on = hand(s.s, cases[i].lines);
        EXPECT_EQ(facts(s.s, went_on), cases[i].facts) << shown(cases[i].lines);
    }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kMoved = "HTTP/1.1 301 Moved Permanently\r\n";
const std::string kBusy = "HTTP/1.1 503 Service Unavailable\r\n";

}  // namespace

TEST(HeaderLines, ContentLengthIsReadWithinItsLine)
{
    // The session holds 64 bytes: a larger announced length ends the transfer
    // and is logged as the line has it (up to 31 digits).
    struct Case {
        Line line;
        bool goes_on;
        const char *logged;
    };
    const Case cases[] = {
        // a blank value, the line alone: no number, libcurl judges it
        {{"Content-Length:"}, true, nullptr},
        {{"Content-Length:   "}, true, nullptr},
        {{"Content-Length: \t \t"}, true, nullptr},
        {{"Content-Length: \t\r\n"}, true, nullptr},
        {{"Content-Length:", "65\r\n"}, true, nullptr},
        {{"Content-Length:  ", "65\r\n"}, true, nullptr},
        // the number is what the line holds, not what follows it
        {{"Content-Length: 64"}, true, nullptr},
        {{"Content-Length: 6", "5\r\n"}, true, nullptr},
        {{"Content-Length: 65"}, false, "65"},
        {{"Content-Length: 65", "0\r\n"}, false, "65"},
        {{"Content-Length: 64\r\n"}, true, nullptr},
        {{"Content-Length: 65\r\n"}, false, "65"},
        {{"Content-Length: 0000000064\r\n"}, true, nullptr},
        {{"Content-Length: 99999999999999999999999999999999999999\r\n"}, false,
         "9999999999999999999999999999999"},
        {{"Content-Length:\t100 \r\n"}, false, "100"},
        {{"Content-Length: 1e9\r\n"}, true, nullptr},
        {{"Content-Length: nine\r\n"}, true, nullptr},
        // names in any case; other names are other headers
        {{"content-length: 65\r\n"}, false, "65"},
        {{"CONTENT-LENGTH:65"}, false, "65"},
        {{"Content-Lengths: 65\r\n"}, true, nullptr},
        {{"Content-Length 65\r\n"}, true, nullptr},
        {{"Content-Length"}, true, nullptr},
    };
    for (const Case &c : cases) {
        Session s;
        // (Captured only where a record is expected: the checking build's
        // report of a read past a line goes to standard error.)
        std::unique_ptr<KivLogCapture> log(c.logged ? new KivLogCapture(KIV_LOG_DEBUG) : nullptr);
        bool went_on = hand(s.s, {{kOk}, c.line});
        EXPECT_EQ(facts(s.s, went_on), c.goes_on ? "on http1" : "ended http1") << shown({c.line});
        if (c.logged) {
            EXPECT_TRUE(log->has("KIV00391", 0, "reply of "s + c.logged + " bytes exceeds")) << log->raw();
        }
    }
}

TEST(HeaderLines, ARedirectsLocationAndLengthsAreItsLinesValues)
{
    const std::string longest(KIV_REDIRECT_LOCATION_SIZE - 1, 'a');
    const LinesCase cases[] = {
        {{{kMoved}, {"Location: /next\r\n"}}, "on redirect http1 location=/next"},
        {{{kMoved}, {"Location:/next"}}, "on redirect http1 location=/next"},
        {{{kMoved}, {"location: \t/next \t\r\n"}}, "on redirect http1 location=/next"},
        {{{kMoved}, {"LOCATION: http://h/x", "yz\r\n"}}, "on redirect http1 location=http://h/x"},
        {{{kMoved}, {"Location: /next\n"}}, "on redirect http1 location=/next"},
        {{{kMoved}, {"Location: " + longest + "\r\n"}}, "on redirect http1 location=" + longest},
        {{{kMoved}, {"Location: " + longest + "a\r\n"}}, "on redirect http1 location_too_long"},
        // an empty Location is none; the first one sent counts
        {{{kMoved}, {"Location:"}}, "on redirect http1"},
        {{{kMoved}, {"Location: \t \r\n"}}, "on redirect http1"},
        {{{kMoved}, {"Location: /a\r\n"}, {"Location: /b\r\n"}}, "on redirect http1 location=/a"},
        {{{kMoved}, {"Locations: /x\r\n"}}, "on redirect http1"},
        {{{kOk}, {"Location: /next\r\n"}}, "on http1"},
        // Content-Length of a redirect: does every one say 0?
        {{{kMoved}, {"Content-Length: 0"}}, "on redirect http1 lengths=1 empty"},
        {{{kMoved}, {"content-length:000\r\n"}}, "on redirect http1 lengths=1 empty"},
        {{{kMoved}, {"Content-Length: 0", "0\r\n"}}, "on redirect http1 lengths=1 empty"},
        {{{kMoved}, {"Content-Length:", "0\r\n"}}, "on redirect http1 lengths=1"},
        {{{kMoved}, {"Content-Length: \t"}}, "on redirect http1 lengths=1"},
        {{{kMoved}, {"Content-Length: 0 0\r\n"}}, "on redirect http1 lengths=1"},
        {{{kMoved}, {"Content-Length: 0\r\n"}, {"Content-Length: 10\r\n"}}, "on redirect http1 lengths=2"},
        {{{kMoved}, {"Transfer-Encoding: chunked\r\n"}}, "on redirect http1 coded"},
        {{{kMoved}, {"TRANSFER-ENCODING:"}}, "on redirect http1 coded"},
    };
    expect_facts(cases, sizeof cases / sizeof cases[0]);
}

TEST(HeaderLines, StatusLinesAndTheBlankLineThatEndsABlock)
{
    const LinesCase cases[] = {
        // a redirect announced empty, without coding, is whole with its
        // headers; any other's transfer ends at its blank line
        {{{kMoved}, {"Content-Length: 0\r\n"}, {"\r\n"}}, "on redirect http1 lengths=1 empty"},
        {{{kMoved}, {"Content-Length: 0"}, {"\n"}}, "on redirect http1 lengths=1 empty"},
        {{{kMoved}, {"Content-Length:"}, {"\r\n"}}, "ended redirect http1 lengths=1"},
        {{{kMoved}, {"Content-Length: 0\r\n"}, {"Transfer-Encoding: chunked\r\n"}, {"\r\n"}},
         "ended redirect http1 lengths=1 empty coded"},
        {{{"HTTP/2 301\r\n"}, {"content-length: 0\r\n"}, {"\r\n"}}, "ended redirect lengths=1 empty"},
        {{{"HTTP/1.1 302"}, {"\r\n"}}, "ended redirect http1"},
        {{{"HTTP/1."}}, "on http1"},
        {{{"HTTP/1", ".1 200 OK\r\n"}}, "on"},
        {{{"HTTP/", "1.1 200 OK\r\n"}}, "on"},
        {{{"HTTP/1.0 307 \r\n"}, {"\r"}}, "on redirect http1"},
        {{{kOk}, {"\r\n"}}, "on http1"},
        // a new block forgets the one before it
        {{{kMoved}, {"Location: /a\r\n"}, {"Content-Length: 0\r\n"}, {"Content-Encoding: gzip\r\n"}, {kOk}},
         "on http1"},
        {{{kMoved}, {"Location: /a\r\n"}, {"HTTP/1.1 308 Permanent Redirect\r\n"}, {"Location: /b"}},
         "on redirect http1 location=/b"},
    };
    expect_facts(cases, sizeof cases / sizeof cases[0]);
}

TEST(HeaderLines, RetryAfterViaAndContentEncodingAreTheirLinesValues)
{
    const LinesCase cases[] = {
        {{{kBusy}, {"Retry-After: 120\r\n"}}, "on http1 retry_after=120000"},
        {{{kBusy}, {"retry-after:7"}}, "on http1 retry_after=7000"},
        {{{kBusy}, {"Retry-After: \t 5 \t\r\n"}}, "on http1 retry_after=5000"},
        {{{kBusy}, {"Retry-After: 1", "20\r\n"}}, "on http1 retry_after=1000"},
        {{{kBusy}, {"RETRY-AFTER: Sun, 06 Nov 2094 08:49:37 GMT"}}, "on http1 retry_after=4294967295"},
        {{{kBusy}, {"Retry-After:"}}, "on http1"},
        {{{kBusy}, {"Retry-After:", "5\r\n"}}, "on http1"},
        {{{kBusy}, {"Retry-After:  \t\r\n"}}, "on http1"},
        {{{kBusy}, {"Retry-After: soon\r\n"}}, "on http1"},
        {{{kBusy}, {"Via: 1.1 proxy\r\n"}}, "on http1 via"},
        {{{kBusy}, {"VIA:"}}, "on http1 via"},
        {{{kBusy}, {"Vias: 1.1 proxy\r\n"}}, "on http1"},
        {{{kOk}, {"Content-Encoding: gzip\r\n"}}, "on http1 encoded"},
        {{{kOk}, {"content-encoding:GZIP"}}, "on http1 encoded"},
        {{{kOk}, {"Content-Encoding: identity\r\n"}}, "on http1"},
        {{{kOk}, {"CONTENT-ENCODING: Identity"}}, "on http1"},
        {{{kOk}, {"Content-Encoding: identi", "ty\r\n"}}, "on http1 encoded"},
        // libcurl decodes what follows an identity: the length is the encoded one
        {{{kOk}, {"Content-Encoding: identity, gzip\r\n"}}, "on http1 encoded"},
        {{{kOk}, {"Content-Encoding:"}}, "on http1"},
        {{{kOk}, {"Content-Encoding: \t \r\n"}}, "on http1"},
    };
    expect_facts(cases, sizeof cases / sizeof cases[0]);
}

TEST(HeaderLines, CapturedHeadersHoldTheLinesNamesAndValues)
{
    const LinesCase cases[] = {
        {{{kOk}, {"X-Name: value\r\n"}}, "on http1 headers=x-name:value|"},
        {{{kOk}, {"GRPC-Status:  0 \t"}}, "on http1 headers=grpc-status:0|"},
        {{{kOk}, {"X-Empty:"}}, "on http1 headers=x-empty:|"},
        {{{kOk}, {"X-Empty:", "oops\r\n"}}, "on http1 headers=x-empty:|"},
        {{{kOk}, {"X-Blank: \t \r\n"}}, "on http1 headers=x-blank:|"},
        {{{kOk}, {"X-Inner:  a \t b \r\n"}}, "on http1 headers=x-inner:a \t b|"},
        {{{kOk}, {"no colon here\r\n"}}, "on http1"},
        {{{kOk}, {"X-A: 1\r\n"}, {"X-B:2"}, {"\r\n"}}, "on http1 headers=x-a:1|x-b:2|"},
    };
    expect_facts(cases, sizeof cases / sizeof cases[0], true);
    Session s(true);
    ASSERT_TRUE(hand(s.s, {{kOk}, {"Grpc-Message: all\tgood "}, {"X-Empty:"}}));
    EXPECT_STREQ(kiv_socket_get_header(s.s, "grpc-message"), "all\tgood");
    EXPECT_STREQ(kiv_socket_get_header(s.s, "x-empty"), "");
    EXPECT_EQ(kiv_socket_get_header(s.s, "x"), nullptr);
}

TEST(HeaderLines, EveryCutOfALineReadsOnlyItsOwnBytes)
{
    // Each line cut at every length: alone in a block of its size, and with
    // the rest of the line after it in memory, a session takes the same.
    const std::vector<Line> samples[] = {
        {{kOk}, {"Content-Length: 1234567\r\n"}},
        {{kOk}, {"Content-Length: \t 12 \r\n"}},
        {{kMoved}, {"Content-Length: 000\r\n"}},
        {{kMoved}, {"Location: \thttps://example.net/next?x=1 \r\n"}},
        {{kMoved}, {"Transfer-Encoding: chunked\r\n"}},
        {{kMoved}, {"Content-Length: 0\r\n"}, {"\r\n"}},
        {{kBusy}, {"Retry-After: 120\r\n"}},
        {{kBusy}, {"Retry-After: Sun, 06 Nov 2094 08:49:37 GMT\r\n"}},
        {{kBusy}, {"Via: 1.1 proxy\r\n"}},
        {{kOk}, {"Content-Encoding: identity\r\n"}},
        {{kOk}, {"X-Custom:  some value \t\r\n"}},
        {{kMoved}},
    };
    for (const std::vector<Line> &sample : samples) {
        const std::string &whole = sample.back().text;
        for (size_t cut = 1; cut <= whole.size(); cut++) {
            std::vector<Line> alone(sample.begin(), sample.end() - 1);
            std::vector<Line> followed = alone;
            alone.push_back({whole.substr(0, cut)});
            followed.push_back({whole.substr(0, cut), whole.substr(cut)});
            Session a(true), b(true);
            bool a_on = hand(a.s, alone);
            bool b_on = hand(b.s, followed);
            EXPECT_EQ(facts(a.s, a_on), facts(b.s, b_on)) << shown(followed);
        }
    }
}

TEST(HeaderLines, DebugOutputShowsEveryCutOfALineFromItsOwnBytes)
{
    // The header lines libcurl reports to the debug function, cut at every
    // length: alone in a block of their size or followed by the rest, the
    // record shows the same masked text.
    const std::string samples[] = {
        "HTTP/1.1 301 Moved Permanently\r\n", "Content-Length: 1234\r\n",
        "X-Api-Key: \tSECRETKEY\r\n", "Location: http://agent:SECRETPW@host/next\r\n",
    };
    auto shown_text = [](const std::string &bytes, size_t n) {
        char *block = (char *)malloc(bytes.size());
        memcpy(block, bytes.data(), bytes.size());
        KivLogCapture log(KIV_LOG_TRACE);
        kiv_http_debug_callback(nullptr, CURLINFO_HEADER_IN, block, n, nullptr);
        free(block);
        std::string text;
        for (const KivLogRecord &r : log.find("KIV00354"))
            text += r.text + "\n";
        return text;
    };
    for (const std::string &whole : samples) {
        for (size_t cut = 1; cut <= whole.size(); cut++) {
            std::string alone = shown_text(whole.substr(0, cut), cut);
            EXPECT_NE(alone, "") << whole.substr(0, cut);
            EXPECT_EQ(alone, shown_text(whole, cut)) << whole.substr(0, cut);
            EXPECT_EQ(alone.find("SECRET"), std::string::npos) << alone;
        }
    }
}
