// EnvSettings: lookup in precedence order, file loading, configuration file
// scans and storing a value.
#include "support/config/EnvSettings.h"

#include "support/config/DataProtect.h"
#include "support/text/DebugLog.h"
#include "support/config/MsgConfig.h"
#include "support/config/SettingsFiles.h"
#include "support/config/PosixConfig.h"
#include "support/error/Error.h"
#include "support/files/FilesJoin.h"
#include "support/text/StrUtil.h"

#include <cerrno>

namespace {

// Process-wide: the service name, written once at start-up before other
// threads run, read by every store.
StrBuf serviceNameOfProcess;

// IsKnownName searches this table from start to end with an exact comparison, so the order carries
// no meaning. A name left out can still be stored and looked up. Set merely reports it as
// unrecognized.
const char* const knownNames[] = {
    "VQALIASES",
    "VQAUDIT",
    "VQAUTH",
    "VQBROKEROPTIONS",
    "VQCHANGE",
    "VQCHARSET",
    "VQCLIENT",
    "VQCLIENTPATH",
    "VQCOLORS",
    "VQCOMMANDCHARSET",
    "VQCONFIG",
    "VQDEBUG",
    "VQDESCRIPTION",
    "VQDIFF",
    "VQDIFFUNICODE",
    "VQEDITOR",
    "VQENVIRO",
    "VQFTPCHANGE",
    "VQFTPDEBUG",
    "VQFTPLOG",
    "VQFTPOPTIONS",
    "VQFTPPORT",
    "VQFTPPREFIX",
    "VQFTPSYSLOG",
    "VQFTPTEMPLATE",
    "VQHOST",
    "VQIGNORE",
    "VQINITROOT",
    "VQJOURNAL",
    "VQLANGUAGE",
    "VQLOG",
    "VQLOGINSSO",
    "VQMERGE",
    "VQMERGEUNICODE",
    "VQNAME",
    "VQPAGER",
    "VQPASSWD",
    "VQPCACHE",
    "VQPFSIZE",
    "VQPOPTIONS",
    "VQPORT",
    "VQROOT",
    "VQSSLDIR",
    "VQTARGET",
    "VQTICKETS",
    "VQTRUST",
    "VQUSER",
    "VQWEBPORT",
    "VQWEBSERVICEFLAGS",
    "VQWEBVIEWER",
    "VQZEROSYNC",
};

// Used under both the user root and the machine root, which makes the root the only difference
// between those two sources. KeyStore turns the backslashes into directory levels.
const char kEnvironmentKey[] = "software\\vorquill\\environment";

// Case is ignored because KeyStore also matches names without regard to case. A stricter test here
// would let another spelling of the password name reach the key store unsealed.
bool IsPassword(const StrPtr& name) {
    return StrPtr::CompareNoCase(name, "VQPASSWD") == 0;
}

// The name of a "name=value" line: everything before the first '='.
bool SplitLine(const StrPtr& line, StrPtr* name, StrPtr* value) {
    // The search is bounded by the length, since a line is a slice of the file's text and has no
    // terminator of its own. Later '=' characters belong to the value: "VQCLIENT=a=b" has n = 8
    // and a value of 12 - 8 - 1 = 3 bytes, "a=b".
    const char* eq = static_cast<const char*>(memchr(line.Text(), '=', line.Length()));
    if (!eq)
        return false;
    uint32_t n = static_cast<uint32_t>(eq - line.Text());
    // Both results point into the line and copy nothing, so they last only as long as the file
    // text behind it.
    name->Set(line.Text(), n);
    value->Set(eq + 1, line.Length() - n - 1);
    return true;
}

// Narrows the view and leaves the text alone. Only spaces go, so a tab or carriage return at the
// end stays part of the value. A line of nothing but spaces becomes empty.
void TrimTrailingBlanks(StrPtr* line) {
    uint32_t n = line->Length();
    while (n && line->Text()[n - 1] == ' ')
        --n;
    line->Set(line->Text(), n);
}

// Calls fn(line) for each line of a file's text, without its "\n".
template <typename Fn> void ForEachLine(const StrBuf& text, Fn fn) {
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', end - p));
        // The last line may lack its newline. A newline at the very end does not produce an extra
        // empty line, but two in a row do produce one between them.
        const char* stop = eol ? eol : end;
        fn(StrPtr(p, static_cast<uint32_t>(stop - p)));
        p = eol ? eol + 1 : end;
    }
}

