// The client's local "trust" command: lists, adds, replaces and removes the
// fingerprints of TLS server keys in the trust file, asking the user before
// an unknown key is trusted. It runs on the client alone over the arguments
// that StartCommand looped back; nothing is sent to the server.
//
// The log tag becomes "trust" for the calling thread only, so other sessions
// of the same process keep theirs.
#include "client/api/Client.h"

#include "client/api/ClientUser.h"
#include "client/api/MsgClientTrust.h"
#include "client/net/MsgNetSsl.h"
#include "client/net/NetEndPoint.h"
#include "support/auth/TicketFile.h"
#include "support/config/MsgConfig.h"
#include "support/config/OptionParser.h"
#include "support/service/Logger.h"

#include <vector>

namespace {

const int trustLongCodes[] = {LONG_VALUE, LONG_DELETE,      LONG_STATUS, LONG_YES,
                              LONG_NO,    LONG_REPLACEMENT, LONG_FORCE,  0};

void Output(Client* c, const StrPtr& text) {
    c->GetUi()->OutputText(text.Text(), static_cast<int>(text.Length()));
}

void Output(Client* c, const char* text) {
    Output(c, StrPtr(text));
}

void OutputFor(Client* c, const char* lead, const StrPtr& connection) {
    StrBuf line;
    line.AppendCStr(lead);
    line.Append(connection);
    line.AppendCStr("\n");
    Output(c, line);
}

} // namespace

void Client::ReportUnknownFingerprint(const StrPtr& connection, const StrPtr& fingerprint) {
    StrBuf text;
    text.AppendCStr("The fingerprint of the server of your VQPORT setting\n");
    text.Append(connection);
    text.AppendCStr(" is not known.\nThat fingerprint is ");
    text.Append(fingerprint);
    text.AppendCStr("\n");
    Output(this, text);
}

// Only the refusals count an error; a failure left in the Error (the command
// line, removing an entry) is the caller's to show.
void Client::RunTrustCommand(Error* e) {
    Logger::SetThreadTag("trust");
    TrustCommand(e);
}

void Client::TrustCommand(Error* e) {

    std::vector<StrPtr> args;
    for (int i = 0; const StrPtr* a = GetArgv(i); ++i)
        args.push_back(*a);
    int argc = static_cast<int>(args.size());
    StrPtr* argv = args.data();
    OptionParser opts;
    opts.Parse(argc, argv, "hyndflri:", trustLongCodes, OPT_NONE, MsgClientTrust::TrustUsage, e);
    if (e->Test())
        return;

    auto has = [&](int letter) { return opts.GetValue(letter, 0, 0) != nullptr; };
    const StrPtr* install = opts.GetValue('i', 0, 0);
    const int exclusive = has('h') + has('l') + has('d') + has('n') + has('y');
    if (exclusive > 1 || (exclusive && install)) {
        e->Set(MsgConfig::TooManyOptions);
        e->Set(MsgClientTrust::TrustUsage);
        return;
    }
    if (has('h')) {
        Error help;
        help.Set(MsgClientTrust::TrustHelp);
        GetUi()->Message(&help);
        return;
    }

    const StrPtr* peer = GetPeerAddress(NetAddrWithPort);
    const StrBuf address(peer ? *peer : StrPtr());
    StrBuf connection;
    connection.AppendCStr("'");
    connection.Append(GetPort());
    connection.AppendCStr("' (");
    connection.Append(address);
    connection.AppendCStr(")");
    const StrPtr marker(has('r') ? TicketFile::Replacement : TicketFile::Trusted);
    const StrBuf trustPath(GetTrustFile());

    StrBuf fingerprint;
    GetPeerFingerprint(fingerprint);
    if (fingerprint.IsEmpty()) {
        Error only;
        only.Set(MsgClientTrust::OnlySslTrust);
        GetUi()->Message(&only);
        return;
    }

    if (has('l')) {
        StrBuf list;
        TicketFile file(&trustPath);
        file.ListForUser(marker, list);
        Output(this, list);
        return;
    }

    Error check;
    CheckPeerTrust(&check, trustPath);
    const bool unknown = check.MatchesId(MsgNetSsl::HostUnknown);
    const bool changed = check.MatchesId(MsgNetSsl::HostChanged);
    auto reportCheck = [&]() {
        if (unknown)
            ReportUnknownFingerprint(connection, fingerprint);
        else if (check.Test())
            GetUi()->Message(&check);
        check.Clear();
    };
    auto store = [&](const StrPtr& value) {
        Error u;
        TicketFile file(&trustPath);
        file.Update(address, marker, value, false, &u);
        if (u.Test())
            ReportError(&u);
        else
            OutputFor(this, "Added trust for VQPORT ", connection);
    };
    auto remove = [&]() {
        TicketFile file(&trustPath);
        file.Update(address, marker, StrPtr(), true, e);
        if (!e->Test())
            OutputFor(this, "Removed trust for VQPORT ", connection);
    };
    auto refuseMismatch = [&]() {
        Output(this, "Can't trust mismatched VQPORT key without the '-f' force option.\n");
        CountError();
    };

    if (install) {
        reportCheck();
        // Replacing a key that no longer matches needs the same force as
        // accepting the changed key does.
        if (changed && !has('f')) {
            refuseMismatch();
            return;
        }
        store(*install);
        return;
    }

    if (!check.Test()) {
        if (has('d'))
            remove();
        else
            Output(this, "Trust already established.\n");
        return;
    }

    reportCheck();
    if (has('d')) {
        remove();
        return;
    }
    if (has('n')) {
        CountError();
        return;
    }
    if (changed && !has('f')) {
        refuseMismatch();
        return;
    }
    if (!has('y')) {
        const StrPtr question("Are you sure you want to establish trust (yes/no)? ");
        StrBuf answer;
        Error pe;
        GetUi()->Prompt(&question, &answer, 0, &pe);
        if (pe.Test() || !(answer == StrPtr("y") || answer == StrPtr("yes"))) {
            CountError();
            return;
        }
    }
    store(fingerprint);
}
