// View maps and mapping patterns from a workspace form or a depot
// server: any lines, translated both ways, joined with themselves, and
// matched as patterns. Each operation ends within the view limits, either
// with an answer or with the limit's error.
#include "support/error/Error.h"
#include "support/map/MapRuleTable.h"
#include "support/map/ViewMap.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lines "<type><left> <right>"; lines starting with '?' are paths to
    // translate.
    ViewMap view;
    std::vector<std::string> paths;
    for (const std::string& line : fuzz::Lines(data, size, 24)) {
        if (!line.empty() && line[0] == '?') {
            paths.push_back(line.substr(1));
            continue;
        }
        if (line.empty())
            continue;
        const int type = static_cast<unsigned char>(line[0]) % 4;
        const std::string rest = line.substr(1);
        const size_t space = rest.find(' ');
        const std::string left = rest.substr(0, space);
        const std::string right = space == std::string::npos ? left : rest.substr(space + 1);
        Error e;
        view.Insert(fuzz::Ref(left), fuzz::Ref(right), type, &e);
        MapRuleTable::Match(fuzz::Ref(left), fuzz::Ref(right));
    }
    if (paths.empty())
        paths.push_back("//depot/a/b.c");
    for (const std::string& path : paths) {
        for (int dir = 0; dir < 2; ++dir) {
            StrBuf out;
            Error e;
            const bool mapped = view.Translate(fuzz::Ref(path), &out, dir, &e);
            if (mapped && e.Test())
                std::abort();
        }
    }
    Error e;
    std::unique_ptr<ViewMap> joined = view.Join(0, view, 0, &e);
    if (joined) {
        StrBuf out;
        Error te;
        (void)joined->Translate(fuzz::Ref(paths[0]), &out, 0, &te);
    } else if (!e.Test()) {
        std::abort();
    }
    return 0;
}