void WarnHidden(const StrPtr& name, Error* e) {
    StrBuf env;
    // The copy supplies the terminated string that the environment call takes.
    StrBuf n(name);
    if (CfgGetEnv(n.Text(), &env))
        e->Set(MsgConfig::EnvHidesRegistry).AddArg(name);
}

// False when the two names cannot compare equal, told without comparing
// their bytes: the comparison reads past the end of the shorter name as zero
// bytes, so names of different lengths compare equal only when the longer
// has a zero byte just past the shorter's end.
bool MayBeSameName(const StrPtr& a, const StrPtr& b) {
    if (a.Length() == b.Length())
        return true;
    return a.Length() < b.Length() ? b.Text()[a.Length()] == '\0' : a.Text()[b.Length()] == '\0';
}

// The Parameters key of the named service.
void ServiceKeyOf(const StrPtr& name, RegistryKey* key) {
    key->root = KEY_ROOT_MACHINE;
    key->path.AssignCStr("SYSTEM\\CurrentControlSet\\Services\\");
    // For a service called "web" the path becomes
    // SYSTEM\CurrentControlSet\Services\web\Parameters.
    key->path.Append(name);
    key->path.AppendCStr("\\Parameters");
}

} // namespace

// A store made once the process has a service name reads that service's key
// too, as the store that was given the name does, so that a setting there has
// the same value in every store of the process; its writes still go to the
// user's key.
EnvSettings::EnvSettings() {
    writeKey.path.AssignCStr(kEnvironmentKey);
    if (serviceNameOfProcess.Length()) {
        serviceName.Assign(serviceNameOfProcess);
        ServiceKeyOf(serviceName, &serviceKey);
        hasServiceKey = true;
    }
}

EnvSettings::~EnvSettings() = default;

// Lookup, Set and ScanConfigFiles start here, so the settings file's values are in the cache
// before any of them relies on it.
void EnvSettings::EnsureLoaded() {
    if (loaded)
        return;
    // Marked first: reading the settings file looks settings up itself, and
    // those lookups must neither recurse into this nor read the file twice.
    loaded = true;
    LoadSettingsFile();
}

// Destroys the items, so pointers obtained earlier from Lookup or Get must not be used afterwards.
// It leaves the loaded flag alone: the caller either clears it or reads the settings file again
// itself.
void EnvSettings::DropItems() {
    ++changes;
    items.clear();
}

void EnvSettings::LoadSettingsFile() {
    const StrBuf* file = GetSettingsFile();
    if (file) {
        StrBuf path(*file);
        ParseSettingsLines(path, ORIGIN_ENVIRO);
    }
}

// Looks in the cache only and starts no lookup. Items are held by pointer, so the result survives
// growth of the vector and ends with DropItems.
SettingItem* EnvSettings::Find(const StrPtr& name) {
    for (auto& item : items)
        if (MayBeSameName(item->name, name) && StrPtr::Compare(item->name, name) == 0)
            return item.get();
    return nullptr;
}

// Writes the item's value only on success, so that after a failure Lookup can go on to the next
// source.
bool EnvSettings::ReadKey(const RegistryKey& key, SettingItem* item) {
    bool isProtected = false;
    StrBuf value;
    if (!KeyStore::GetValue(key, item->name, &value, &isProtected))
        return false;
    if (isProtected) {
        StrBuf clear;
        // A sealed value that cannot be opened counts as absent from this key. The name takes part
        // in the unsealing, so it has to be the one the value was sealed for.
        if (!DataProtect::Unprotect(item->name, value, &clear))
            return false;
        item->value.Assign(clear);
        return true;
    }
    item->value.Assign(value);
    return true;
}

