// FTP paths: whatever a client sends (CWD and file arguments, joins of local
// names, steps up), the local path never leaves the workspace root: it is
// the root or continues it at a '/', with no "." or ".." component, up to
// the first zero byte as the system reads it.
#include "ftpd/wire/FtpPath.h"
#include "tests/common/StrTestHelpers.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

const char root[] = "/ws/ftp-ann";

void CheckUnderRoot(const StrPtr& local) {
    // As the system sees it: up to the first zero byte.
    const char* zero = static_cast<const char*>(std::memchr(local.Text(), 0, local.Length()));
    const std::string seen(local.Text(),
                           zero ? static_cast<size_t>(zero - local.Text()) : local.Length());
    const size_t n = std::strlen(root);
    if (seen.compare(0, n, root) != 0 || (seen.size() > n && seen[n] != '/'))
        std::abort();
    size_t at = n;
    while (at < seen.size()) {
        const size_t next = seen.find('/', at + 1);
        const std::string part =
            seen.substr(at + 1, (next == std::string::npos ? seen.size() : next) - at - 1);
        if (part == "." || part == "..")
            std::abort();
        at = next == std::string::npos ? seen.size() : next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FtpPath path{StrPtr(root)};
    // The first byte sets the process-wide case mode: containment must not
    // depend on it.
    CaseMode mode(size ? data[0] % 3 : 0);
    // Each line: an operation letter and its argument.
    for (const std::string& line : fuzz::Lines(data, size, 32)) {
        const std::string arg = line.empty() ? std::string() : line.substr(1);
        const unsigned char op = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
        switch (op % 4) {
        case 0:
            path.SetFtpPathStr(fuzz::Ref(arg));
            break;
        case 1:
            (void)path.JoinLocalStr(fuzz::Ref(arg));
            break;
        case 2:
            path.UpOneLevel();
            break;
        default: {
            StrBuf rel;
            path.RelativeTo(StrPtr(root), &rel);
            if (!rel.Length() || rel.Text()[0] != '/')
                std::abort();
            break;
        }
        }
        CheckUnderRoot(path.GetLocal());
        const StrBuf& ftp = path.MakeFtpPath();
        if (!ftp.Length() || ftp.Text()[0] != '/')
            std::abort();
    }
    return 0;
}
