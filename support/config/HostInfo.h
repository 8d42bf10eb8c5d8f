// HostInfo: facts about the host that several parts need (current and home
// directory, the per-user ticket and trust files, host and user name). Each
// can be overridden by a setting read through EnvSettings; the operating
// system supplies the rest. Without a settings store a temporary one serves
// the call.
#pragma once

class EnvSettings;
class StrBuf;

class HostInfo {
public:
    // The "PWD" setting when set, else the operating system's. Answers 1.
    static int GetCwd(StrBuf* out, EnvSettings* settings);
    // The directory the process works in: the "PWD" setting only when it is
    // an absolute path naming that very directory (it keeps the links a
    // shell went through), else the operating system's. Answers 1.
    static int GetProcessCwd(StrBuf* out, EnvSettings* settings);
    static void ReadOsCwd(StrBuf* out, int charset);
    static void GetOsCwd(StrBuf* out, int charset) { ReadOsCwd(out, charset); }

    // The named setting when set, else home + '/' + base + ".txt"; true when
    // the path is not empty.
    static bool GetUserFile(const char* base, StrBuf* out, EnvSettings* settings,
                            const char* settingName);
    static bool GetTicketFile(StrBuf* out, EnvSettings* settings) {
        return GetUserFile("vqtickets", out, settings, "VQTICKETS");
    }
    static bool GetTrustFile(StrBuf* out, EnvSettings* settings) {
        return GetUserFile("vqtrust", out, settings, "VQTRUST");
    }

    static bool GetHostName(StrBuf* out);
    // The "USERNAME" setting when set, else the password entry's name.
    static bool GetUserName(StrBuf* out, EnvSettings* settings);
};
