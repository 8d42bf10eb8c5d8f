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

namespace {

// Reads the command line; false when the command ends (a bad line in e, or
// the help shown).
[[nodiscard]] bool ParseTrustOptions(Client* c, std::vector<StrPtr>& args, OptionParser& opts,
                                     Error* e) {
    int argc = static_cast<int>(args.size());
    StrPtr* argv = args.data();
    opts.Parse(argc, argv, "hyndflri:", trustLongCodes, OPT_NONE, MsgClientTrust::TrustUsage, e);
    if (e->Test())
        return false;
    auto has = [&](int letter) { return opts.GetValue(letter, 0, 0) != nullptr; };
    const int exclusive = has('h') + has('l') + has('d') + has('n') + has('y');
    if (exclusive > 1 || (exclusive && opts.GetValue('i', 0, 0))) {
        e->Set(MsgConfig::TooManyOptions);
        e->Set(MsgClientTrust::TrustUsage);
        return false;
    }
    if (has('h')) {
        Error help;
        help.Set(MsgClientTrust::TrustHelp);
        c->GetUi()->Message(&help);
        return false;
    }
    return true;
}

// One run of the command: the connection it is about, the entry kind it
// works on, the trust file, the server's key and how it stands.
class TrustRun {
public:
    TrustRun(Client* c, const OptionParser& opts) : c(c), opts(opts) {
        const StrPtr* peer = c->GetPeerAddress(NetAddrWithPort);
        address = peer ? *peer : StrPtr();
        connection.AppendCStr("'");
        connection.Append(c->GetPort());
        connection.AppendCStr("' (");
        connection.Append(address);
        connection.AppendCStr(")");
        marker = Has('r') ? TicketFile::Replacement : TicketFile::Trusted;
        trustPath = c->GetTrustFile();
        c->GetPeerFingerprint(fingerprint);
    }

    bool Has(int letter) const { return opts.GetValue(letter, 0, 0) != nullptr; }
    bool HasFingerprint() const { return !fingerprint.IsEmpty(); }

    void List() {
        StrBuf list;
        TicketFile file(&trustPath);
        file.ListForUser(marker, list);
        Output(c, list);
    }

    // "-i": the given key replaces the entry, a mismatched one only by force.
    void Install(const StrPtr& key) {
        Check();
        ReportCheck();
        // Replacing a key that no longer matches needs the same force as
        // accepting the changed key does.
        if (changed && !Has('f')) {
            RefuseMismatch();
            return;
        }
        Store(key);
    }

    // Without "-i": removes the entry, reports that trust stands, or asks
    // before the server's key is trusted.
    void Decide(Error* e) {
        Check();
        if (!check.Test()) {
            if (Has('d'))
                Remove(e);
            else
                Output(c, "Trust already established.\n");
            return;
        }
        ReportCheck();
        if (Has('d')) {
            Remove(e);
            return;
        }
        if (Has('n')) {
            c->CountError();
            return;
        }
        if (changed && !Has('f')) {
            RefuseMismatch();
            return;
        }
        if (!Has('y') && !UserSaysYes()) {
            c->CountError();
            return;
        }
        Store(fingerprint);
    }

private:
    void Check() {
        c->CheckPeerTrust(&check, trustPath);
        unknown = check.MatchesId(MsgNetSsl::HostUnknown);
        changed = check.MatchesId(MsgNetSsl::HostChanged);
    }

    void ReportCheck() {
        if (unknown)
            c->ReportUnknownFingerprint(connection, fingerprint);
        else if (check.Test())
            c->GetUi()->Message(&check);
        check.Clear();
    }

    void Store(const StrPtr& value) {
        Error u;
        TicketFile file(&trustPath);
        file.Update(address, marker, value, false, &u);
        if (u.Test())
            c->ReportError(&u);
        else
            OutputFor(c, "Added trust for VQPORT ", connection);
    }

    void Remove(Error* e) {
        TicketFile file(&trustPath);
        file.Update(address, marker, StrPtr(), true, e);
        if (!e->Test())
            OutputFor(c, "Removed trust for VQPORT ", connection);
    }

    void RefuseMismatch() {
        Output(c, "Can't trust mismatched VQPORT key without the '-f' force option.\n");
        c->CountError();
    }

    bool UserSaysYes() {
        const StrPtr question("Are you sure you want to establish trust (yes/no)? ");
        StrBuf answer;
        Error pe;
        c->GetUi()->Prompt(&question, &answer, 0, &pe);
        return !pe.Test() && (answer == StrPtr("y") || answer == StrPtr("yes"));
    }

    Client* c;
    const OptionParser& opts;
    StrBuf address;
    StrBuf connection;
    StrPtr marker;
    StrBuf trustPath;
    StrBuf fingerprint;
    Error check;
    bool unknown = false;
    bool changed = false;
};

} // namespace

void Client::TrustCommand(Error* e) {
    std::vector<StrPtr> args;
    for (int i = 0; const StrPtr* a = GetArgv(i); ++i)
        args.push_back(*a);
    OptionParser opts;
    if (!ParseTrustOptions(this, args, opts, e))
        return;
    TrustRun run(this, opts);
    if (!run.HasFingerprint()) {
        Error only;
        only.Set(MsgClientTrust::OnlySslTrust);
        GetUi()->Message(&only);
        return;
    }
    if (run.Has('l'))
        run.List();
    else if (const StrPtr* install = opts.GetValue('i', 0, 0))
        run.Install(*install);
    else
        run.Decide(e);
}
