// The operating-system calls of support/config: environment, host and user
// facts, and the small file operations of the key store and the settings file.
// Implemented in PosixConfig.cc. Functions answer 0 or an errno number unless
// they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

class StrBuf;
class StrPtr;

// True when the variable exists (an empty value counts); its value in out.
bool CfgGetEnv(const char* name, StrBuf* out);

bool CfgHostName(StrBuf* out);
bool CfgCurrentDir(StrBuf* out);
// True when path names the process's working directory (the same device
// and inode as ".", links followed).
bool CfgIsCurrentDir(const char* path);
// The password entry of the real user: its home directory and its name.
bool CfgPasswdHome(StrBuf* out);
bool CfgPasswdUser(StrBuf* out);

// The whole file; ENOENT when it does not exist.
int CfgReadFile(const char* path, StrBuf* out);
// Creates a directory and its missing parents with the given mode.
int CfgMakeDirs(const char* path, unsigned mode);
// Permission bits of an existing file (never following a link).
int CfgFileMode(const char* path, unsigned* mode);
// Replaces the file by writing a new temporary beside it (O_EXCL, no links
// followed) and renaming it over the old one; the new file gets `mode`.
int CfgReplaceFile(const char* path, const StrPtr& content, unsigned mode);
// Creates the file with the content only when it does not exist yet, as one
// step that other processes see whole (EEXIST when another was first).
int CfgCreateFileOnce(const char* path, const StrPtr& content, unsigned mode);
// Whether the file is owned by this user and has no group or other bits.
bool CfgIsPrivateFile(const char* path);
// An exclusive lock held through a lock file; CfgUnlock releases it.
int CfgLock(const char* path, int* handle);
void CfgUnlock(int handle);
// The process's permission mask, read once (never by setting it and back).
unsigned CfgUmask();
// Random bytes from the kernel.
int CfgRandom(void* bytes, size_t n);
