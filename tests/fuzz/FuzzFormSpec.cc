// Form definitions: a definition and a form text from a depot server or a
// user, decoded, parsed into a table and formatted. Parsing what was
// formatted succeeds.
#include "support/error/Error.h"
#include "support/spec/FormSpec.h"
#include "support/spec/SpecData.h"
#include "support/text/StrDict.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

const char* const definitions[] = {
    "Client;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
    "Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
    "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
    "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
    "View;code:311;type:wlist;words:2;len:64;;",
    "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Client;code:203;ro;fmt:L;seq:2;len:32;;"
    "Status;code:205;ro;fmt:R;seq:5;len:10;;"
    "Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;"
    "Description;code:206;type:text;rq;seq:7;;Jobs;code:209;type:wlist;words:2;len:32;;"
    "Files;code:210;type:llist;len:64;fmt:C;;",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool validate = data[0] & 1;
    const char* text = reinterpret_cast<const char*>(data) + 1;
    size_t n = size - 1;
    // Even first bytes give a definition of their own on the first line.
    std::string definition;
    if (data[0] & 2) {
        definition = definitions[(data[0] >> 2) % 2];
    } else {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', n));
        definition.assign(text, nl ? static_cast<size_t>(nl - text) : n);
        const size_t skip = nl ? static_cast<size_t>(nl - text) + 1 : n;
        text += skip;
        n -= skip;
    }
    Error e;
    FormSpec spec(fuzz::Ref(definition), StrPtr(""), &e);
    if (e.Test())
        return 0;
    StrBufDict dict;
    SpecDataTable table(&dict);
    spec.Parse(StrPtr(text, static_cast<uint32_t>(n)), &table, &e, validate);
    StrBuf formatted;
    spec.Format(&table, formatted, &e);
    if (e.Test())
        return 0;

    // A definition that names a field twice writes forms that cannot read
    // back (its second field takes the first one's entries): reported, not
    // checked here.
    for (int i = 0; i < spec.Count(); ++i)
        for (int j = i + 1; j < spec.Count(); ++j)
            if (spec.Field(i)->tag == spec.Field(j)->tag)
                return 0;
    // What was written reads back. (Not as a fixed point: a field's own
    // comment is written after "\t# ", and one read after a "##" line can
    // gain a blank on each round.)
    StrBufDict again;
    SpecDataTable table2(&again);
    Error e2;
    spec.Parse(formatted, &table2, &e2, false);
    if (e2.Test())
        std::abort();
    StrBuf next;
    spec.Format(&table2, next, &e2);
    return 0;
}
