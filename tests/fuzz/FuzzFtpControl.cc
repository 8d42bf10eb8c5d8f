// FTP control lines: a client's bytes in any chunking become lines without
// their CR LF, bounded in length, and every byte sent up to the last CR LF
// reaches a line (a zero byte too: the session refuses such a line whole),
// less its Telnet commands;
// a reply that quotes such a line keeps the client's CR, LF and NUL out of
// its own line structure.
#include "ftpd/wire/FtpControlConn.h"
#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "tests/common/FakeNet.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the chunk size the client's bytes arrive in.
    const size_t chunk = 1 + data[0] % 64;
    auto* fake = new FakeTransport;
    for (size_t at = 1; at < size; at += chunk)
        fake->chunks.emplace_back(reinterpret_cast<const char*>(data) + at,
                                  std::min(chunk, size - at));
    std::string sent;
    fake->sentTo = &sent;
    FtpControlConn conn{std::unique_ptr<NetTransport>(fake)};
    // What the lines are cut from: the bytes less their Telnet commands.
    StrBuf stripped;
    stripped.AppendBytes(reinterpret_cast<const char*>(data) + 1, static_cast<uint32_t>(size - 1));
    FtpUtil::StripTelnet(&stripped);
    const std::string input(stripped.Text(), stripped.Length());
    std::string read; // the lines so far, each with its CR LF
    for (int lines = 0; lines < 1000; ++lines) {
        StrBuf line;
        Error e;
        conn.ReadLine(&line, &e);
        if (e.Test())
            break;
        const std::string text(line.Text(), line.Length());
        if (input.compare(0, read.size() + text.size() + 2, read + text + "\r\n") == 0) {
            read += text + "\r\n";
        } else {
            // Only the close reads as a QUIT that was not sent, and only once
            // every whole line has been read.
            if (text != "QUIT" || !fake->chunks.empty())
                std::abort();
            const size_t lastEnd = input.rfind("\r\n");
            if (read.size() != (lastEnd == std::string::npos ? 0 : lastEnd + 2))
                std::abort();
        }
        if (line.Length() > FtpControlConn::MaxBuffered + FtpControlConn::ReadSize)
            std::abort();
        for (uint32_t i = 0; i + 1 < line.Length(); ++i)
            if (line.Text()[i] == '\r' && line.Text()[i + 1] == '\n')
                std::abort();
        sent.clear();
        FtpReply reply;
        reply.SetParam(MsgFtpReply::Successful250, line);
        Error se;
        conn.SendReply(reply, &se);
        // One line: every CR and LF of the wire form belongs to its end.
        if (std::count(sent.begin(), sent.end(), '\n') != 1)
            std::abort();
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n'))
                std::abort();
            if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r'))
                std::abort();
            if (sent[i] == '\0')
                std::abort();
        }
        if (line == StrPtr("QUIT") && fake->chunks.empty())
            break;
    }
    return 0;
}
