// Messages of the client's local "trust" command and of the reconcile and
// match handlers (client catalogue, subsystem 8, block 700-799).
#pragma once

#include "support/text/MessageId.h"

// Provides the fixed texts for the trust command's usage, help and non-SSL reply, and for a
// directory that lies outside the permitted path. The numbers have gaps, so a message's number
// must be read from its Code call and not from its position. The long help is one string joined
// from many literals: a space at a break has to sit inside one of the two pieces, and the embedded
// newlines and tabs alone set the layout. DirNotPermitted takes the same two parameter names as
// MsgClientFiles::NotInPermittedPath but has its own number, 710 against 400, so code matching on
// one does not catch the other.
struct MsgClientTrust {
    // Coded as a failure with a parameter count of 0: <fingerprint> is literal text for the user,
    // since only names between percent signs are filled in. The flag list is repeated in
    // TrustHelp, so a change to the options has to be made in both.
    static constexpr MessageId TrustUsage = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_CLIENT, 700),
        "vq [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]\n"
        "\tOnly one of -y -n -d -l -i is allowed.\n"
        "\tUse vq trust -h for detailed help.\n"};
    // An information of no catalogue: no subsystem, no number.
    static constexpr MessageId TrustHelp = {
        MessageId::Code(E_INFO, 0, EV_NONE, 0, 0),
        "\n\ttrust -- Establish trust of an SSL connection\n\n\tvq trust [ -l -y -n -d -f -r -i "
        "<fingerprint> ]\n\n\tEstablish trust of an SSL connection.  This client command "
        "manages\n\tthe vq trust file.  This file contains fingerprints of the keys\n\treceived "
        "on ssl connections.  When an SSL connection is made, this\n\tfile is examined to "
        "determine if the SSL connection has been used\n\tbefore and if the key is the same as "
        "a previously seen key for that\n\tconnection.  Establishing trust with a connection "
        "prevents undetected\n\tcommunication interception (man-in-the-middle) "
        "attacks.\n\n\tMost options are mutually exclusive.  Only the -r and -f "
        "options\n\tcan be combined with the others.\n\n\tThe -l flag lists existing known "
        "fingerprints.\n\n\tWithout options, this command will make a connection to a "
        "server\n\tand examine the key if present, if one cannot be found this command\n\twill "
        "show a fingerprint and ask if this connection should be trusted.\n\tIf a fingerprint "
        "exists and does not match, an error that a possible\n\tsecurity problems exists will "
        "be displayed.\n\n\tThe -y flag will cause prompts to be automatically "
        "accepted.\n\n\tThe -n flag will cause prompts to be automatically refused.\n\n\tThe -d "
        "flag will remove an existing trusted fingerprint of a connection.\n\n\tThe -f flag "
        "will force the replacement of a mismatched fingerprint.\n\n\tThe -i flag will allow a "
        "specific fingerprint to be installed.\n\n\tThe -r flag specifies that a replacement "
        "fingerprint is to be\n\taffected.  Replacement fingerprints can be used in "
        "anticipation\n\tof a server replacing its key.  If a replacement fingerprint\n\texists "
        "for a connection and the primary fingerprint does not match\n\twhile the replacement "
        "fingerprint does, the replacement fingerprint\n\twill replace the primary.  This flag "
        "can be combined with -l, -i,\n\tor -d.\n"};
    // Severity E_INFO makes this a notice, not a failure, unlike TrustUsage.
    static constexpr MessageId OnlySslTrust = {MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 702),
                                               "Only SSL connections require trust"};
    // A reconcile directory outside the permitted area.
    static constexpr MessageId DirNotPermitted = {
        MessageId::Code(E_FAILED, 2, EV_PROTECT, ES_CLIENT, 710),
        "Directory %clientFile% is not inside permitted filesystem path %clientPath%"};
};
