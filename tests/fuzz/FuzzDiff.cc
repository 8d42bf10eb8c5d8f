// The diff readers on any two files: every reader (lines, words, line ends,
// blank amounts, blanks, character classes) and every output form, without
// fault; two equal files give no difference.
#include "support/diff/DiffOutput.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::unique_ptr<FileSys> Input(const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(2);
    f->SetPath(StrPtr(path.c_str()));
    return f;
}

const char* const flagSets[] = {"",   "c",  "u",  "u1", "n",   "s", "h", "v",
                                "hl", "lu", "bu", "w",  "cub", "l", "b", "U0"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    static const std::string a = fuzz::ScratchDir() + "/diff-a";
    static const std::string b = fuzz::ScratchDir() + "/diff-b";
    static FILE* sink = std::fopen("/dev/null", "w");
    const char* flags = flagSets[data[0] % (sizeof flagSets / sizeof flagSets[0])];
    const size_t split = (size - 2) * data[1] / 255;
    const char* text = reinterpret_cast<const char*>(data) + 2;
    if (!fuzz::WriteFile(a, std::string(text, split)) ||
        !fuzz::WriteFile(b, std::string(text + split, size - 2 - split)))
        return 0;
    DiffOptions options;
    options.Parse(StrPtr(flags));
    {
        auto fa = Input(a);
        auto fb = Input(b);
        DiffOutput d;
        Error e;
        d.Analyze(fa.get(), fb.get(), options, &e);
        if (!e.Test()) {
            d.UseStream(sink);
            d.Write(options);
            d.Finish(&e);
        }
    }
    // A file against itself: in the normal form, nothing at all.
    {
        auto fa = Input(a);
        auto fa2 = Input(a);
        DiffOutput d;
        Error e;
        d.Analyze(fa.get(), fa2.get(), options, &e);
        if (!e.Test()) {
            FILE* out = std::tmpfile();
            if (!out)
                std::abort();
            d.UseStream(out);
            d.Write(options);
            d.Finish(&e);
            std::fflush(out);
            if (options.form == DiffOptions::Normal && std::ftell(out) != 0)
                std::abort();
            std::fclose(out);
        }
    }
    return 0;
}