// Finds or creates the cached item and never answers null. The sources are consulted only while
// the origin is ORIGIN_UNKNOWN. Values from configuration and settings files do not appear in the
// chain below, because ParseSettingsLines places them in the items directly.
SettingItem* EnvSettings::Lookup(const StrPtr& name) {
    EnsureLoaded();
    SettingItem* item = Find(name);
    if (!item) {
        items.push_back(std::make_unique<SettingItem>());
        item = items.back().get();
        item->name.Assign(name);
    }
    if (item->origin == ORIGIN_UNKNOWN) {
        RegistryKey userKey, machineKey;
        userKey.path.AssignCStr(kEnvironmentKey);
        machineKey.root = KEY_ROOT_MACHINE;
        machineKey.path.AssignCStr(kEnvironmentKey);
        // The order of these tests is the precedence and has to agree with the numbering of
        // SettingOrigin, which ParseSettingsLines and Set compare.
        if (hasServiceKey && ReadKey(serviceKey, item))
            item->origin = ORIGIN_SERVICE;
        else if (CfgGetEnv(item->name.Text(), &item->value))
            item->origin = ORIGIN_ENV;
        else if (ReadKey(userKey, item))
            item->origin = ORIGIN_USER;
        else if (ReadKey(machineKey, item))
            item->origin = ORIGIN_MACHINE;
        else {
            // An item that Set has sent back to ORIGIN_UNKNOWN still holds its former text, which
            // Get would otherwise go on answering.
            item->value.Clear();
            item->origin = ORIGIN_UNSET;
            return item;
        }
    }
    if (item->origin == ORIGIN_UNSET)
        return item;
    item->resolved = true;
    // GetHome itself looks up these two names, so expanding "$home" inside them would recurse
    // without end. Values taken from files pass through here as well, on the first lookup after
    // they were parsed.
    if (item->name != StrPtr("HOME") && item->name != StrPtr("USERPROFILE") &&
        strstr(item->value.Text(), "$home")) {
        StrBuf home, expanded;
        GetHome(&home);
        StrUtil::ReplaceAll(expanded, item->value, "$home", home);
        item->value.Assign(expanded);
    }
    return item;
}

// An empty value answers null whatever its origin. A configuration line "VQPORT=" therefore hides
// a VQPORT from the environment or a key and makes the setting read as unset.
const char* EnvSettings::Get(const char* name) {
    SettingItem* item = Lookup(name);
    return item->value.Length() ? item->value.Text() : nullptr;
}

bool EnvSettings::IsFromRegistry(const StrPtr& name) {
    int o = Lookup(name)->origin;
    return o == ORIGIN_SERVICE || o == ORIGIN_USER || o == ORIGIN_MACHINE;
}

int EnvSettings::SetServiceName(const char* name, bool check) {
    // The service key takes part in lookups, so changing it can change answers a caller has built
    // on.
    ++changes;
    if (!name) {
        serviceName.Clear();
        serviceNameOfProcess.Clear();
        hasServiceKey = false;
        writeKey.root = KEY_ROOT_MACHINE;
        writeKey.path.AssignCStr(kEnvironmentKey);
        return 1;
    }
    serviceName.AssignCStr(name);
    serviceNameOfProcess.AssignCStr(name);
    ServiceKeyOf(serviceName, &serviceKey);
    hasServiceKey = true;
    writeKey.root = serviceKey.root;
    writeKey.path.Assign(serviceKey.path);
    // Creating the key is the test for whether it can be used. Without check, nothing is created
    // on disk before the first write.
    if (check && KeyStore::CreateKey(serviceKey) != 0)
        return 0;
    return 1;
}

StrPtr EnvSettings::GetServiceName() {
    return serviceNameOfProcess;
}

const StrBuf* EnvSettings::GetSettingsFile() {
    if (serviceNameOfProcess.Length())
        return nullptr;
    if (!settingsFileKnown) {
        // The answer is kept even when there is no such file, so VQENVIRO is consulted once per
        // store. A line in a file that sets VQENVIRO does not redirect the store to another file.
        settingsFileKnown = true;
        const char* v = Get("VQENVIRO");
        if (v)
            settingsFile.AssignCStr(v);
    }
    return settingsFile.Length() ? &settingsFile : nullptr;
}

// Cached text was read under the former character set. Clearing the loaded flag makes the next
// lookup read the settings file again, while configuration file values come back only with the
// next ScanConfigFiles.
void EnvSettings::SetCharset(int cs) {
    charset = cs;
    DropItems();
    loaded = false;
}

// Merges one file into the cache, with origin telling which kind it is. A file that cannot be read
// contributes nothing and raises no error. A line "#VQPORT=1" yields an item named "#VQPORT" and
// so leaves VQPORT alone.
void EnvSettings::ParseSettingsLines(const StrBuf& path, int origin) {
    StrBuf text;
    if (!SettingsFiles::Read(path, charset, &text))
        return;
    StrBuf dir;
    if (origin == ORIGIN_CONFIG)
        SettingsFiles::Directory(path, &dir);
    ForEachLine(text, [&](StrPtr line) {
        TrimTrailingBlanks(&line);
        StrPtr name, value;
        if (!SplitLine(line, &name, &value))
            return;
        // Comes before the precedence test, so a tunable takes effect even when a higher source
        // supplies the setting of that name.
        DebugLog::SetLevels(line.Text(), line.Length());
        SettingItem* item = Lookup(name);
        // Lower numbers win. A settings file line (4) gives way to the environment (3) but
        // replaces the user's key (5). At equal origin the value already taken from a file stays,
        // so the first line in a file wins, and so does the nearest of several configuration
        // files.
        if (item->origin < origin || (item->origin == origin && item->sourceFile.Length()))
            return;
        // Lets a value refer to the directory of the file it stands in. In a settings file
        // "$configdir" stays as written.
        if (origin == ORIGIN_CONFIG)
            StrUtil::ReplaceAll(item->value, value, "$configdir", dir);
        else
            item->value.Assign(value);
        item->origin = origin;
        item->sourceFile.Assign(path);
        item->resolved = false;
        ++changes;
    });
}

