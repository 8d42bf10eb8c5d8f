// View translation through the search tree against a plain linear reading of
// the same disambiguated lines (the last matching line wins), on a 1,000-line
// view; the join of two 1,000-line views; and the disambiguation and self-join
// of hostile views a fuzzer found, which end at their work budget (the steps
// of each are reported beside the time). The "bytes" of the reported rates
// are paths translated.
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "support/map/ViewMap.h"

namespace {

constexpr int kLines = 1000;
constexpr int kBatch = 1000;

StrPtr Ref(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

std::string Dir(int k) {
    return "p" + std::to_string(k % 50) + "/m" + std::to_string(k);
}

// A depot-to-workspace view: a directory per line, every tenth line leaving a
// subdirectory out and every seventh moving its C files.
ViewMap& View() {
    static ViewMap* view = [] {
        auto* v = new ViewMap;
        Error e;
        for (int k = 0; k < kLines; k++) {
            std::string d = Dir(k);
            if (k % 10 == 9)
                v->Insert(Ref("//depot/" + Dir(k - 1) + "/tmp/..."),
                          Ref("//ws/" + Dir(k - 1) + "/tmp/..."), 1, &e);
            else if (k % 7 == 6)
                v->Insert(Ref("//depot/" + Dir(k - 2) + "/.../*.c"),
                          Ref("//ws/src/" + d + "/.../*.c"), 0, &e);
            else
                v->Insert(Ref("//depot/" + d + "/..."), Ref("//ws/" + d + "/..."), 0, &e);
        }
        StrBuf out;
        // The first translation disambiguates the view; whether this path
        // maps does not matter.
        static_cast<void>(v->Translate(Ref("//depot/x"), &out, 0, &e));
        return v;
    }();
    return *view;
}

const std::vector<std::string>& Paths() {
    static std::vector<std::string> paths = [] {
        std::mt19937 rng(9);
        std::vector<std::string> p;
        static const char* const tails[] = {"/a.c", "/tmp/x", "/doc/readme", "/b/c/d.c", "/e"};
        for (int i = 0; i < kBatch; i++)
            p.push_back("//depot/" + Dir(static_cast<int>(rng() % (kLines + 50))) +
                        tails[rng() % 5]);
        return p;
    }();
    return paths;
}

bool LinearTranslate(const MapRuleTable& t, const StrPtr& path, StrBuf* out) {
    MapBinding b[kMapBindings];
    for (int s = t.Count() - 1; s >= 0; s--) {
        const MapRule* r = t.Get(s);
        if (!r->half[0].pattern.Match(path, b))
            continue;
        if (r->kind == MapUnmap)
            return false;
        r->half[1].pattern.Expand(path, out, b);
        return true;
    }
    return false;
}

void Ours(benchmark::State& state) {
    ViewMap& v = View();
    const std::vector<std::string>& paths = Paths();
    StrBuf out;
    Error e;
    int64_t mapped = 0;
    for (auto _ : state)
        for (const std::string& p : paths)
            mapped += v.Translate(Ref(p), &out, 0, &e);
    benchmark::DoNotOptimize(mapped);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch);
}

void Peer(benchmark::State& state) {
    const MapRuleTable& t = *View().Table();
    const std::vector<std::string>& paths = Paths();
    StrBuf out;
    int64_t mapped = 0;
    for (auto _ : state)
        for (const std::string& p : paths)
            mapped += LinearTranslate(t, Ref(p), &out);
    benchmark::DoNotOptimize(mapped);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch);
}

void Join(benchmark::State& state) {
    ViewMap& a = View();
    ViewMap b;
    Error e;
    for (int k = 0; k < kLines; k++)
        b.Insert(Ref("//ws/" + Dir(k) + "/..."), Ref("/root/" + Dir(k) + "/..."), 0, &e);
    for (auto _ : state) {
        std::unique_ptr<ViewMap> j = a.Join(0, b, 0, &e);
        if (e.Test() || !j) {
            state.SkipWithError("join outgrew the default limits");
            return;
        }
        state.counters["lines"] = j->Count();
    }
}

template <size_t N> std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

struct HostileLine {
    std::string text;
    int type;
};

// Each line the same on both sides.
const std::vector<std::vector<HostileLine>>& HostileViews() {
    static const std::vector<std::vector<HostileLine>> views = {
        {{Bytes("/d/\x10//\xea\0d%%1%%2%%3%%4\0\0\0\0\0\0\0<\0\0\0\0\0\0\0"
                "5%5\0<\0\0\0\0\0\0\0<\0\0\0\0\0\0\0%%6f\x0f\x99"
                "e/"),
          3}},
        {{".t/.***", 0}, {"**~~~~~~~~~~~~~~~~***", 2}, {"**~~~~~~~~~~~~~~~ot", 2}},
        {{Bytes("\0%%1%%3\"\0%%%\x02\0\0\0%%1%%2%%3\xf7\xf7\xf7\xf7\xf7\x01"
                "\x19%-%4\0\0\0%7\0\xfe%\xff\xff\xff\xff\xff\xff\x0ft"),
          2}},
    };
    return views;
}

void Hostile(benchmark::State& state) {
    const std::vector<HostileLine>& lines = HostileViews()[static_cast<size_t>(state.range(0))];
    for (auto _ : state) {
        ViewMap v;
        Error e;
        for (const HostileLine& l : lines)
            v.Insert(Ref(l.text), Ref(l.text), l.type, &e);
        StrBuf out;
        Error te, je;
        static_cast<void>(v.Translate(Ref("//depot/a/b.c"), &out, 0, &te));
        std::unique_ptr<ViewMap> j = v.Join(0, v, 0, &je);
        benchmark::DoNotOptimize(j);
        state.counters["clean_steps"] = static_cast<double>(v.CleanWork().steps);
        state.counters["join_steps"] = static_cast<double>(v.JoinWork().steps);
    }
}

} // namespace

// Batches of 1,000 paths; the tree runs some 1,000 batches, a million paths.
BENCHMARK(Ours)->Name("translate/ours/1000")->MinTime(0.5);
BENCHMARK(Peer)->Name("translate/peer/1000")->MinTime(0.5);
BENCHMARK(Join)->Name("join/1000x1000")->Unit(benchmark::kMillisecond);
BENCHMARK(Hostile)->Name("hostile")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

VQ_BENCH_MAIN()
