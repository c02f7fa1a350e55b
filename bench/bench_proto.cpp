// Packet envelope cost: build + deflate + parse of one packet through the
// protocol library, against the same work done directly with protobuf
// serialisation and zlib (one serialisation into a buffer, one deflate call,
// inflate, two parses). Bodies of 1 KiB, 64 KiB and 8 MiB of log-like text.
//
// Both paths keep their buffers and their zlib streams from round to round,
// as the library does, and share one receiving end. Every repetition runs
// both paths in turns, the first of them swapping from one repetition to the
// next; the ratio library/direct is printed per body size as min / median /
// max over the repetitions (goal: at most 1.15). The peak memory of one 8 MiB
// packet is taken for each path in a fresh process of its own.
//
//   bench_proto [--reps=N] [--benchmark_... flags]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/kiv_proto.piqi.pb.h"
#include "bench_ratio.h"
#include "kiv_app.h"
#include "kiv_config.h"
#include "kiv_config_init.h"
#include "kiv_log.h"
#include "kiv_proto.h"

namespace {

const int kLevel = 6;

// Deterministic text that compresses like log records do.
std::string make_body_data(size_t n)
{
    static const char *words[] = {"kiv_socket", "connect", "controller", "packet", "sent",
                                  "received", "instance", "master", "updater", "status",
                                  "error", "warning", "(2)", "No such file", "/var/pemra"};
    std::string out;
    out.reserve(n);
    uint32_t x = 12345;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % (sizeof words / sizeof words[0])];
        out += (x & 0x100) ? ' ' : '\n';
        if ((x & 0x7000) == 0)
            out += std::to_string(x % 100000);
    }
    out.resize(n);
    return out;
}

const kiv_control_proto::checkin_message &body_for(size_t n)
{
    static std::map<size_t, kiv_control_proto::checkin_message> bodies;
    kiv_control_proto::checkin_message &body = bodies[n];
    if (!body.has_kiv_config_version()) {
        body.set_app_version("1.0.0");
        body.set_kiv_config_version(make_body_data(n));
    }
    return body;
}

// Storage kept from round to round; it grows and is never zero-filled, as
// the library's own buffers.
struct reused_buffer {
    uint8_t *data = nullptr;
    size_t capacity = 0;

    uint8_t *reserve(size_t n)
    {
        if (n > capacity) {
            data = (uint8_t *)realloc(data, n);
            if (data == nullptr)
                abort();
            capacity = n;
        }
        return data;
    }
};

uint32_t get_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The receiving end, the same for both paths: one inflate stream and one
// output buffer kept across rounds. Gives the packet and its length.
const uint8_t *inflate_all(const uint8_t *data, size_t len, size_t hint, size_t *out_len)
{
    static z_stream zs;
    static bool ready;
    static reused_buffer out;
    if (!ready) {
        if (inflateInit(&zs) != Z_OK)
            abort();
        ready = true;
    } else if (inflateReset(&zs) != Z_OK) {
        abort();
    }
    out.reserve(hint);
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = (uInt)len;
    size_t have = 0;
    for (;;) {
        if (have == out.capacity)
            out.reserve(out.capacity * 2);
        zs.next_out = out.data + have;
        zs.avail_out = (uInt)(out.capacity - have);
        int r = inflate(&zs, Z_NO_FLUSH);
        have = out.capacity - zs.avail_out;
        if (r == Z_STREAM_END)
            break;
        if (r != Z_OK)
            abort();
    }
    *out_len = have;
    return out.data;
}

// Library path: builder straight into the deflate stream, then the receive
// side's parse of what was sent.
size_t library_round(size_t n)
{
    static kiv_proto::header *header = new kiv_proto::header();
    const kiv_control_proto::checkin_message &body = body_for(n);
    if (!kiv_proto_make_message("bench", &body))
        abort();
    const uint8_t *wire = nullptr;
    uint32_t wire_len = 0;
    if (!kiv_proto_finish_packet(&wire, &wire_len))
        abort();
    size_t packet_len = 0;
    const uint8_t *packet = inflate_all(wire, wire_len, n + 64, &packet_len);
    const uint8_t *got = nullptr;
    if (!kiv_proto_parse_packet(packet, packet_len, header, &got) || got == nullptr)
        abort();
    kiv_control_proto::checkin_message parsed;
    if (!parsed.ParseFromArray(got, (int)header->message().size()))
        abort();
    return wire_len;
}

// Direct path: the same packet bytes serialised into a kept buffer and
// deflated in one call by a kept stream, then inflated and parsed.
size_t direct_round(size_t n)
{
    static kiv_proto::header *header = new kiv_proto::header();
    static kiv_proto::header *parsed_head = new kiv_proto::header();
    static reused_buffer packet, wire;
    static z_stream zs;
    static bool ready;
    const kiv_control_proto::checkin_message &body = body_for(n);
    kiv_proto::message *message = header->mutable_message();
    message->set_name("bench");
    message->set_instance_id("bench");
    message->set_size((uint32_t)body.ByteSizeLong());
    uint32_t hn = (uint32_t)header->ByteSizeLong();
    size_t total = 6 + hn + message->size();
    uint8_t *p = packet.reserve(total);
    const uint8_t prefix[6] = {1, 0, (uint8_t)(hn >> 24), (uint8_t)(hn >> 16), (uint8_t)(hn >> 8), (uint8_t)hn};
    memcpy(p, prefix, sizeof prefix);
    header->SerializeWithCachedSizesToArray(p + 6);
    body.SerializeWithCachedSizesToArray(p + 6 + hn);

    if (!ready) {
        if (deflateInit(&zs, kLevel) != Z_OK)
            abort();
        ready = true;
    } else if (deflateReset(&zs) != Z_OK) {
        abort();
    }
    size_t bound = deflateBound(&zs, total);
    zs.next_in = p;
    zs.avail_in = (uInt)total;
    zs.next_out = wire.reserve(bound);
    zs.avail_out = (uInt)bound;
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        abort();
    size_t wire_len = bound - zs.avail_out;

    size_t back_len = 0;
    const uint8_t *back = inflate_all(wire.data, wire_len, n + 64, &back_len);
    uint32_t got_n = back_len >= 6 ? get_be32(back + 2) : 0;
    if (back_len < 6 + (size_t)got_n || !parsed_head->ParseFromArray(back + 6, (int)got_n) ||
        back_len < 6 + (size_t)got_n + parsed_head->message().size())
        abort();
    kiv_control_proto::checkin_message parsed;
    if (!parsed.ParseFromArray(back + 6 + got_n, (int)parsed_head->message().size()))
        abort();
    return wire_len;
}

