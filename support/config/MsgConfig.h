// Messages of support/config: the settings store and the option parser
// (support catalogue, numbers 100-199).
#pragma once

#include "support/text/MessageId.h"

// Pairs each message text with a code made of a severity, an argument count, an event class, the
// subsystem and a number. The count equals the named parameters in the text: one for "%option%",
// none for the help rows, whose option names stand in %'...'% quotes. OptionParser::Parse sets the
// usage errors and fills their parameter with AddArg, and the long-option table points at the help
// rows by address. Changing a parameter therefore means changing the code beside it and the caller
// that fills it.
struct MsgConfig {
    static constexpr MessageId EnvHidesRegistry = {
        MessageId::Code(E_WARN, 1, EV_NONE, ES_SUPPORT, 100),
        "Warning: environment variable hides registry definition of %name%."};
    static constexpr MessageId UnrecognizedName = {
        MessageId::Code(E_WARN, 1, EV_NONE, ES_SUPPORT, 101),
        "Unrecognized variable name %varName%. Comment lines should contain '#' in column 1."};

    // Set without the usage message after it, unlike the other option errors.
    static constexpr MessageId TooManyOptions = {
        MessageId::Code(E_FATAL, 0, EV_USAGE, ES_SUPPORT, 110), "Too many options on command!"};
    // The text supplies one dash, so the parser passes "x" for a letter and "-name" for a long
    // option, which prints as "--name".
    static constexpr MessageId InvalidOption = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SUPPORT, 111), "Invalid option: -%option%."};
    static constexpr MessageId NeedsArgument = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SUPPORT, 112),
        "Option: -%option% needs argument."};
    // Reported when nothing follows the option letter; a flag letter without its value gets
    // NeedsArgument instead.
    static constexpr MessageId NeedsFlagAndArgument = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SUPPORT, 113),
        "Option: -%option% needs a flag and an argument."};
    static constexpr MessageId NeedsNonNegative = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SUPPORT, 114),
        "Option: -%option% needs a non-negative integer argument."};
    static constexpr MessageId UnexpectedArguments = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_SUPPORT, 115), "Unexpected arguments."};
    static constexpr MessageId WrongArgCount = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_SUPPORT, 116),
        "Missing/wrong number of arguments."};

    // The letter in parentheses repeats the one in the row of OptionParser::longOptions, so the
    // two must change together.
    static constexpr MessageId HelpValue = {MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 120),
                                            "%'--value (-i)'%: specifies the value."};
    static constexpr MessageId HelpDelete = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 121),
        "%'--delete (-d)'%: specifies that the object should be deleted."};
    static constexpr MessageId HelpStatus = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 122),
        "%'--status (-l)'%: specifies that status information should be displayed"};
    static constexpr MessageId HelpYes = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 123),
        "%'--yes (-y)'%: causes prompts to be automatically accepted."};
    static constexpr MessageId HelpNo = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 124),
        "%'--no (-n)'%: causes prompts to be automatically refused."};
    static constexpr MessageId HelpForce = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 125),
        "%'--force (-f)'%: overrides the normal safety checks."};
    static constexpr MessageId HelpReplacement = {
        MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 126),
        "%'--replacement (-r)'%: specifies that a replacement is affected."};
};
