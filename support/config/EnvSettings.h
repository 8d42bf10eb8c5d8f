// EnvSettings: the value of a setting (VQPORT, VQUSER, VQFTPPORT, ...) looked
// up, in order of precedence, in the configuration files named by VQCONFIG
// found from a directory upward, the service's Parameters key, the process
// environment, the settings file named by VQENVIRO, the user's key and the
// machine's key. Every answer is cached. A store can rescan the configuration
// files for another directory and can store a value (in the settings file or
// the key store). Every line of a configuration or settings file is also
// offered to the tunable table.
//
// An EnvSettings belongs to one thread. The service name is process-wide and
// written once at start-up.
#pragma once

#include "support/config/KeyStore.h"
#include "support/text/StrBuf.h"

#include <memory>
#include <vector>

class Error;

// Where a setting's value came from, highest precedence first.
enum SettingOrigin {
    ORIGIN_CONFIG = 1,  // a configuration file named by VQCONFIG
    ORIGIN_SERVICE = 2, // the service's Parameters key
    ORIGIN_ENV = 3,     // the process environment
    ORIGIN_ENVIRO = 4,  // the settings file named by VQENVIRO
    ORIGIN_USER = 5,    // the user's key
    ORIGIN_MACHINE = 6, // the machine's key
    ORIGIN_UNSET = 7,   // set nowhere
    ORIGIN_UNKNOWN = 8, // not looked up yet
};

struct SettingItem {
    StrBuf name;
    StrBuf value;
    int origin = ORIGIN_UNKNOWN;
    StrBuf sourceFile; // the file a file-origin value came from
    bool resolved = false;
};

class EnvSettings {
public:
    EnvSettings();
    ~EnvSettings();
    EnvSettings(const EnvSettings&) = delete;
    EnvSettings& operator=(const EnvSettings&) = delete;

    // The value, or null when the setting is unset or empty. Valid until the
    // store next changes.
    const char* Get(const char* name);
    SettingItem* Lookup(const StrPtr& name);
    // True when the value came from the service, user or machine key.
    bool IsFromRegistry(const StrPtr& name);

    // With a name: remembers it process-wide, and its Parameters key becomes
    // the service key and the key for writes; with check, answers 0 when that
    // key cannot be opened. Without one (null): no service, writes go to the
    // machine key. Answers 1 otherwise.
    int SetServiceName(const char* name, bool check);
    static StrPtr GetServiceName();

    // Reloads the settings for a new current directory.
    void LoadConfigFiles(const StrPtr& dir) { ScanConfigFiles(dir); }
    void ScanConfigFiles(const StrPtr& dir);

    // Sets the character set and drops every cached item.
    void SetCharset(int charset);

    // Moves on whenever an answer given before may differ from the one a
    // lookup gives now (a value stored, files read again, the cache
    // dropped), so that a caller may keep what it built from earlier
    // answers while the count stays.
    uint64_t ChangeCount() const { return changes; }
    int GetCharset() const { return charset; }

    // Stores a setting; a null or empty value removes it.
    void Set(const StrPtr& name, const StrPtr* value, Error* e);
    void Set(const char* name, const char* value, Error* e);

    // The settings file (VQENVIRO), or null once the process has a service.
    const StrBuf* GetSettingsFile();
    // The configuration file being read or last read, and every one found by
    // the last scan, nearest first.
    const StrBuf& GetConfigFile() const { return configFile; }
    const std::vector<StrBuf>& GetConfigFiles() const { return configFiles; }

    static bool IsKnownName(const StrPtr& name);

    // Hands this store's lookup down to the files layer, so that a
    // configuration or settings file or a key can name the temporary
    // directory as well as the environment. Done at start-up by every program
    // the store is part of; calling it again is harmless.
    static void HandDownLookups();

    // The home directory: USERPROFILE, else HOME (both through this store),
    // else the password entry's; one trailing '/' or '\' removed.
    bool GetHome(StrBuf* out);

    // Rewrites the settings file; true when the file took the change (the key
    // store is then left alone), false when there is no settings file or the
    // change did not go in.
    [[nodiscard]] bool SetInSettingsFile(const StrPtr& name, const StrPtr& value, bool given,
                                         Error* e);

private:
    void EnsureLoaded();
    void DropItems();
    void LoadSettingsFile();
    void ParseSettingsLines(const StrBuf& path, int origin);
    SettingItem* Find(const StrPtr& name);
    bool ReadKey(const RegistryKey& key, SettingItem* item);

    std::vector<std::unique_ptr<SettingItem>> items;
    bool loaded = false;
    StrBuf configFile;
    std::vector<StrBuf> configFiles;
    StrBuf settingsFile;
    bool settingsFileKnown = false;
    StrBuf serviceName;
    RegistryKey writeKey;
    bool hasServiceKey = false;
    RegistryKey serviceKey;
    int charset = 0;
    uint64_t changes = 0;
};
