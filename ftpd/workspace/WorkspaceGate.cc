// The registry of workspace gates and their upload tables.
#include "ftpd/workspace/WorkspaceGate.h"

#include <algorithm>
#include <map>

namespace {

std::mutex registryLock;
std::map<std::string, std::weak_ptr<WorkspaceGate>>& Registry() {
    static auto* gates = new std::map<std::string, std::weak_ptr<WorkspaceGate>>();
    return *gates;
}

std::string Key(const StrPtr& name, bool nocase) {
    std::string key(name.Text(), name.Length());
    if (nocase)
        for (char& c : key)
            c = static_cast<char>(StrPtr::Fold(static_cast<unsigned char>(c)));
    return key;
}

} // namespace

std::shared_ptr<WorkspaceGate> WorkspaceGate::ForWorkspace(const StrPtr& name, bool nocase) {
    std::lock_guard<std::mutex> guard(registryLock);
    auto& gates = Registry();
    for (auto it = gates.begin(); it != gates.end();)
        it = it->second.expired() ? gates.erase(it) : std::next(it);
    std::weak_ptr<WorkspaceGate>& slot = gates[Key(name, nocase)];
    std::shared_ptr<WorkspaceGate> gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<WorkspaceGate>();
        slot = gate;
    }
    return gate;
}

bool WorkspaceGate::ReceivedByOther(const std::string& path, const void* session) const {
    return std::any_of(uploads.begin(), uploads.end(),
                       [&](const Upload& u) { return u.path == path && u.session != session; });
}

bool WorkspaceGate::BeginUpload(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string key(path.Text(), path.Length());
    if (ReceivedByOther(key, session))
        return false;
    uploads.push_back({key, session});
    return true;
}

void WorkspaceGate::EndUpload(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string key(path.Text(), path.Length());
    auto it = std::find_if(uploads.begin(), uploads.end(),
                           [&](const Upload& u) { return u.path == key && u.session == session; });
    if (it != uploads.end())
        uploads.erase(it);
}

void WorkspaceGate::EndAllUploads(const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                                 [&](const Upload& u) { return u.session == session; }),
                  uploads.end());
}

bool WorkspaceGate::UploadByOther(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    return ReceivedByOther(std::string(path.Text(), path.Length()), session);
}

bool WorkspaceGate::UploadByOtherBelow(const StrPtr& dir, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string prefix(dir.Text(), dir.Length());
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return std::any_of(uploads.begin(), uploads.end(), [&](const Upload& u) {
        return u.session != session && u.path.compare(0, prefix.size(), prefix) == 0;
    });
}

bool WorkspaceGate::AnyUploadByOther(const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    for (const Upload& u : uploads)
        if (u.session != session)
            return true;
    return false;
}