void EnvSettings::ScanConfigFiles(const StrPtr& dir) {
    EnsureLoaded();
    const char* name = Get("VQCONFIG");
    if (!name)
        return;
    // The name must be copied, because the pointer leads into an item that DropItems is about to
    // destroy.
    StrBuf configName(name);
    DropItems();
    // The settings file's values went with the items, and EnsureLoaded will not bring them back
    // while the loaded flag is set.
    LoadSettingsFile();
    configFile.Clear();
    configFiles.clear();
    StrBuf at(dir);
    // Walks from dir towards the root, and ParseSettingsLines lets the first value found stand.
    // Starting at /w/a, the file in /w/a is read before the one in /w. The file name stays fixed
    // for the whole walk, even if one of the files sets VQCONFIG.
    for (;;) {
        StrBuf path;
        SettingsFiles::Join(at, configName, &path);
        if (SettingsFiles::Exists(path, charset)) {
            configFile.Assign(path);
            configFiles.push_back(path);
            ParseSettingsLines(path, ORIGIN_CONFIG);
        }
        StrBuf parent;
        if (!SettingsFiles::Parent(at, &parent))
            break;
        at.Assign(parent);
    }
}

bool EnvSettings::IsKnownName(const StrPtr& name) {
    for (const char* known : knownNames)
        if (StrPtr::Compare(name, known) == 0)
            return true;
    // Accepts a character set setting with any text in the middle, such as "VQ_host_CHARSET". The
    // length test comes first because memcmp reads three bytes.
    return name.Length() >= 3 && memcmp(name.Text(), "VQ_", 3) == 0 && name.EndsWith("_CHARSET", 8);
}

bool EnvSettings::GetHome(StrBuf* out) {
    SettingItem* item = Lookup("USERPROFILE");
    if (item->value.Length())
        out->Assign(item->value);
    else if ((item = Lookup("HOME"))->value.Length())
        out->Assign(item->value);
    else if (!CfgPasswdHome(out))
        return false;
    // The length test keeps the root directory intact: "/home/ann/" becomes "/home/ann", but "/"
    // stays "/".
    if (out->Length() > 1 && (out->Last() == '/' || out->Last() == '\\'))
        out->SetLength(out->Length() - 1);
    return true;
}

// Keeps a null value apart from an empty one. Both remove the setting, but only a non-null value
// leads to the warning about a hiding environment variable.
void EnvSettings::Set(const char* name, const char* value, Error* e) {
    StrPtr v(value);
    Set(StrPtr(name), value ? &v : nullptr, e);
}

// Offers the change to the settings file first and turns to the key store when the file did not
// take it. The password skips the file, where it would stand in clear text.
void EnvSettings::Set(const StrPtr& name, const StrPtr* value, Error* e) {
    EnsureLoaded();
    ++changes;
    StrPtr v = value ? *value : StrPtr();
    if (!IsPassword(name) && SetInSettingsFile(name, v, value != nullptr, e))
        return;

    if (int rc = KeyStore::CreateKey(writeKey)) {
        e->SetOsError("registry", "create key", rc);
        return;
    }
    if (v.Length()) {
        int rc;
        if (IsPassword(name)) {
            StrBuf sealed;
            // A failure to seal leaves rc set and skips the write, so the clear password is never
            // stored instead. The true flag passed to SetValue is what makes ReadKey unseal the
            // value later.
            rc = DataProtect::Protect(name, v, &sealed);
            if (!rc)
                rc = KeyStore::SetValue(writeKey, name, sealed, true);
        } else {
            rc = KeyStore::SetValue(writeKey, name, v, false);
        }
        if (rc) {
            e->SetOsError("registry", "set key", rc);
            return;
        }
    } else if (int rc = KeyStore::DeleteValue(writeKey, name)) {
        e->SetOsError("registry", "delete key", rc);
        return;
    }

    if (value)
        WarnHidden(name, e);
    // A cached answer from the user's or machine's key, or a cached "unset", may now be out of
    // date. VQPORT held as ORIGIN_UNSET (7) goes back to ORIGIN_UNKNOWN (8), and the next Lookup
    // consults the sources again.
    SettingItem* item = Find(name);
    if (item && item->origin >= ORIGIN_USER)
        item->origin = ORIGIN_UNKNOWN;
    if (name.Length() >= 2 && StrPtr::CompareChar(name[0], 'V') == 0 && name[1] == 'Q' &&
        !IsKnownName(name))
        e->Set(MsgConfig::UnrecognizedName).AddArg(name);
}

