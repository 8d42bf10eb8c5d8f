// Messages of the client's login and file-transfer handlers (client
// catalogue, subsystem 8, block 400-599), and the one support-catalogue
// warning of the character-set conversion of a workspace file.
#pragma once

#include "support/text/MessageId.h"

// Binds the texts reported for workspace-file operations to codes fixed at compile time; each code
// packs a severity, a parameter count, a category, a subsystem and a number. There is no state and
// no call order: code that reports a problem picks a constant and supplies the values named
// between percent signs. The second argument of Code equals the number of distinct names in the
// text, so adding or removing a name means changing that count too.
struct MsgClientFiles {
    static constexpr MessageId NotInPermittedPath = {
        MessageId::Code(E_FAILED, 2, EV_PROTECT, ES_CLIENT, 400),
        "File %clientFile% is not inside permitted filesystem path %clientPath%"};
    static constexpr MessageId CantClobber = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 401),
                                              "Can't clobber writable file %file%"};
    static constexpr MessageId CantCreateDir = {
        MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 402), "can't create directory for %file%"};
    // Adjacent literals are joined with nothing between them, so the space after "vs" must stay or
    // the word would run into the server's digest. Three names, hence the count of 3.
    static constexpr MessageId Corrupted = {
        MessageId::Code(E_FAILED, 3, EV_NONE, ES_CLIENT, 403),
        "%clientFile% corrupted during transfer (or bad on the server) %clientDigest% vs "
        "%serverDigest%"};
    static constexpr MessageId NoSuchFile = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 404),
                                             "%file% - file does not exist."};
    static constexpr MessageId CantOverwrite = {
        MessageId::Code(E_FAILED, 1, EV_NONE, ES_CLIENT, 405),
        "%file% - can't overwrite existing file."};
    static constexpr MessageId ErrorOpening = {
        MessageId::Code(E_FAILED, 0, EV_NONE, ES_CLIENT, 406), "Error opening file."};
    static constexpr MessageId AssumingType = {MessageId::Code(E_INFO, 3, EV_NONE, ES_CLIENT, 407),
                                               "%file% - %type%, assuming %type2%."};
    static constexpr MessageId AssumingTypeModified = {
        MessageId::Code(E_INFO, 4, EV_NONE, ES_CLIENT, 408),
        "%file% - %type%, assuming %type2% (%modified%)."};
    // The roles of the two types are swapped compared with AssumingType: here %type% is the one
    // used and %type2% the one set aside, while there %type2% is the one used. With type=text and
    // type2=binary this reads "using text instead of binary".
    static constexpr MessageId UsingTypeInstead = {
        MessageId::Code(E_INFO, 3, EV_NONE, ES_CLIENT, 409),
        "%file% - using %type% instead of %type2%"};
    // Severity is E_INFO although the file is refused, so a severity test alone does not reveal
    // the refusal. SymlinkInPath is coded the same way.
    static constexpr MessageId CantAddType = {MessageId::Code(E_INFO, 2, EV_NONE, ES_CLIENT, 410),
                                              "%file% - %type% file can't be added."};
    static constexpr MessageId SymlinkInPath = {
        MessageId::Code(E_INFO, 2, EV_NONE, ES_CLIENT, 411),
        "%file% - symlink at '%dir%', file can't be added."};
    // A workspace file that is a FIFO, device or directory is never written.
    static constexpr MessageId NotRegularTarget = {
        MessageId::Code(E_FAILED, 1, EV_PROTECT, ES_CLIENT, 412),
        "%file% - not a regular file; it is not replaced."};
    static constexpr MessageId NoParallelHere = {
        MessageId::Code(E_FAILED, 0, EV_PROTECT, ES_CLIENT, 413),
        "Parallel file transfer is not available through this client."};
    static constexpr MessageId NoParallelProgram = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_CLIENT, 414),
        "Parallel file transfer needs the program %program%, which was not found."};

    // Support catalogue (character-set block).
    static constexpr MessageId TranslationFailed = {
        MessageId::Code(E_WARN, 3, EV_NONE, ES_SUPPORT, 498),
        "Translation of %path% from %charset1% to %charset2% failed -- correct before "
        "proceeding."};
};
