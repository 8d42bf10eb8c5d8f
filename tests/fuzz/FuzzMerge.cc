// The merge of a workspace file from the blocks a depot server streams
// ("client-WriteMerge"), each tagged with any bits: in a three-way merge the
// base and their files hold exactly the blocks tagged as theirs and as the
// base, the digests follow the blocks, and a result without markers holds
// exactly the result blocks; in every merge the file chosen by the automatic
// rule replaces the workspace file with one of the texts, and no temporary
// file is left beside it.
#include "client/api/ClientMerge.h"
#include "client/api/ClientUser.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "tests/common/RpcWire.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string yours = "a\nY\nc\n";

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using RpcWire::Md5;

std::string Text(const StrPtr* p) {
    return p ? std::string(p->Text(), p->Length()) : std::string();
}

const std::string& Dir() {
    static const std::string dir = [] {
        const std::string d = fuzz::ScratchDir() + "/merge";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The merge reports its chunk counts to the user's standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    // First byte: the merge (0 two-way, 1 three-way, 2 three-way without a
    // base), the automatic rule, and whether every block is shown. Then
    // blocks: a byte of bits, a byte of length, the data.
    const int mode = data[0] % 3;
    const int kind = (data[0] / 3) % 3;
    const bool showAll = (data[0] / 9) & 1;

    for (const auto& entry : fs::directory_iterator(Dir()))
        fs::remove_all(entry.path());
    const std::string path = Dir() + "/f.txt";
    if (!fuzz::WriteFile(path, yours))
        std::abort();

    ClientUser user;
    std::string base, theirs, yourBlocks, result;
    bool resultOnly = !showAll;
    {
        std::unique_ptr<ClientMerge> m = ClientMerge::Create(&user, 1, 1, 1, 1, mode);
        if (showAll)
            m->SetShowAll();
        StrPtr b("b"), t("t"), y("y");
        m->SetNames(&b, &t, &y);
        Error e;
        m->Open(StrPtr(path.c_str()), &e, nullptr, 0);
        if (e.Test())
            std::abort();
        for (size_t at = 1; at + 1 < size && !e.Test();) {
            const int bits = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            const std::string block(reinterpret_cast<const char*>(data) + at + 2, length);
            at += 2 + length;
            StrBuf bitsText;
            bitsText.AppendInt(bits);
            m->Write(fuzz::Ref(block), &bitsText, &e);
            theirs += mode == 0 || (bits & MergeBits::Theirs) ? block : "";
            base += bits & MergeBits::Base ? block : "";
            yourBlocks += bits & MergeBits::Yours ? block : "";
            result += bits & MergeBits::Result ? block : "";
            resultOnly = resultOnly && bits != 17;
        }
        m->Close(&e);
        if (e.Test())
            std::abort();
        if (Read(m->GetTheirFile()->GetPath().Text()) != theirs)
            std::abort();
        if (mode != 0) {
            if (Read(m->GetBaseFile()->GetPath().Text()) != base ||
                Text(m->GetTheirDigest()) != Md5(theirs) ||
                Text(m->GetYourDigest()) != Md5(yourBlocks))
                std::abort();
            const std::string merged = Read(m->GetResultFile()->GetPath().Text());
            if (m->GetMergeDigest() && resultOnly &&
                (merged != result || Text(m->GetMergeDigest()) != Md5(result)))
                std::abort();
            result = merged;
        }
        const int status = m->AutoResolve(kind);
        Error se;
        m->Select(status, &se);
        if (se.Test())
            std::abort();
    }
    // The workspace file alone is left, holding one of the texts.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(Dir())) {
        (void)entry;
        ++entries;
    }
    const std::string now = Read(path);
    if (entries != 1 || (now != yours && now != theirs && now != result))
        std::abort();
    return 0;
}
