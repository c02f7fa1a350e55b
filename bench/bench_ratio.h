// What both benchmarks print at the end. Each repetition runs the ways being
// compared one after the other, so a busy moment of the shared machine weighs
// on all of them alike; the ratio is taken within each repetition and shown as
// its minimum, median and maximum over the repetitions.
//
// Runs are registered under the name "<way>/<case>/<repetition>".
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <unistd.h>

inline std::string bench_run_name(const std::string &way, const std::string &group, int rep)
{
    return way + "/" + group + "/" + std::to_string(rep);
}

inline double bench_median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class bench_ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: the figures often end up in a file.
    bench_ratio_reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

    // seconds per iteration: [case][way][repetition]
    std::map<std::string, std::map<std::string, std::map<int, double>>> seconds;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations <= 0 || r.error_occurred)
                continue;
            const std::string &name = r.run_name.function_name;
            size_t last = name.rfind('/');
            size_t mid = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('/', last - 1);
            if (mid == std::string::npos)
                continue;
            seconds[name.substr(mid + 1, last - mid - 1)][name.substr(0, mid)][atoi(name.c_str() + last + 1)] =
                r.real_accumulated_time / (double)r.iterations;
        }
    }

    // Median seconds of one way in one case; 0 when it has no run.
    double median_seconds(const std::string &group, const std::string &way) const
    {
        std::vector<double> v;
        for (const auto &rep : runs_of(group, way))
            v.push_back(rep.second);
        return bench_median(v);
    }

    // Prints min / median / max over the repetitions of a/b, each repetition
    // where both ran counting once. False when none did.
    bool print_ratio(const std::string &group, const std::string &a, const std::string &b, const char *label) const
    {
        std::vector<double> ratios;
        const std::map<int, double> &of_b = runs_of(group, b);
        for (const auto &rep : runs_of(group, a)) {
            auto other = of_b.find(rep.first);
            if (other != of_b.end() && other->second > 0)
                ratios.push_back(rep.second / other->second);
        }
        if (ratios.empty()) {
            printf("  %-38s no repetition where both ran\n", label);
            return false;
        }
        printf("  %-38s min %.3fx  median %.3fx  max %.3fx  (%zu repetitions)\n", label,
               *std::min_element(ratios.begin(), ratios.end()), bench_median(ratios),
               *std::max_element(ratios.begin(), ratios.end()), ratios.size());
        return true;
    }

private:
    const std::map<int, double> &runs_of(const std::string &group, const std::string &way) const
    {
        static const std::map<int, double> none;
        auto g = seconds.find(group);
        if (g == seconds.end())
            return none;
        auto w = g->second.find(way);
        return w == g->second.end() ? none : w->second;
    }
};
