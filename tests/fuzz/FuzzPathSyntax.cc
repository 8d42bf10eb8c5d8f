// Path syntax containment, in the four syntaxes: joining, canonical forms,
// stripping and the containment answers on any path and root. The two
// containment answers agree, and in the local syntax a path said to lie
// under a root does so once its "." and ".." components are resolved.
#include "support/error/Error.h"
#include "support/files/PathSys.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The '/' components of text with "." and ".." resolved (".." at the top
// vanishes, as for an absolute path).
std::vector<std::string> Components(const std::string& text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t next = text.find('/', at);
        if (next == std::string::npos)
            next = text.size();
        const std::string part = text.substr(at, next - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    return parts;
}

// As the system reads a path: up to its first zero byte.
std::string AsSeen(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

void CheckUnix(const std::string& fullPath, const std::string& fullRoot) {
    const std::string path = AsSeen(fullPath), root = AsSeen(fullRoot);
    if (path.empty() || root.empty() || path[0] != '/' || root[0] != '/')
        return;
    const std::vector<std::string> p = Components(path), r = Components(root);
    if (p.size() < r.size())
        std::abort();
    for (size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i])
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int kind = data[0] % 4;
    const std::vector<std::string> lines = fuzz::Lines(data + 1, size - 1, 3);
    const std::string path = lines.size() > 0 ? lines[0] : std::string();
    const std::string root = lines.size() > 1 ? lines[1] : std::string("/ws");
    const std::string local = lines.size() > 2 ? lines[2] : std::string("a/../b");

    std::unique_ptr<PathSys> p = PathSys::NewForOs(kind);
    *p = fuzz::Ref(path);
    const int under = p->LiesUnder(fuzz::Ref(root));
    StrBuf canonical;
    const int canonicalUnder = p->GetCanonical(fuzz::Ref(root), &canonical);
    if (kind != 1 && root != "null" && under != canonicalUnder)
        std::abort();
    if (kind == 0 && under)
        CheckUnix(path, root);

    std::unique_ptr<PathSys> q = PathSys::NewForOs(kind);
    q->SetFromCanonical(fuzz::Ref(root), fuzz::Ref(path));
    q->SetFromLocal(fuzz::Ref(root), fuzz::Ref(local));
    StrBuf last;
    for (int i = 0; i < 64 && q->StripLast(&last); ++i) {
    }
    std::unique_ptr<PathSys> self = PathSys::NewForOs(kind);
    *self = fuzz::Ref(path);
    self->SetFromLocal(*self, fuzz::Ref(local));
    return 0;
}
