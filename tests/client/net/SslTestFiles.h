// Test credentials: a private directory holding "privatekey.txt" and
// "certificate.txt" made with OpenSSL, with chosen key type and dates.
#pragma once

#include <string>

struct SslTestFiles {
    enum KeyType { Rsa, Ec };

    // A fresh 0700 directory below /tmp; removed by Remove.
    static std::string MakeDir();
    static void Remove(const std::string& dir);
    // Writes both files (mode 0600) into dir: a self-signed certificate valid
    // from now + startDays to now + endDays, over the process's shared RSA key
    // (or a fresh EC key), with the given common name.
    static void Write(const std::string& dir, KeyType type = Rsa, int startDays = -1,
                      int endDays = 30, const char* commonName = "vqtest");
    // Runs a shell command line and returns its standard output.
    static std::string Run(const std::string& command);
};
