#pragma once
// The shared support of the transport tests: libcurl's set-up, a plain
// connection record, and the Python test peers of tests/peers as child
// processes on loopback (the scripted HTTP server http_peer.py, the recording
// proxy proxy_peer.py, the gRPC peer grpc_peer.py).
// A peer prints one JSON line when it listens ({"port": N, ...}); afterwards each
// command line written to it gets one JSON line back.
#include <gtest/gtest.h>

#include <jansson.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kiv_socket.h"

// libcurl's process-wide set-up, once per test program.
inline void http_init_once()
{
    static bool done = false;
    if (!done) {
        ASSERT_TRUE(kiv_socket_init());
        done = true;
    }
}

// A parameter record for a plain-HTTP peer on 127.0.0.1, never through a proxy.
inline kiv_http_conn plain_conn(int port)
{
    kiv_http_conn c;
    memset(&c, 0, sizeof(c));
    c.host = (char *)"127.0.0.1";
    c.port = (uint16_t)port;
    c.proxy = (char *)"";
    c.transfer_timeout_ms = 20000;
    return c;
}

// The source tree: $KIV_SOURCE_DIR (set by ctest), else derived from this file.
inline std::string kiv_test_source_dir()
{
    const char *env = getenv("KIV_SOURCE_DIR");
    if (env && *env)
        return env;
    std::string here = __FILE__;
    size_t at = here.rfind("/tests/unit/transport/");
    return at == std::string::npos ? "." : here.substr(0, at);
}

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts tests/peers/<script> with the arguments; false when it did not
    // report that it listens.
    bool start(const std::string &script, const std::vector<std::string> &args = {})
    {
        int in[2], out[2];
        // Our ends are close-on-exec, so a second peer does not inherit them
        // (and keep this one's input open after stop()).
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string path = kiv_test_source_dir() + "/tests/peers/" + script;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]); close(in[1]); close(out[0]); close(out[1]);
            std::vector<char *> argv;
            argv.push_back((char *)"/usr/bin/python3");
            argv.push_back((char *)path.c_str());
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            std::string pp = kiv_test_source_dir() + "/tests/peers";
            setenv("PYTHONPATH", pp.c_str(), 1);
            setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        hello_ = read_json();
        return hello_ != nullptr && port() >= 0;
    }

    int port() const
    {
        json_t *p = hello_ ? json_object_get(hello_, "port") : nullptr;
        return p ? (int)json_integer_value(p) : -1;
    }

    // A text value of the first line (e.g. the PKI paths "ca_crt", "client_key").
    std::string hello(const char *key) const
    {
        json_t *v = hello_ ? json_object_get(hello_, key) : nullptr;
        return v && json_is_string(v) ? json_string_value(v) : "";
    }

    // Sends one command (JSON text) and returns the parsed answer (caller
    // owns it; NULL when the peer is gone).
    json_t *command(const std::string &json_text)
    {
        if (!to_)
            return nullptr;
        // One command per line: line breaks inside the JSON text are blanks.
        std::string line = json_text;
        for (char &ch : line)
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        fprintf(to_, "%s\n", line.c_str());
        fflush(to_);
        return read_json();
    }

    // Appends replies: `replies` is a JSON array of reply objects (see
    // http_peer.py).
    void script(const std::string &replies)
    {
        json_t *r = command("{\"cmd\":\"script\",\"replies\":" + replies + "}");
        ASSERT_NE(r, nullptr) << "peer gone";
        ASSERT_NE(json_object_get(r, "ok"), nullptr) << "script rejected: " << replies;
        json_decref(r);
    }

    // The recorded requests (a JSON array the caller owns).
    json_t *records()
    {
        json_t *r = command("{\"cmd\":\"records\"}");
        if (!r)
            return json_array();
        json_t *a = json_incref(json_object_get(r, "records"));
        json_decref(r);
        return a ? a : json_array();
    }

    size_t record_count()
    {
        json_t *a = records();
        size_t n = json_array_size(a);
        json_decref(a);
        return n;
    }

    int connections()
    {
        json_t *r = command("{\"cmd\":\"connections\"}");
        int n = r ? (int)json_integer_value(json_object_get(r, "connections")) : -1;
        json_decref(r);
        return n;
    }

    void clear()
    {
        json_decref(command("{\"cmd\":\"clear\"}"));
    }

    // The body bytes the peer wrote, once it writes no reply any more (a
    // client that went away ends an endless one); waits at most 30 s, -1 when
    // a reply is still being written then.
    long long sent_when_written()
    {
        for (int i = 0; i < 300; i++) {
            json_t *r = command("{\"cmd\":\"sent\"}");
            if (!r)
                return -1;
            long long sent = (long long)json_integer_value(json_object_get(r, "sent"));
            long long writing = (long long)json_integer_value(json_object_get(r, "writing"));
            json_decref(r);
            if (writing == 0)
                return sent;
            usleep(100000);
        }
        return -1;
    }

    void stop()
    {
        if (to_) {
            fclose(to_);
            to_ = nullptr;
        }
        if (pid_ > 0) {
            // The peer ends at the end of its input; a stuck one is killed.
            for (int i = 0; i < 50; i++) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (from_) {
            fclose(from_);
            from_ = nullptr;
        }
        json_decref(hello_);
        hello_ = nullptr;
    }

private:
    json_t *read_json()
    {
        char *line = nullptr;
        size_t cap = 0;
        if (!from_ || getline(&line, &cap, from_) < 0) {
            free(line);
            return nullptr;
        }
        json_error_t err;
        json_t *v = json_loads(line, 0, &err);
        free(line);
        return v;
    }

    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
    json_t *hello_ = nullptr;
};

