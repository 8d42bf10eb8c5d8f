// Messages of the merge objects and the resolve dialogues (client catalogue,
// subsystem 8, block 600-699).
#pragma once

#include "support/text/MessageId.h"

// Supplies the wording of an interactive resolve: chunk summaries, the prompts that offer choices,
// the confirmations that guard some of them, and the reports of a bad or abandoned answer. It
// holds constants only; the dialogue's control flow and the reading of answers belong to the code
// that uses them. The letters shown in a prompt are plain text, so a change to the accepted
// answers has to be made here as well.
struct MsgClientMerge {
    static constexpr MessageId DiffChunks = {
        MessageId::Code(E_INFO, 4, EV_NONE, ES_CLIENT, 600),
        "Diff chunks: %yours% yours + %theirs% theirs + %both% both + %conflicting% conflicting"};
    // Without a base no chunk can be credited to one side, so a single count replaces the four of
    // DiffChunks.
    static constexpr MessageId DiffChunksNoBase = {
        MessageId::Code(E_INFO, 1, EV_NONE, ES_CLIENT, 601),
        "Diff chunks: %chunks% between yours and theirs (no common base)"};
    // Uses the same four parameter names as DiffChunks, so one set of counts can fill either text.
    static constexpr MessageId NonTextDiff = {
        MessageId::Code(E_INFO, 4, EV_NONE, ES_CLIENT, 602),
        "Non-text diff: %yours% yours + %theirs% theirs + %both% both + %conflicting% "
        "conflicting"};
    static constexpr MessageId NonTextMerge = {MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 603),
                                               "Non-text file merge."};
    static constexpr MessageId MustResolveManually = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 604), "Must resolve manually."};
    // The brackets are literals: a bracket would begin an optional section.
    static constexpr MessageId PromptTwoWayText = {
        MessageId::Code(E_INFO, 1, EV_NONE, ES_CLIENT, 605),
        "Accept (at/ay) Edit (et/ey) Skip (s) Help (?) %'['%%mergeDefault%%']'%: "};
    // Differs from PromptTwoWayText in offering no Edit choice. The tail is three adjacent pieces,
    // a quoted bracket, the parameter and another quoted bracket: with mergeDefault=at it prints
    // "[at]: ".
    static constexpr MessageId PromptTwoWay = {
        MessageId::Code(E_INFO, 1, EV_NONE, ES_CLIENT, 606),
        "Accept (at/ay) Skip (s) Help (?) %'['%%mergeDefault%%']'%: "};
    static constexpr MessageId PromptThreeWay = {
        MessageId::Code(E_INFO, 1, EV_NONE, ES_CLIENT, 607),
        "Accept(a) Edit(e) Diff(d) Merge (m) Skip(s) Help(?) %'['%%mergeDefault%%']'%: "};
    static constexpr MessageId UnknownFlag = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_CLIENT, 608), "Unknown flag.  Try ? for help."};
    static constexpr MessageId ConfirmMarkers = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 609),
        "There are still change markers: confirm accept (y/n)? "};
    static constexpr MessageId ConfirmMerge = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 610),
        "Use 'ae' to indicate original edits: confirm accept merge (y/n)? "};
    static constexpr MessageId ConfirmTheirs = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_CLIENT, 611),
        "This overrides your changes: confirm accept (y/n)? "};
    // A resolution whose file could not be put in place, asked too often.
    static constexpr MessageId SelectGaveUp = {
        MessageId::Code(E_FAILED, 2, EV_NONE, ES_CLIENT, 612),
        "%file% not resolved: the chosen file could not be put in place after %count% attempts."};
};
