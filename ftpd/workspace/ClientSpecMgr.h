// ClientSpecMgr: reads and writes the workspace form for the login
// and for making a workspace from a template.
#pragma once

#include "support/text/StrBuf.h"

class Error;
class FtpManagers;
class SpecDataTable;
class VQClient;

class ClientSpecMgr {
public:
    // managers may be null (no workspace gate).
    ClientSpecMgr(VQClient* client, FtpManagers* managers);
    ~ClientSpecMgr();
    ClientSpecMgr(const ClientSpecMgr&) = delete;
    ClientSpecMgr& operator=(const ClientSpecMgr&) = delete;

    // 1 when a workspace of that name exists, its name compared as the
    // server compares names (ignoring case on a case-insensitive server).
    [[nodiscard]] int Exists(const StrPtr& name, Error* e);
    // The named workspace's form; its definition is kept for Save.
    void Get(const StrPtr& name, SpecDataTable* table, Error* e);
    void Save(SpecDataTable* table, Error* e);
    // The session's workspace root, which also becomes the connection's.
    void GetRoot(StrBuf* root, Error* e);

    // An FTP user name that may name a workspace made from a template:
    // letters, digits, '.', '_', '-' and '+', not starting with '.' or '-',
    // 1 to 64 bytes. Checked before anything of the template is read.
    [[nodiscard]] static bool IsAcceptableUserName(const StrPtr& name);
    [[nodiscard]] static bool CheckUserName(const StrPtr& name, Error* e);

private:
    VQClient* client;
    FtpManagers* managers;
};
