// Ticket and trust files as they are found on disk: any file is read,
// searched, listed and updated without fault, and what an update writes
// reads back with the updated entry.
#include "support/auth/TicketFile.h"
#include "support/error/Error.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::ScratchDir() + "/tickets";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!fuzz::WriteFile(path, bytes))
        return 0;
    const StrBuf name(path.c_str());
    for (const std::string& line : fuzz::Lines(data, size, 16)) {
        StrBuf server, user, value;
        (void)TicketFile::ParseLine(fuzz::Ref(line), server, user, value);
        StrBuf normal;
        TicketFile::NormalizeServer(server, normal);
        TicketFile file(&name);
        file.Find(server, user);
    }
    {
        TicketFile file(&name);
        StrBuf list;
        file.ListForUser(StrPtr("ann"), list);
        file.Find(StrPtr("depot.example:1666"), StrPtr(TicketFile::Trusted));
    }
    Error e;
    {
        TicketFile file(&name);
        file.Update(StrPtr("depot.example:1666"), StrPtr("ann"), StrPtr("0123456789ABCDEF"), false,
                    &e);
    }
    if (!e.Test()) {
        TicketFile file(&name);
        const StrPtr* v = file.Find(StrPtr("depot.example:1666"), StrPtr("ann"));
        if (!v || !(*v == StrPtr("0123456789ABCDEF")))
            std::abort();
    }
    return 0;
}
