// Streams a 256 MiB download from the scripted test server on loopback, over
// HTTP and HTTPS, through kiv_http_download and through the curl command, and
// prints how long ours takes compared with curl's (the goal: at most 1.1x), as
// the ratio of the medians of five repetitions of two downloads each.
//
//   bench_http_download [--benchmark_filter=... and the other benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kiv_config.h"
#include "kiv_http.h"
#include "kiv_log.h"

namespace {

const uint64_t kSize = 256ull * 1024 * 1024;

// One peer process (tests/peers/http_peer.py) answering every request with the
// same generated body.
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

bool run_curl(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> argv = {"curl", "-s", "-f"};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execvp("curl", (char *const *)argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void check_size(benchmark::State &state, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    long size = -1;
    if (f) {
        fseek(f, 0, SEEK_END);
        size = ftell(f);
        fclose(f);
    }
    if ((uint64_t)size != kSize)
        state.SkipWithError("incomplete download");
    unlink(path.c_str());
}

void BM_kiv_download(benchmark::State &state, bool tls)
{
    Peer &peer = tls ? g_tls : g_plain;
    std::string dest = g_dir + "/kiv.bin";
    for (auto _ : state) {
        if (!kiv_http_download("/big", dest.c_str(), "localhost", (uint16_t)peer.port, nullptr, nullptr, tls, tls,
                               nullptr)) {
            state.SkipWithError("kiv_http_download failed");
            break;
        }
        state.PauseTiming();
        check_size(state, dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

void BM_curl_download(benchmark::State &state, bool tls)
{
    Peer &peer = tls ? g_tls : g_plain;
    std::string dest = g_dir + "/curl.bin";
    std::string url = std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(peer.port) + "/big";
    std::vector<std::string> args = {"-o", dest, url};
    if (tls) {
        args.push_back("--cacert");
        args.push_back(peer.ca);
    }
    for (auto _ : state) {
        if (!run_curl(args)) {
            state.SkipWithError("curl failed");
            break;
        }
        state.PauseTiming();
        check_size(state, dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

// Keeps each run's wall time per download for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                seconds[r.run_name.function_name].push_back(r.real_accumulated_time / (double)r.iterations);
    }
    // The median over the repetitions: one busy moment of a shared machine
    // does not decide the ratio.
    double median(const std::string &name) const
    {
        auto it = seconds.find(name);
        if (it == seconds.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> seconds;
};

}  // namespace

int main(int argc, char **argv)
{
    kiv_log_set_level(KIV_LOG_ERROR);
    if (!kiv_socket_init())
        return 1;
    // Files go to memory when it can: the download syncs its file before the
    // rename and curl does not, and the disk is not what is measured here.
    char tmpl[64];
    snprintf(tmpl, sizeof(tmpl), "%s/kiv-bench-XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    if (!g_plain.start({}) ||
        !g_tls.start({"--tls-dir", g_dir + "/pki", "--name", "localhost", "--name", "127.0.0.1"})) {
        fprintf(stderr, "cannot start the test server\n");
        return 1;
    }
    // The download keeps the controller's TLS files: point them at the test CA,
    // and no proxy, no client certificate.
    kiv_config_state *st = kiv_config_get_state();
    st->ca_cert_path = g_tls.ca.c_str();
    st->use_https = 0;
    st->proxy_url = "";

    // Same server, same run, alternating, so that the machine's state weighs
    // on both alike.
    for (bool tls : {false, true}) {
        const char *scheme = tls ? "https" : "http";
        benchmark::RegisterBenchmark((std::string("kiv_http_download/") + scheme).c_str(), BM_kiv_download, tls)
            ->Iterations(2)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("curl/") + scheme).c_str(), BM_curl_download, tls)
            ->Iterations(2)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (const char *scheme : {"http", "https"}) {
        double ours = reporter.median(std::string("kiv_http_download/") + scheme);
        double theirs = reporter.median(std::string("curl/") + scheme);
        if (ours > 0 && theirs > 0)
            printf("%-5s 256 MiB, median: kiv_http_download %.3f s, curl %.3f s, ratio %.2fx (goal <= 1.10x)\n", scheme,
                   ours, theirs, ours / theirs);
    }
    g_plain.stop();
    g_tls.stop();
    std::string cleanup = "rm -rf '" + g_dir + "'";
    if (system(cleanup.c_str()) != 0)
        return 1;
    return 0;
}