// Lower-case hex of the bytes (the peers take binary payloads as hex).
inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Field helpers for one record of http_peer.py.
inline std::string rec_str(json_t *rec, const char *key)
{
    json_t *v = json_object_get(rec, key);
    return v && json_is_string(v) ? json_string_value(v) : "";
}

inline double rec_time(json_t *rec)
{
    return json_real_value(json_object_get(rec, "time"));
}

// The value of the first header `name` (case-insensitive), or "<none>".
inline std::string rec_header(json_t *rec, const char *name)
{
    json_t *hs = json_object_get(rec, "headers");
    for (size_t i = 0; i < json_array_size(hs); i++) {
        json_t *h = json_array_get(hs, i);
        if (strcasecmp(json_string_value(json_array_get(h, 0)), name) == 0)
            return json_string_value(json_array_get(h, 1));
    }
    return "<none>";
}

inline std::string rec_body(json_t *rec)
{
    static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = rec_str(rec, "body_b64"), out;
    uint32_t val = 0;
    int bits = -8;
    for (char c : in) {
        size_t p = tbl.find(c);
        if (p == std::string::npos)
            break;
        // Only the last 24 bits are ever needed; keep the accumulator from overflowing.
        val = ((val << 6) | (uint32_t)p) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 0) {
            out.push_back((char)((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The generated body bytes of the peer ("body_size"): byte i is i % 251.
inline std::string pattern_bytes(size_t offset, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((offset + i) % 251);
    return s;
}

// Waits until just past the start of a wall-clock second, so that a test whose
// steps last known fractions of a second sees whole elapsed seconds that do
// not depend on when it started.
inline void align_to_second_start()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long wait_us = (1000000 - tv.tv_usec + 20000) % 1000000;
    usleep((useconds_t)wait_us);
}

inline double now_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// An HTTP date `seconds` from now; `form` 0: "Sun, 06 Nov 1994 08:49:37 GMT",
// 1: "Sunday, 06-Nov-94 08:49:37 GMT", 2: "Sun Nov  6 08:49:37 1994".
inline std::string http_date(long seconds, int form = 0)
{
    static const char *const formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                          "%a %b %e %H:%M:%S %Y"};
    time_t t = time(nullptr) + seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), formats[form], &tm);
    return buf;
}
