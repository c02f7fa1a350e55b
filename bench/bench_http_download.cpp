// Streams a 256 MiB download from the scripted test server on loopback, over
// HTTP and HTTPS, three ways, and prints how long kiv_http_download takes
// compared with the others:
//
//   kiv_http_download  the library, checking the body's SHA-1 as every real
//                      download does, fsync and rename into place;
//   libcurl            the same work written directly on the same libcurl in
//                      this process: one easy transfer with the library's
//                      buffer sizes (libcurl's, and the 256 KiB it hashes and
//                      writes from), the same SHA-1 check, fsync and rename.
//                      This is what the stack allows; the goal is a ratio of
//                      about 1;
//   curl               the curl command, a second reference only: it starts a
//                      process inside the timed region, checks no digest,
//                      writes through stdio and syncs nothing.
//
// The files go to a disk-backed directory (a memory-backed one is refused: an
// fsync there costs nothing). Each way downloads once per scheme untimed
// first; then every repetition runs the three in turns, the library and
// libcurl swapping places from one repetition to the next.
//
//   bench_http_download [--reps=N] [--dir=DIR] [--benchmark_filter=... and the
//                       other benchmark flags]
//
// DIR defaults to the directory of this program, inside the build tree.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_log.h"
#include "kiv_socket.h"

namespace {

const uint64_t kSize = 256ull * 1024 * 1024;
// The library's libcurl receive buffer (CURLOPT_BUFFERSIZE in kiv_socket.cpp)
// and the buffer kiv_http_download hashes and writes from.
const long kCurlBuffer = 102400;
const size_t kWriteBuffer = 262144;

const char *const kLibrary = "kiv_http_download";
const char *const kDirect = "libcurl";
const char *const kCommand = "curl";

// One peer process (tests/peers/http_peer.py) answering every request with the
// same generated body: byte i is i % 251.
struct Peer {
    pid_t pid = -1;
    FILE *to = nullptr;
    int port = -1;
    std::string ca;

    bool start(const std::vector<std::string> &extra)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string script = std::string(KIV_SOURCE_DIR) + "/tests/peers/http_peer.py";
            std::vector<const char *> argv = {"/usr/bin/python3", script.c_str()};
            for (const std::string &a : extra)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            setenv("PYTHONPATH", (std::string(KIV_SOURCE_DIR) + "/tests/peers").c_str(), 1);
            execv(argv[0], (char *const *)argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        FILE *from = fdopen(out[0], "r");
        char line[4096];
        if (!fgets(line, sizeof(line), from))
            return false;
        const char *p = strstr(line, "\"port\": ");
        port = p ? atoi(p + 8) : -1;
        const char *c = strstr(line, "\"ca_crt\": \"");
        if (c) {
            c += 11;
            ca.assign(c, strcspn(c, "\""));
        }
        fprintf(to, "{\"cmd\": \"script\", \"replies\": [{\"body_size\": %llu, \"repeat\": true}]}\n",
                (unsigned long long)kSize);
        fflush(to);
        return fgets(line, sizeof(line), from) != nullptr && port > 0;
    }

