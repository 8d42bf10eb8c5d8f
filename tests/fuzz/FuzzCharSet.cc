// The character-set converters on any bytes: every converter the factory
// makes, through the drivers and through Convert with any room. Convert
// never writes past its room and always moves forward or stops with a
// reason; a conversion in small pieces gives what one in a single call
// gives; valid UTF-8 that
// survives a trip through UTF-32 and back comes back unchanged.
#include "support/i18n/CharSetApi.h"
#include "support/i18n/CharSetCvt.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Converts in calls whose room starts at the given size and grows by one
// after each call that could take nothing (up to 24, enough for any
// character and a mark); true when it took the whole input, with the pieces
// joined in out.
bool Stepwise(CharSetCvt& cvt, const char* in, size_t size, size_t room, std::string* out) {
    const char* s = in;
    const char* end = in + size;
    std::string target(24 + 16, '\x5a');
    // At least one call: an empty text may still convert to a mark.
    for (int calls = 0; calls < 100000; ++calls) {
        char* t = &target[0];
        const char* before = s;
        cvt.ClearError();
        cvt.Convert(s, end, t, &target[0] + room);
        if (t > &target[0] + room || s > end || s < before)
            std::abort();
        for (size_t i = room; i < target.size(); ++i)
            if (target[i] != '\x5a')
                std::abort();
        out->append(target.data(), static_cast<size_t>(t - &target[0]));
        const bool moved = s != before || t != &target[0];
        if (!moved && cvt.GetError() == 2 && room < 24) {
            ++room; // too little room for the next character (or a mark)
            continue;
        }
        if (s == end)
            break;
        if (!moved) {
            // No progress needs a reason.
            if (cvt.GetError() == 0)
                std::abort();
            return false;
        }
    }
    return s == end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int other = data[0] % CharSetApi::Count();
    const bool fromUtf8 = data[1] & 1;
    const size_t room = 1 + (data[1] >> 1) % 32;
    const char* in = reinterpret_cast<const char*>(data) + 2;
    const size_t n = size - 2;

    std::unique_ptr<CharSetCvt> cvt = fromUtf8 ? CharSetCvt::Create(CharSetApi::Utf8, other)
                                               : CharSetCvt::Create(other, CharSetApi::Utf8);
    if (cvt) {
        // What one call with all the room it needs gives, a conversion in
        // small pieces gives too.
        uint32_t outLength = 0;
        std::unique_ptr<CharSetCvt> whole = cvt->Duplicate();
        whole->ExpectBom();
        std::unique_ptr<char[]> all = whole->ConvertToNew(in, static_cast<uint32_t>(n), &outLength);
        std::unique_ptr<CharSetCvt> pieces = cvt->Duplicate();
        pieces->ExpectBom();
        std::string joined;
        if (Stepwise(*pieces, in, n, room, &joined) && all &&
            (joined.size() != outLength || std::memcmp(joined.data(), all.get(), outLength) != 0))
            std::abort();
        cvt->ConvertToBuffer(in, static_cast<uint32_t>(n), &outLength);
        cvt->ConvertToBufferLossy(in, static_cast<uint32_t>(n), &outLength);
        std::unique_ptr<CharSetCvt> back = cvt->MakeReverse();
        if (back)
            back->ConvertToBuffer(in, static_cast<uint32_t>(n), &outLength);
    }

    CharSetUTF8Valid valid;
    const char* good = nullptr;
    if (valid.Check(in, static_cast<uint32_t>(n), &good) == 1) {
        auto there = CharSetCvt::Create(CharSetApi::Utf8, CharSetApi::Utf32Le);
        auto home = CharSetCvt::Create(CharSetApi::Utf32Le, CharSetApi::Utf8);
        uint32_t wide = 0, narrow = 0;
        // Noncharacters are refused on the way: a trip that completes gives
        // back exactly what went in.
        std::unique_ptr<char[]> w = there->ConvertToNew(in, static_cast<uint32_t>(n), &wide);
        std::unique_ptr<char[]> u = w ? home->ConvertToNew(w.get(), wide, &narrow) : nullptr;
        if (u && (narrow != n || std::memcmp(u.get(), in, n) != 0))
            std::abort();
    }
    return 0;
}