bool EnvSettings::SetInSettingsFile(const StrPtr& name, const StrPtr& value, bool given, Error* e) {
    const StrBuf* file = GetSettingsFile();
    if (!file)
        return false;
    StrBuf path(*file);
    // Read, change and rewrite under the file's lock, so that writers in
    // other threads and processes (sessions storing what they discovered)
    // never lose each other's changes.
    StrBuf lockPath(path);
    // The lock sits on a file of its own because the settings file may not exist yet.
    lockPath.AppendCStr(".lck");
    int lock = -1;
    if (int rc = CfgLock(lockPath.Text(), &lock)) {
        e->SetOsError("lock", lockPath, rc);
        return false;
    }
    StrBuf old;
    bool tookChange = false;
    if (!SettingsFiles::Read(path, charset, &old)) {
        StrBuf text;
        if (value.Length()) {
            text.Append(name);
            text.AppendCStr("=");
            text.Append(value);
            text.AppendCStr("\n");
        }
        tookChange = SettingsFiles::Create(path, text, charset, e);
    } else {
        StrBuf text;
        bool matched = false;
        // Copies the file line by line and replaces the first match where it stands. Setting
        // VQPORT to 1999 turns "A=1, VQPORT=1666, B=2" (one per line) into "A=1, VQPORT=1999,
        // B=2", while an empty value drops the line. Later duplicates are copied, and the new
        // value still wins because the parser takes the first.
        ForEachLine(old, [&](StrPtr line) {
            TrimTrailingBlanks(&line);
            StrPtr n, v;
            // A line whose name begins with '#' is never matched, so commented-out settings are
            // carried over.
            if (!matched && SplitLine(line, &n, &v) && !(n.Length() && n[0] == '#') &&
                StrPtr::Compare(n, name) == 0) {
                matched = true;
                if (value.Length()) {
                    text.Append(name);
                    text.AppendCStr("=");
                    text.Append(value);
                    text.AppendCStr("\n");
                }
                return;
            }
            text.Append(line);
            text.AppendCStr("\n");
        });
        if (!matched && value.Length()) {
            text.Append(name);
            text.AppendCStr("=");
            text.Append(value);
            text.AppendCStr("\n");
        }
        // Removing a name the file does not hold leaves the file untouched and tookChange false,
        // which sends Set on to remove it from the key store.
        if (matched || value.Length())
            tookChange = SettingsFiles::Replace(path, text, charset, e);
    }
    CfgUnlock(lock);

    ++changes;
    SettingItem* item = Find(name);
    if (!item) {
        items.push_back(std::make_unique<SettingItem>());
        item = items.back().get();
        item->name.Assign(name);
        item->origin = ORIGIN_UNKNOWN;
    }
    // Items from a configuration file, the service key or the environment rank above the settings
    // file and keep their value.
    if (item->origin >= ORIGIN_ENVIRO) {
        item->value.Assign(value);
        item->origin = ORIGIN_ENVIRO;
        item->sourceFile.Assign(path);
    }
    // Taken before WarnHidden, which reports through the same Error, so that a warning cannot turn
    // a stored change into a failure. An error already present in e on entry does count.
    bool failed = e->Test();
    if (given)
        WarnHidden(name, e);
    return tookChange && !failed;
}

namespace {

// Builds a store for this one call, so nothing is cached between calls and each sees the current
// settings.
bool SettingLookup(const char* name, StrBuf* value) {
    EnvSettings env;
    const char* v = env.Get(name);
    if (!v)
        return false;
    // The text belongs to the local store and has to be copied out before that store is destroyed.
    value->AssignCStr(v);
    return true;
}

// At start-up of any program this store is linked into.
[[maybe_unused]] const bool handedDown = (EnvSettings::HandDownLookups(), true);

} // namespace

// The files layer receives a bare function pointer and so needs no knowledge of this class.
void EnvSettings::HandDownLookups() {
    FilesJoin::SetSettingLookup(&SettingLookup);
}
