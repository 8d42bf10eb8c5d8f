// Ignore rules from an ignore file in the workspace: any file turns into
// rules that answer for any path without fault.
#include "support/map/IgnoreRules.h"
#include "tests/fuzz/FuzzSupport.h"

#include <filesystem>

// Uses the input twice, as the whole ignore file and, line by line, as paths to ask about, so a
// pattern can meet its own text as a path; the answers are dropped, since only a fault counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string ws = [] {
        const std::string dir = fuzz::ScratchDir() + "/ws";
        std::filesystem::create_directories(dir + "/sub");
        return dir;
    }();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The directory outlives each run, so after a failed write the file could still hold an
    // earlier input.
    if (!fuzz::WriteFile(ws + "/.vqignore", bytes))
        return 0;
    IgnoreRules rules;
    const StrPtr setting(".vqignore");
    const StrPtr config(".vqconfig");
    std::vector<std::string> paths = {ws + "/a.o", ws + "/sub/tmp", ws + "/sub/keep.txt",
                                      ws + "/.vqroot"};
    // A line "x.o" asks about "/sub/x.o" under ws, one directory below the ignore file.
    for (const std::string& line : fuzz::Lines(data, size, 8))
        paths.push_back(std::string(ws).append("/sub/").append(line));
    for (const std::string& path : paths) {
        StrBuf where;
        rules.IsIgnored(fuzz::Ref(path), setting, &config, &where);
        rules.IsIgnoredDir(fuzz::Ref(path), setting, &config, &where);
    }
    return 0;
}
