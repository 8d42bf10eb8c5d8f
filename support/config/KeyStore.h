// KeyStore: the file-backed stand-in for the registry. Each key is a directory
// below a root (the user's or the machine's), its path components lower-cased;
// its values live in one file, "values", rewritten under a lock file through a
// temporary file and a rename, mode 0600. Value names compare without regard
// to ASCII case, as registry value names do. A value is either a plain string
// or protected (see DataProtect.h); the kind is stored with it, so a plain
// value can never be taken for a protected one.
//
// Roots: $VQ_REGISTRY_USER, else $XDG_CONFIG_HOME/vorquill/registry, else
// ~/.config/vorquill/registry; $VQ_REGISTRY_MACHINE, else
// /etc/vorquill/registry.
#pragma once

#include "support/text/StrBuf.h"

enum KeyRoot { KEY_ROOT_USER, KEY_ROOT_MACHINE };

// A key: its root and its sub-key path ("software\vorquill\environment").
struct RegistryKey {
    KeyRoot root = KEY_ROOT_USER;
    StrBuf path;
};

class KeyStore {
public:
    static void RootDir(KeyRoot root, StrBuf* out);
    // The key's directory; false when the path holds an empty, "." or ".."
    // component, which names no key.
    static bool KeyDir(const RegistryKey& key, StrBuf* out);

    // Opens the key, creating it when missing: 0 or an errno number.
    [[nodiscard]] static int CreateKey(const RegistryKey& key);
    // False when the key cannot be opened or created or has no such value.
    static bool GetValue(const RegistryKey& key, const StrPtr& name, StrBuf* value,
                         bool* isProtected);
    [[nodiscard]] static int SetValue(const RegistryKey& key, const StrPtr& name,
                                      const StrPtr& value, bool isProtected);
    // Removing a value that is not there succeeds.
    [[nodiscard]] static int DeleteValue(const RegistryKey& key, const StrPtr& name);
};
