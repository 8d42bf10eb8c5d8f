// The UTF-8 to UTF-16 converter and back against glibc's iconv on 16 MiB of
// mixed text (ASCII, Latin, CJK and characters beyond the BMP).
#include <iconv.h>

#include <random>
#include <string>

#include "RatioReporter.h"
#include "support/i18n/CharSetCvt.h"

namespace {

// Both directions work on one pair of cached texts. Utf8Text encodes seeded random code points
// through PutUtf8, and Utf16Text derives its bytes from that text with CharSetCvtUTF816, so the
// UTF-16 input depends on the project's own converter. Ours and Peer allocate their output before
// the timed loop and restart from the first input byte in each iteration. Rates count input bytes,
// so they compare within a direction, not across the two.
const size_t textSize = 16 << 20;

// Shifts bind tighter than |, so 0xE0 | c >> 12 needs no brackets. 0x4E2D becomes E4 B8 AD and
// 0x1F300 becomes F0 9F 8C 80. Surrogates are not rejected.
void PutUtf8(std::string& s, uint32_t c) {
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | c >> 18);
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}

const std::string& Utf8Text() {
    static std::string s;
    if (s.empty()) {
        std::mt19937 rng(16);
        while (s.size() < textSize) {
            // Of ten kinds, six give ASCII, two give two-byte characters, one three-byte and one
            // four-byte, about 1.7 bytes per character on average.
            unsigned kind = rng() % 10;
            uint32_t c = kind < 6   ? 0x20 + rng() % 0x5F
                         : kind < 8 ? 0xA0 + rng() % 0x160
                         : kind < 9 ? 0x4E00 + rng() % 0x5000
                                    : 0x1F300 + rng() % 0x300;
            PutUtf8(s, c);
        }
    }
    return s;
}

const std::string& Utf16Text() {
    static std::string s;
    if (s.empty()) {
        CharSetCvtUTF816 c(1, false);
        uint32_t n = 0;
        const char* out = c.ConvertToBuffer(Utf8Text().data(), uint32_t(Utf8Text().size()), &n);
        s.assign(out, n);
    }
    return s;
}

void Ours(benchmark::State& state, bool toUtf16) {
    const std::string& in = toUtf16 ? Utf8Text() : Utf16Text();
    std::unique_ptr<CharSetCvt> c;
    if (toUtf16)
        c = std::make_unique<CharSetCvtUTF816>(1, false);
    else
        c = std::make_unique<CharSetCvtUTF168>(1, false);
    // Large enough both ways: ASCII doubles when it becomes UTF-16, and a two-byte unit becomes at
    // most three bytes of UTF-8.
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        const char* s = in.data();
        char* t = &out[0];
        c->Convert(s, in.data() + in.size(), t, &out[0] + out.size());
        if (s != in.data() + in.size())
            state.SkipWithError("conversion stopped");
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Peer(benchmark::State& state, bool toUtf16) {
    const std::string& in = toUtf16 ? Utf8Text() : Utf16Text();
    // Naming the byte order keeps iconv from writing a byte order mark.
    iconv_t cd = toUtf16 ? iconv_open("UTF-16LE", "UTF-8") : iconv_open("UTF-8", "UTF-16LE");
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        char* s = const_cast<char*>(in.data());
        size_t sl = in.size();
        char* t = &out[0];
        size_t tl = out.size();
        if (iconv(cd, &s, &sl, &t, &tl) == size_t(-1) || sl)
            state.SkipWithError("iconv stopped");
        benchmark::DoNotOptimize(t);
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

} // namespace

BENCHMARK_CAPTURE(Ours, utf8to16, true)->Name("utf8-to-utf16/ours/16777216");
BENCHMARK_CAPTURE(Peer, utf8to16, true)->Name("utf8-to-utf16/peer/16777216");
BENCHMARK_CAPTURE(Ours, utf16to8, false)->Name("utf16-to-utf8/ours/16777216");
BENCHMARK_CAPTURE(Peer, utf16to8, false)->Name("utf16-to-utf8/peer/16777216");

VQ_BENCH_MAIN()
