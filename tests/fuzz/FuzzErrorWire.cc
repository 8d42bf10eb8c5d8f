// The error wire forms a server sends: packed, binary and dictionary. Each
// reader either refuses the input with the malformed-form message or reads
// an Error that formats, copies and writes back; what the packed writer
// writes, the packed reader reads.
#include "support/error/Error.h"
#include "support/error/MsgError.h"
#include "support/text/StrDict.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

void Exercise(Error& e) {
    if (e.GetSeverity() < E_EMPTY || e.GetSeverity() > E_FATAL)
        std::abort();
    StrBuf text;
    e.Format(text, EF_CODE | EF_NEWLINE);
    for (int i = 1; i <= e.GetIdCount(); ++i)
        e.FormatMessages(i, text);
    Error copy;
    copy.CopyFrom(e);
    copy.MakeSelfContained();
    StrBuf a, b;
    e.Format(a);
    copy.Format(b);
    if (!(a == b))
        std::abort();
    StrBuf packed;
    copy.MarshallPacked(packed);
    Error back;
    if (!back.UnMarshallPacked(packed))
        std::abort();
    StrBufDict dict;
    copy.MarshallToDict(dict, true);
    Error fromDict;
    fromDict.UnMarshallFromDict(dict);
    fromDict.Format(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const StrPtr in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    {
        Error e;
        if (e.UnMarshallPacked(in))
            Exercise(e);
        else if (!e.MatchesId(MsgError::Malformed))
            std::abort();
    }
    {
        Error e;
        if (e.UnMarshall2(in))
            Exercise(e);
        else if (!e.MatchesId(MsgError::Malformed))
            std::abort();
    }
    {
        // Dictionary form: one "name=value" per line.
        StrBufDict dict;
        for (const std::string& line : fuzz::Lines(data, size, 200)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            dict.AddVar(fuzz::Ref(line.substr(0, eq)), fuzz::Ref(line.substr(eq + 1)));
        }
        Error e;
        e.UnMarshallFromDict(dict);
        Exercise(e);
        Error kept;
        kept.CopyFrom(e);
        dict.ClearVars();
        StrBuf text;
        kept.Format(text);
    }
    return 0;
}