// One registered run: the round of one path for one body size, as many
// iterations as the benchmark library wants.
void BM_round(benchmark::State &state, size_t (*round)(size_t), size_t n)
{
    size_t wire = 0;
    for (auto _ : state)
        wire = round(n);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
    state.counters["wire_bytes"] = (double)wire;
}

long status_kib(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, key, klen) == 0)
            value = atol(line + klen);
    fclose(f);
    return value;
}

// Peak resident memory added by one round, in KiB: the high-water mark is
// reset first (clear_refs 5), so that building the body does not count, then
// compared with the resident size before.
long peak_kib(size_t (*round)(size_t), size_t n)
{
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return -1;
    fputs("5", f);
    fclose(f);
    long before = status_kib("VmRSS:");
    round(n);
    long peak = status_kib("VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
}

bool start_library(const char *dir)
{
    static kiv_app_descriptor app;
    memset(&app, 0, sizeof app);
    app.name = "bench";
    app.title = "packet benchmark";
    app.version = "1.0.0";
    app.product = "gxl";
    app.mode = KIV_MODE_LOCAL;
    app.url_service = "svc";
    static std::string level = std::to_string(kLevel);
    static std::string root = std::string(dir) + "/root", share = std::string(dir) + "/share";
    static std::vector<std::string> args = {"proto_bench", "--root-dir", root, "--share-dir", share,
                                            "--no-https", "--comp", level, "-l", "e"};
    static std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return kiv_config_init((int)args.size(), argv.data(), &app) != nullptr &&
           kiv_proto_init(kiv_config_get_state());
}

// Runs one 8 MiB round of `way` in a fresh process, so that neither path's
// peak profits from what the other left behind. Gives the KiB the round added
// and the process's high-water mark.
bool fresh_peak(const char *way, long *added, long *hwm)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        std::string arg = std::string("--peak=") + way;
        execl("/proc/self/exe", "bench_proto", arg.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE *from = fdopen(out[0], "r");
    bool got = false;
    char line[256];
    while (from != nullptr && fgets(line, sizeof line, from) != nullptr)
        got = got || sscanf(line, "peak %ld %ld", added, hwm) == 2;
    if (from != nullptr)
        fclose(from);
    int status = 0;
    waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's side of fresh_peak.
int peak_child(const char *way)
{
    size_t (*round)(size_t) = strcmp(way, "library") == 0 ? library_round
                              : strcmp(way, "direct") == 0 ? direct_round
                                                           : nullptr;
    char dir[] = "/tmp/proto_bench.XXXXXX";
    if (round == nullptr || mkdtemp(dir) == nullptr || !start_library(dir))
        return 1;
    body_for(8 << 20);
    long added = peak_kib(round, 8 << 20);
    printf("peak %ld %ld\n", added, status_kib("VmHWM:"));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return added < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strncmp(argv[1], "--peak=", 7) == 0)
        return peak_child(argv[1] + 7);
    benchmark::Initialize(&argc, argv);
    int reps = 11;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--reps=", 7) == 0 && atoi(argv[i] + 7) > 0) {
            reps = atoi(argv[i] + 7);
        } else {
            fprintf(stderr, "bench_proto: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    long lib_added = -1, lib_hwm = -1, direct_added = -1, direct_hwm = -1;
    if (!fresh_peak("library", &lib_added, &lib_hwm) || !fresh_peak("direct", &direct_added, &direct_hwm)) {
        fprintf(stderr, "bench_proto: the peak memory could not be measured\n");
        return 1;
    }

    char dir[] = "/tmp/proto_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr || !start_library(dir)) {
        fprintf(stderr, "bench_proto: library start-up failed\n");
        return 1;
    }
    const size_t sizes[] = {1 << 10, 64 << 10, 8 << 20};
    // Warm-up: each path's buffers and streams reach their size before any
    // run is timed.
    for (size_t n : sizes) {
        library_round(n);
        direct_round(n);
    }
    for (int rep = 1; rep <= reps; rep++)
        for (size_t n : sizes) {
            bool lib_first = rep % 2;
            for (bool lib : {lib_first, !lib_first})
                benchmark::RegisterBenchmark(bench_run_name(lib ? "library" : "direct", std::to_string(n), rep).c_str(),
                                             BM_round, lib ? library_round : direct_round, n)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
        }
    bench_ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nlibrary / direct, per repetition (goal <= 1.15):\n");
    for (size_t n : sizes) {
        std::string label = "body " + std::to_string(n) + " bytes:";
        reporter.print_ratio(std::to_string(n), "library", "direct", label.c_str());
    }
    printf("peak memory of one 8 MiB packet, each in a fresh process: library +%ld KiB (process %ld KiB), "
           "direct +%ld KiB (process %ld KiB)\n",
           lib_added, lib_hwm, direct_added, direct_hwm);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
