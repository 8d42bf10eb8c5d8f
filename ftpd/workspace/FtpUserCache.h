// FtpUserCache: the server user records of one session, fetched once per
// name ("user -o") for the lock-file texts and never refreshed.
#pragma once

#include <memory>
#include <vector>

#include "ftpd/depot/FtpUserInfo.h"

class Error;
class FtpManagers;

class FtpUserCache {
public:
    explicit FtpUserCache(FtpManagers* managers);
    ~FtpUserCache();
    FtpUserCache(const FtpUserCache&) = delete;
    FtpUserCache& operator=(const FtpUserCache&) = delete;

    // The first record whose user is name (process-wide case mode), or null.
    const FtpUserInfo* Find(const StrPtr& name) const;
    // Find, else the server's record, kept; null on error or no record.
    const FtpUserInfo* Get(const StrPtr& name, Error* e);
    // Keeps a record (as Get does with the server's).
    const FtpUserInfo* Add(std::unique_ptr<FtpUserInfo> record);
    int Count() const { return static_cast<int>(records.size()); }

private:
    FtpManagers* managers;
    std::vector<std::unique_ptr<FtpUserInfo>> records;
};
