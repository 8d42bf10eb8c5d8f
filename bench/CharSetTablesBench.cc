// The table-driven converters (Shift-JIS, cp936 and winansi) from UTF-8 and
// back against glibc's iconv on 64 MiB of UTF-8 text: a third ASCII, the rest
// characters of the set drawn at random from its table.
#include <iconv.h>

#include <random>
#include <string>

#include "RatioReporter.h"
#include "support/i18n/CharSetCvtTables.h"

namespace {

// Three character sets are timed in both directions, each selected by its index in sets. On first
// use of an index, TextsOf filters the set's table down to characters that iconv encodes alike,
// draws a UTF-8 text from them and converts it with the project's own converter to get the local
// text. Ours and Peer fetch these cached texts before their timed loops. The index ties sets, the
// texts array and the registrations at the end together, so their order has to agree.
const size_t textSize = 64 << 20;

// Has no four-byte form, so code points must be below 0x10000. For example, 0x3042 becomes E3 81
// 82.
void PutUtf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}

// One character set under both of its identities: number selects the project's converter and
// iconvName the peer's, so the two must mean the same set. The table is only pointed to, not
// owned.
struct Set {
    int number;
    const char* iconvName;
    const CharSetPair* pairs; // Unicode to the set
    int count;
};

// The benchmarks refer to these rows by position: 0, 1 and 2. A new row also needs a larger texts
// array in TextsOf.
const Set sets[] = {
    {CharSetApi::ShiftJis, "CP932", CharSetTables::unicodeToShiftJis,
     CharSetTables::unicodeToShiftJisCount},
    {CharSetApi::Cp936, "CP936", CharSetTables::unicodeToCp936, CharSetTables::unicodeToCp936Count},
    {CharSetApi::WinAnsi, "CP1252", CharSetTables::simple[6].toByte,
     CharSetTables::simple[6].toByteCount},
};

// The same characters in both encodings; local stays empty if the conversion from utf8 fails.
struct Texts {
    std::string utf8;
    std::string local;
};

const Texts& TextsOf(int which) {
    static Texts texts[3];
    Texts& t = texts[which];
    if (t.utf8.empty()) {
        const Set& set = sets[which];
        // A fixed seed per set gives the same text in every run.
        std::mt19937 rng(64 + which);
        // Code points that both sides map the same way (iconv's own reading
        // of a few Japanese symbols differs) and that round-trip.
        iconv_t check = iconv_open(set.iconvName, "UTF-8");
        std::vector<uint32_t> usable;
        for (int i = 0; i < set.count; i++) {
            uint32_t cp = set.pairs[i].key;
            // ASCII is left out here because the drawing loop below adds it separately.
            if (cp < 0x80 || cp == 0x00A5 || cp == 0x203E)
                continue;
            std::string one;
            PutUtf8(one, cp);
            char out[8];
            char* s = &one[0];
            size_t sl = one.size();
            char* o = out;
            size_t ol = sizeof out;
            if (iconv(check, &s, &sl, &o, &ol) == size_t(-1))
                continue;
            // Table values from 0x100 up stand for two bytes, high byte first: 0x82A0 is compared
            // as 82 A0, while 0xB1 is the single byte B1.
            unsigned v = set.pairs[i].value;
            std::string ours =
                v >= 0x100 ? std::string{char(v >> 8), char(v)} : std::string(1, char(v));
            if (std::string(out, size_t(o - out)) == ours)
                usable.push_back(cp);
        }
        iconv_close(check);
        // The ASCII third is counted in characters, not bytes: beside three-byte characters it is
        // only about one byte in seven. Whole characters are appended, so the text never ends
        // inside one.
        while (t.utf8.size() < textSize) {
            if (rng() % 3 == 0)
                PutUtf8(t.utf8, 0x20 + rng() % 0x5F);
            else
                PutUtf8(t.utf8, usable[rng() % usable.size()]);
        }
        auto c = CharSetCvt::Create(CharSetApi::Utf8, set.number);
        uint32_t n = 0;
        const char* out = c->ConvertToBuffer(t.utf8.data(), uint32_t(t.utf8.size()), &n);
        if (out)
            t.local.assign(out, n);
    }
    return t;
}

void Ours(benchmark::State& state, int which, bool fromUtf8) {
    const Texts& t = TextsOf(which);
    const std::string& in = fromUtf8 ? t.utf8 : t.local;
    std::unique_ptr<CharSetCvt> c = fromUtf8
                                        ? CharSetCvt::Create(CharSetApi::Utf8, sets[which].number)
                                        : CharSetCvt::Create(sets[which].number, CharSetApi::Utf8);
    // Enough room depends on the mix of characters. One winansi byte can need three bytes of UTF-8
    // (0x80, the euro sign, is E2 82 AC), but ASCII needs one and accented letters two.
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        const char* s = in.data();
        char* o = &out[0];
        c->Convert(s, in.data() + in.size(), o, &out[0] + out.size());
        // The test for empty input catches a failed preparation in TextsOf, which would otherwise
        // count as fully converted.
        if (s != in.data() + in.size() || in.empty())
            state.SkipWithError("conversion stopped");
        benchmark::DoNotOptimize(o);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.utf8.size()));
}

void Peer(benchmark::State& state, int which, bool fromUtf8) {
    const Texts& t = TextsOf(which);
    const std::string& in = fromUtf8 ? t.utf8 : t.local;
    // iconv_open takes the target first and the source second, the reverse of CharSetCvt::Create.
    iconv_t cd = fromUtf8 ? iconv_open(sets[which].iconvName, "UTF-8")
                          : iconv_open("UTF-8", sets[which].iconvName);
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        char* s = const_cast<char*>(in.data());
        size_t sl = in.size();
        char* o = &out[0];
        size_t ol = out.size();
        if (iconv(cd, &s, &sl, &o, &ol) == size_t(-1) || sl)
            state.SkipWithError("iconv stopped");
        benchmark::DoNotOptimize(o);
    }
    iconv_close(cd);
    // Both directions count the UTF-8 side, so ours and the peer's compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.utf8.size()));
}

} // namespace

// The captured arguments are the index into sets and fromUtf8. The number in the name is textSize
// written out, so it must change with that constant.
BENCHMARK_CAPTURE(Ours, sjis, 0, true)
    ->Name("utf8-to-shiftjis/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, sjis, 0, true)
    ->Name("utf8-to-shiftjis/peer/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, sjisback, 0, false)
    ->Name("shiftjis-to-utf8/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, sjisback, 0, false)
    ->Name("shiftjis-to-utf8/peer/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, cp936, 1, true)
    ->Name("utf8-to-cp936/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, cp936, 1, true)
    ->Name("utf8-to-cp936/peer/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, cp936back, 1, false)
    ->Name("cp936-to-utf8/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, cp936back, 1, false)
    ->Name("cp936-to-utf8/peer/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, winansi, 2, true)
    ->Name("utf8-to-winansi/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, winansi, 2, true)
    ->Name("utf8-to-winansi/peer/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, winansiback, 2, false)
    ->Name("winansi-to-utf8/ours/67108864")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Peer, winansiback, 2, false)
    ->Name("winansi-to-utf8/peer/67108864")
    ->Unit(benchmark::kMillisecond);

VQ_BENCH_MAIN()