    void stop()
    {
        if (to)
            fclose(to);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

Peer g_plain, g_tls;
std::string g_dir;
uint8_t g_sha1[20];

// The digest of the peer's body, computed here rather than taken from a
// download, so that a wrong body fails every way.
void body_sha1(uint8_t *out)
{
    std::vector<uint8_t> period(251 * 4096);
    for (size_t i = 0; i < period.size(); i++)
        period[i] = (uint8_t)(i % 251);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    for (uint64_t done = 0; done < kSize;) {
        size_t n = (size_t)std::min<uint64_t>(period.size(), kSize - done);
        EVP_DigestUpdate(md, period.data(), n);
        done += n;
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
}

std::string url_of(bool tls)
{
    Peer &peer = tls ? g_tls : g_plain;
    return std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(peer.port) + "/big";
}

// ------------------------------------------------ the same work on libcurl

struct direct_sink {
    int fd;
    EVP_MD_CTX *md;
    uint8_t *buf;
    size_t have;
};

// Hashes and writes what the buffer holds.
bool direct_flush(direct_sink *sink)
{
    EVP_DigestUpdate(sink->md, sink->buf, sink->have);
    for (size_t done = 0; done < sink->have;) {
        ssize_t w = write(sink->fd, sink->buf + done, sink->have - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    sink->have = 0;
    return true;
}

size_t direct_write(char *data, size_t size, size_t count, void *user)
{
    direct_sink *sink = (direct_sink *)user;
    size_t n = size * count;
    for (size_t done = 0; done < n;) {
        size_t take = std::min(n - done, kWriteBuffer - sink->have);
        memcpy(sink->buf + sink->have, data + done, take);
        sink->have += take;
        done += take;
        if (sink->have == kWriteBuffer && !direct_flush(sink))
            return 0;   // anything but n stops the transfer
    }
    return n;
}

// What kiv_http_download does, with nothing in between libcurl and the file
// but the same buffer: the transfer runs in libcurl's own loop, and its pieces
// (about 16 KiB each on loopback, whatever CURLOPT_BUFFERSIZE says) are
// gathered as the library gathers them before they are hashed and written.
bool direct_download(bool tls, const std::string &dest)
{
    std::string tmp = dest + ".tmp";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    direct_sink sink = {fd, EVP_MD_CTX_new(), (uint8_t *)malloc(kWriteBuffer), 0};
    EVP_DigestInit_ex(sink.md, EVP_sha1(), nullptr);
    std::string url = url_of(tls);
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, direct_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlBuffer);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    if (tls) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, g_tls.ca.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    ok = ok && direct_flush(&sink);
    free(sink.buf);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sink.md, digest, &len);
    EVP_MD_CTX_free(sink.md);
    ok = ok && len == sizeof g_sha1 && memcmp(digest, g_sha1, len) == 0;
    if (ok && rename(tmp.c_str(), dest.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// ------------------------------------------------ the others

bool command_download(bool tls, const std::string &dest)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string url = url_of(tls);
        std::vector<const char *> argv = {"curl", "-s", "-f", "--noproxy", "*", "-o", dest.c_str(), url.c_str()};
        if (tls) {
            argv.push_back("--cacert");
            argv.push_back(g_tls.ca.c_str());
        }
        argv.push_back(nullptr);
        execvp("curl", (char *const *)argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool library_download(bool tls, const std::string &dest)
{
    Peer &peer = tls ? g_tls : g_plain;
    return kiv_http_download("/big", dest.c_str(), "localhost", (uint16_t)peer.port, nullptr, nullptr, tls, tls,
                             g_sha1);
}

std::string dest_of(const std::string &way)
{
    return g_dir + "/" + way + ".bin";
}

bool fetch(const std::string &way, bool tls)
{
    std::string dest = dest_of(way);
    return way == kLibrary ? library_download(tls, dest)
           : way == kDirect ? direct_download(tls, dest)
                            : command_download(tls, dest);
}

// True when the whole file of `way` is in place; it is removed either way.
bool take_file(const std::string &way)
{
    std::string dest = dest_of(way);
    struct stat st;
    bool whole = stat(dest.c_str(), &st) == 0 && (uint64_t)st.st_size == kSize;
    unlink(dest.c_str());
    return whole;
}

void BM_download(benchmark::State &state, std::string way, bool tls)
{
    bool ok = true;
    for (auto _ : state)
        ok = fetch(way, tls);
    if (!take_file(way) || !ok)
        state.SkipWithError("the download failed or is incomplete");
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

// A memory-backed directory would make the fsync free and flatter whoever
// syncs: refused.
bool disk_backed(const std::string &dir)
{
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) {
        fprintf(stderr, "bench_http_download: %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
        fprintf(stderr,
                "bench_http_download: %s is memory-backed, where fsync costs nothing: "
                "give a directory on a disk with --dir=DIR\n",
                dir.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int reps = 9;
    std::string base = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--reps=", 7) == 0 && atoi(argv[i] + 7) > 0) {
            reps = atoi(argv[i] + 7);
        } else if (strncmp(argv[i], "--dir=", 6) == 0) {
            base = argv[i] + 6;
        } else {
            fprintf(stderr, "bench_http_download: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    kiv_log_set_level(KIV_LOG_ERROR);
    if (!disk_backed(base) || !kiv_socket_init())
        return 1;
    std::string tmpl = base + "/kiv-bench-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        return 1;
    g_dir = tmpl;
    body_sha1(g_sha1);
    if (!g_plain.start({}) ||
        !g_tls.start({"--tls-dir", g_dir + "/pki", "--name", "localhost", "--name", "127.0.0.1"})) {
        fprintf(stderr, "bench_http_download: cannot start the test server\n");
        return 1;
    }
    // The download keeps the controller's TLS files: point them at the test CA,
    // and no proxy (for all three ways), no client certificate.
    kiv_config_state *st = kiv_config_get_state();
    st->ca_cert_path = g_tls.ca.data();
    st->use_https = 0;
    st->proxy_url = kiv_strdup("");

    // Warm-up: the server's first replies, the page cache, TLS set-up.
    int status = 0;
    for (bool tls : {false, true})
        for (const char *way : {kLibrary, kDirect, kCommand}) {
            bool ok = fetch(way, tls);
            if (!take_file(way) || !ok) {
                fprintf(stderr, "bench_http_download: warm-up download %s over %s failed\n", way,
                        tls ? "https" : "http");
                status = 1;
            }
        }

    if (status == 0) {
        for (int rep = 1; rep <= reps; rep++)
            for (bool tls : {false, true}) {
                const char *scheme = tls ? "https" : "http";
                const char *first = rep % 2 ? kLibrary : kDirect, *second = rep % 2 ? kDirect : kLibrary;
                for (const char *way : {first, second, kCommand})
                    benchmark::RegisterBenchmark(bench_run_name(way, scheme, rep).c_str(), BM_download,
                                                 std::string(way), tls)
                        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
            }
        bench_ratio_reporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        printf("\n256 MiB downloads on loopback into %s\n", g_dir.c_str());
        for (const char *scheme : {"http", "https"}) {
            printf("%s: median seconds:", scheme);
            const char *sep = " ";
            for (const char *way : {kLibrary, kDirect, kCommand}) {
                double seconds = reporter.median_seconds(scheme, way);
                if (seconds > 0)
                    printf("%s%s %.3f", sep, way, seconds);
                else
                    printf("%s%s -", sep, way);
                sep = ", ";
            }
            printf("\n");
            reporter.print_ratio(scheme, kLibrary, kDirect, "kiv_http_download / libcurl (goal ~1)");
            reporter.print_ratio(scheme, kLibrary, kCommand, "kiv_http_download / curl command");
        }
    }
    g_plain.stop();
    g_tls.stop();
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
    return status;
}
