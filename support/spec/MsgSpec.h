/*
 * Gives the form code its error texts as compile-time constants, each pairing a packed code with a
 * format string. A caller sets one on an Error and streams in the operands for the %name%
 * placeholders, as SpecData::SetText does with field.tag for WrongWordCount. The second argument
 * of Code equals the number of placeholders in the text, so the two have to change together.
 */
#pragma once
// Messages of the form definitions module (form subsystem). The numbers are
// the ones the server's form catalogue gives these texts; the internal
// failures of the word-level store take numbers of their own above that range.

#include "support/text/MessageId.h"

struct MsgSpec {
    static constexpr MessageId TooManyEntries = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 42),
        "Too many entries for field '%field%'."};
    // Two placeholders, %field% and %text%, hence the 2 in the code.
    static constexpr MessageId NotOneOf = {MessageId::Code(E_FAILED, 2, EV_USAGE, ES_SPEC, 43),
                                           "Value for field '%field%' must be one of %text%."};
    static constexpr MessageId WrongWordCount = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 44),
        "Wrong number of words for field '%field%'."};
    static constexpr MessageId MissingRequired = {
        MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 45), "Missing required field '%field%'."};
    static constexpr MessageId UnknownField = {MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 47),
                                               "Unknown field name '%field%'."};
    static constexpr MessageId UnknownType = {MessageId::Code(E_FAILED, 2, EV_USAGE, ES_SPEC, 48),
                                              "Unknown type '%type%' for field '%field%'."};
    static constexpr MessageId UnknownOption = {MessageId::Code(E_FAILED, 2, EV_USAGE, ES_SPEC, 49),
                                                "Unknown option '%option%' for field '%field%'."};
    static constexpr MessageId SyntaxError = {MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 50),
                                              "Syntax error in '%value%'."};
    static constexpr MessageId ErrorAtLine = {MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 51),
                                              "Error detected at line %line%."};
    static constexpr MessageId NoEndQuote = {MessageId::Code(E_FAILED, 1, EV_USAGE, ES_SPEC, 63),
                                             "No matching end quote in '%value%'."};

    static constexpr MessageId UnwritableWord = {
        MessageId::Code(E_FAILED, 0, EV_USAGE, ES_SPEC, 102),
        "A word holding a line break or a double quote cannot be written in a form."};

    // Fatal, unlike the E_FAILED messages above. The inherited GetText ends here when a store
    // overrides neither Get nor GetValue.
    static constexpr MessageId GetCalled = {MessageId::Code(E_FATAL, 0, EV_USAGE, ES_SPEC, 100),
                                            "SpecData::Get called!"};
    // Reaches the caller through the Error passed to Set, whereas GetCalled goes to the process
    // logger because Get has no Error parameter.
    static constexpr MessageId SetCalled = {MessageId::Code(E_FATAL, 0, EV_USAGE, ES_SPEC, 101),
                                            "SpecData::Set called!"};
};
