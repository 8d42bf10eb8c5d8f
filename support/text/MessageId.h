// MessageId: one constant of a message catalogue, a 32-bit code word and a
// format text with "%name%" placeholders (the expansion syntax of StrUtil).
//
// Code word (bit 31 highest):
//   28-31 severity        E_EMPTY .. E_FATAL
//   24-27 argument count  distinct placeholders (informational)
//   16-23 generic code    coarse class of the failure, shared by subsystems
//   10-15 subsystem       the catalogue (ES_OS, ES_SUPPORT, ...)
//    0-9  unique          the message's number within its subsystem
//
// A module's catalogue is a struct of static constexpr members in a header of
// its own, numbered within the module's block (DEVELOPERS.md):
//   struct MsgFiles {
//       static constexpr MessageId NoSuchFile = {
//           MessageId::Code(E_FAILED, 1, EV_NONE, ES_SUPPORT, 300), "%file% - no such file."};
//   };
#pragma once

#include <cstdint>

enum MessageSeverity : int {
    E_EMPTY = 0,
    E_INFO = 1,
    E_WARN = 2,
    E_FAILED = 3,
    E_FATAL = 4,
};

// Subsystems (catalogues).
enum MessageSubsystem : int {
    ES_OS = 0,      // operating system and network texts, FTP replies, handles, gzip
    ES_SUPPORT = 1, // support library
    ES_RPC = 3,     // RPC and network
    ES_SPEC = 4,    // form definitions and database texts
    ES_DM = 6,      // the version-control server's own components
    ES_SERVER = 7,
    ES_CLIENT = 8, // client library
    ES_FTPD = 12,  // FTP server
};

// Generic codes that the system tests or raises by value.
enum MessageGeneric : int {
    EV_NONE = 0,
    EV_USAGE = 1,
    EV_PROTECT = 6,
    EV_SYSTEM = 33, // operating-system failures
    EV_INTERNAL = 34,
    EV_NETWORK = 38, // socket and resolver failures
};

struct MessageId {
    uint32_t code;
    const char* fmt;

    // Builds a code word; each field is masked to its width.
    static constexpr uint32_t Code(int severity, int argCount, int generic, int subsystem,
                                   int unique) {
        return (uint32_t(severity) & 0xF) << 28 | (uint32_t(argCount) & 0xF) << 24 |
               (uint32_t(generic) & 0xFF) << 16 | (uint32_t(subsystem) & 0x3F) << 10 |
               (uint32_t(unique) & 0x3FF);
    }

    constexpr int GetSeverity() const { return int(code >> 28); }
    constexpr int GetArgCount() const { return int((code >> 24) & 0xF); }
    constexpr int GetGeneric() const { return int((code >> 16) & 0xFF); }
    constexpr int GetSubsystem() const { return int((code >> 10) & 0x3F); }
    constexpr int GetUnique() const { return int(code & 0x3FF); }
    // Subsystem and unique together (the low 16 bits), as the code prefix shows it.
    constexpr int GetUniqueCode() const { return int(code & 0xFFFF); }
    // True when subsystem and unique number are the same.
    constexpr bool SameMessage(const MessageId& o) const {
        return (code & 0xFFFF) == (o.code & 0xFFFF);
    }
};
