// DataProtect: per-user protection of a stored secret (the saved password),
// standing in for the platform's user data protection. Values are sealed with
// AES-256-GCM under a random per-user key kept in a 0600 file beside the
// user's key store (its root followed by ".key"), created on first use. The
// value's name is bound in as associated data.
#pragma once

class StrBuf;
class StrPtr;

class DataProtect {
public:
    // Seals clear text into printable text: 0 or an errno number.
    [[nodiscard]] static int Protect(const StrPtr& name, const StrPtr& clear, StrBuf* sealed);
    // False when the key file is missing or not private, or the text was not
    // sealed under it for this name.
    [[nodiscard]] static bool Unprotect(const StrPtr& name, const StrPtr& sealed, StrBuf* clear);
};
