// RatioReporter: the console report of Google Benchmark, followed by one line
// per pair "ours/peer" giving our throughput as a ratio of the peer's, both
// measured in the same run. Benchmarks are named "<what>/ours/<size>" and
// "<what>/peer/<size>".
//
// Unless the command line says otherwise, each benchmark runs five times with
// the runs of all benchmarks interleaved in random order, and the ratio is
// that of the two medians: on a shared machine a single run can be off by
// half, while the median of interleaved runs is steady.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate)
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            rates[run.benchmark_name()].push_back(it->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [name, samples] : rates) {
            size_t at = name.find("/ours/");
            if (at == std::string::npos)
                continue;
            std::string peer = name.substr(0, at) + "/peer/" + name.substr(at + 6);
            auto p = rates.find(peer);
            if (p == rates.end())
                continue;
            const double ours = Median(samples), theirs = Median(p->second);
            if (theirs <= 0)
                continue;
            printf("ratio %-40s %.2fx of the peer (median of %zu: %.0f MB/s against %.0f MB/s)\n",
                   name.c_str(), ours / theirs, samples.size(), ours / 1e6, theirs / 1e6);
        }
    }

    static double Median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> rates;
};

// Five interleaved repetitions unless the command line sets repetitions.
inline std::vector<char*> RatioBenchArgs(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) {
        args.push_back(repetitions);
        args.push_back(interleave);
    }
    args.push_back(nullptr);
    return args;
}

#define VQ_BENCH_MAIN()                                                                            \
    int main(int argc, char** argv) {                                                              \
        std::vector<char*> args = RatioBenchArgs(argc, argv);                                      \
        int count = static_cast<int>(args.size()) - 1;                                             \
        benchmark::Initialize(&count, args.data());                                                \
        RatioReporter reporter;                                                                    \
        benchmark::RunSpecifiedBenchmarks(&reporter);                                              \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
