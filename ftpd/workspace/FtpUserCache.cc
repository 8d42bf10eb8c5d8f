// The session's cache of server user records.
#include "ftpd/workspace/FtpUserCache.h"

#include "ftpd/depot/VQClient.h"
#include "ftpd/workspace/FtpManagers.h"
#include "support/error/Error.h"

FtpUserCache::FtpUserCache(FtpManagers* m) : managers(m) {}

FtpUserCache::~FtpUserCache() = default;

const FtpUserInfo* FtpUserCache::Find(const StrPtr& name) const {
    for (const auto& record : records)
        if (record->IsUser(name))
            return record.get();
    return nullptr;
}

const FtpUserInfo* FtpUserCache::Get(const StrPtr& name, Error* e) {
    if (const FtpUserInfo* known = Find(name))
        return known;
    std::unique_ptr<FtpUserInfo> record = managers->client->GetUser(name, e);
    // A failed fetch leaves nothing in the cache, so the next Get for that name asks the server
    // again.
    if (e->Test() || !record)
        return nullptr;
    return Add(std::move(record));
}

const FtpUserInfo* FtpUserCache::Add(std::unique_ptr<FtpUserInfo> record) {
    // The vector owns pointers, not records, so pointers handed out earlier survive its growth.
    // Nothing checks for duplicates here; Find returns the earlier one.
    records.push_back(std::move(record));
    return records.back().get();
}
