// Packet envelope cost: build + deflate + parse of one packet through the
// protocol library, against the same work done directly with protobuf
// serialisation and zlib (one serialisation into a buffer, one deflate call,
// inflate, two parses). Bodies of 1 KiB, 64 KiB and 8 MiB of log-like text.
// After the runs it prints library/direct time per size (goal: at most 1.15)
// and the peak memory of one 8 MiB packet on both paths.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "../proto/kiv_control_proto.piqi.pb.h"
#include "../proto/kiv_proto.piqi.pb.h"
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

std::string inflate_all(const uint8_t *data, size_t len, size_t hint)
{
    std::string out(hint + 64, '\0');
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    inflateInit(&zs);
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = (uInt)len;
    size_t have = 0;
    for (;;) {
        if (have == out.size())
            out.resize(out.size() * 2);
        zs.next_out = (Bytef *)&out[have];
        zs.avail_out = (uInt)(out.size() - have);
        int r = inflate(&zs, Z_NO_FLUSH);
        have = out.size() - zs.avail_out;
        if (r != Z_OK)
            break;
    }
    inflateEnd(&zs);
    out.resize(have);
    return out;
}

// Library path: builder straight into the deflate stream, then the receive
// side's parse of what was sent.
size_t library_round(size_t n)
{
    const kiv_control_proto::checkin_message &body = body_for(n);
    if (!kiv_proto_make_message("bench", &body))
        abort();
    const uint8_t *wire = nullptr;
    uint32_t wire_len = 0;
    if (!kiv_proto_finish_packet(&wire, &wire_len))
        abort();
    std::string packet = inflate_all(wire, wire_len, n + 64);
    kiv_proto::header header;
    const uint8_t *got = nullptr;
    if (!kiv_proto_parse_packet((const uint8_t *)packet.data(), packet.size(), &header, &got) || got == nullptr)
        abort();
    kiv_control_proto::checkin_message parsed;
    if (!parsed.ParseFromArray(got, (int)header.message().size()))
        abort();
    return wire_len;
}

// Direct path: the same packet bytes made with plain serialisation and one
// deflate call, then inflated and parsed.
size_t direct_round(size_t n)
{
    const kiv_control_proto::checkin_message &body = body_for(n);
    kiv_proto::header header;
    kiv_proto::message *message = header.mutable_message();
    message->set_name("bench");
    message->set_instance_id("bench");
    message->set_size((uint32_t)body.ByteSizeLong());
    std::string head = header.SerializeAsString();
    std::string packet;
    packet.reserve(6 + head.size() + message->size());
    uint32_t hn = (uint32_t)head.size();
    char prefix[6] = {1, 0, (char)(hn >> 24), (char)(hn >> 16), (char)(hn >> 8), (char)hn};
    packet.append(prefix, 6);
    packet += head;
    body.AppendToString(&packet);

    uLongf wire_len = compressBound(packet.size());
    std::vector<uint8_t> wire(wire_len);
    if (compress2(wire.data(), &wire_len, (const Bytef *)packet.data(), packet.size(), kLevel) != Z_OK)
        abort();

    std::string back = inflate_all(wire.data(), wire_len, n + 64);
    uint32_t got_n = ((uint8_t)back[2] << 24) | ((uint8_t)back[3] << 16) | ((uint8_t)back[4] << 8) |
                     (uint8_t)back[5];
    kiv_proto::header parsed_head;
    if (!parsed_head.ParseFromArray(back.data() + 6, (int)got_n))
        abort();
    kiv_control_proto::checkin_message parsed;
    if (!parsed.ParseFromArray(back.data() + 6 + got_n, (int)parsed_head.message().size()))
        abort();
    return wire_len;
}

void BM_Library(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    size_t wire = 0;
    for (auto _ : state)
        wire = library_round(n);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
    state.counters["wire_bytes"] = (double)wire;
}

void BM_Direct(benchmark::State &state)
{
    size_t n = (size_t)state.range(0);
    size_t wire = 0;
    for (auto _ : state)
        wire = direct_round(n);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
    state.counters["wire_bytes"] = (double)wire;
}

BENCHMARK(BM_Library)->Arg(1 << 10)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct)->Arg(1 << 10)->Arg(64 << 10)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

// Keeps the console output and notes each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;   // "BM_Library/1024" -> s per iteration
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / (double)run.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
};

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
// reset first (clear_refs 5), then compared with the resident size before.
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

}  // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/proto_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr || !start_library(dir)) {
        fprintf(stderr, "proto_bench: library start-up failed\n");
        return 1;
    }
    // The peak memory of the big packet is taken before the timed runs, so
    // that nothing they leave behind is counted.
    long lib_peak = peak_kib(library_round, 8 << 20);
    long direct_peak = peak_kib(direct_round, 8 << 20);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nlibrary / direct (goal <= 1.15):\n");
    for (long n : {1L << 10, 64L << 10, 8L << 20}) {
        std::string suffix = "/" + std::to_string(n);
        auto lib = reporter.seconds.find("BM_Library" + suffix);
        auto direct = reporter.seconds.find("BM_Direct" + suffix);
        if (lib == reporter.seconds.end() || direct == reporter.seconds.end())
            continue;
        double ratio = lib->second / direct->second;
        printf("  body %8ld bytes: %.3fx %s\n", n, ratio, ratio <= 1.15 ? "ok" : "ABOVE GOAL");
    }
    printf("peak memory of one 8 MiB packet: library %ld KiB, direct %ld KiB\n", lib_peak, direct_peak);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
