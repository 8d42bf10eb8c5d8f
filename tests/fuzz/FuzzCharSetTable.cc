// The table-driven character-set converters (single-byte code pages,
// Shift-JIS, EUC-JP, code pages 936, 949 and 950) on any bytes: a text of a
// set that converts to UTF-8 and back to the set converts to the same UTF-8
// again, and its bytes then make the trip unchanged. (The first trip may
// change bytes: a set's alternative codes for one character, such as the
// two Shift-JIS codes of the IBM extensions, come back as the preferred code.)
#include "support/i18n/CharSetApi.h"
#include "support/i18n/CharSetCvt.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<int>& TableSets() {
    static const std::vector<int> sets = [] {
        std::vector<int> found;
        for (int set = 0; set < CharSetApi::Count(); ++set)
            if (CharSetCvt::CreateTableDriven(set, CharSetApi::Utf8) &&
                CharSetCvt::CreateTableDriven(CharSetApi::Utf8, set))
                found.push_back(set);
        if (found.empty())
            std::abort();
        return found;
    }();
    return sets;
}

// The whole text converted, or false.
bool Convert(int from, int to, const std::string& in, std::string* out) {
    std::unique_ptr<CharSetCvt> cvt = CharSetCvt::CreateTableDriven(from, to);
    uint32_t length = 0;
    std::unique_ptr<char[]> got =
        cvt->ConvertToNew(in.data(), static_cast<uint32_t>(in.size()), &length);
    if (!got)
        return false;
    out->assign(got.get(), length);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::vector<int>& sets = TableSets();
    const int set = sets[data[0] % sets.size()];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string utf8, back;
    if (!Convert(set, CharSetApi::Utf8, text, &utf8) ||
        !Convert(CharSetApi::Utf8, set, utf8, &back))
        return 0;
    std::string again;
    if (!Convert(set, CharSetApi::Utf8, back, &again) || again != utf8)
        std::abort();
    // The trip writes each character in its preferred code: the bytes it
    // gives make the same trip unchanged.
    std::string backAgain;
    if (!Convert(CharSetApi::Utf8, set, again, &backAgain) || backAgain != back)
        std::abort();
    return 0;
}
