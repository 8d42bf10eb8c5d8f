// MsgFiles: the messages of the files module.
//
// Compressed-file messages belong to subsystem 0 (block 650-699); the other
// file messages to subsystem 1 (block 300-449), except the Apple-file ones,
// which carry only their severity.
#pragma once

#include "support/text/MessageId.h"

// Holds constants alone: each one pairs a code packed by MessageId::Code with its English text, so
// a caller hands over one object. Parameters stand between percent signs in the text; PathTooLong
// passes Code a count of 3 for its filename, actual and maxlen.
struct MsgFiles {
    // Compressed files and the gzip stream.
    static constexpr MessageId DeflateInit = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 650),
                                              "DeflateInit failed!"};
    // Together with DeflateInit and DeflateEnd this separates setup, compression and teardown of a
    // stream, so the number tells which stage failed. The texts take no parameters and so name no
    // file.
    static constexpr MessageId Deflate = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 651),
                                          "Deflate failed!"};
    static constexpr MessageId DeflateEnd = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 652),
                                             "DeflateEnd failed!"};
    static constexpr MessageId InflateInit = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 653),
                                              "InflateInit failed!"};
    static constexpr MessageId GzipMagic = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 654),
                                            "Gzip magic header wrong!"};
    static constexpr MessageId Inflate = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 655),
                                          "Inflate failed!"};
    // The one message of the gzip group that is E_FAILED rather than E_FATAL.
    static constexpr MessageId UnexpectedEof = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 656),
                                                "Unexpected end of file"};
    // One text covers both checks, the CRC and the length, so the message alone does not tell
    // which of them disagreed.
    static constexpr MessageId GzipTrailer = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 657),
                                              "Gzip trailer CRC or length wrong!"};

    // Local files.
    static constexpr MessageId PathTooLong = {
        MessageId::Code(E_FAILED, 3, EV_NONE, ES_SUPPORT, 300),
        "Filename '%filename%' is length %actual% which exceeds the internal length limit of "
        "%maxlen%."};
    // The one warning in this struct. Both the line and the file name are parameters, hence the
    // count of 2.
    static constexpr MessageId TranslationFailed = {
        MessageId::Code(E_WARN, 2, EV_NONE, ES_SUPPORT, 301),
        "Translation of file content failed near line %arg%[ file %name%]"};
    static constexpr MessageId PartialChar = {MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 302),
                                              "Partial character in translation"};
    // Fatal, unlike the other numbered local-file messages, none of which goes beyond E_FAILED.
    static constexpr MessageId LockTries = {MessageId::Code(E_FATAL, 1, EV_NONE, ES_SUPPORT, 303),
                                            "Too many trys to get lock %file%."};
    static constexpr MessageId NotRegular = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_SUPPORT, 304),
                                             "Can't open '%file%': not a regular file."};
    static constexpr MessageId NoUnnamedWrite = {
        MessageId::Code(E_FAILED, 1, EV_NONE, ES_SUPPORT, 305),
        "Can't write '%file%' unnamed: not a plain file kind."};
    // Names both the file asked for and the root it would leave, since a path that looks right as
    // text can still lead elsewhere through a link.
    static constexpr MessageId LeavesWriteRoot = {
        MessageId::Code(E_FAILED, 2, EV_NONE, ES_SUPPORT, 306),
        "Can't write '%file%': its path leads out of '%root%' (through a symbolic link or "
        "'..')."};

    // Differs from LeavesWriteRoot in what is refused: there the path leaves the root, here it
    // ends in a directory closed to writes, which the second parameter names.
    static constexpr MessageId ReservedDir = {
        MessageId::Code(E_FAILED, 2, EV_NONE, ES_SUPPORT, 307),
        "Can't write '%file%': it would land in '%place%', a directory that no write here may "
        "reach."};
    static constexpr MessageId MovedWhilePlaced = {
        MessageId::Code(E_FAILED, 2, EV_NONE, ES_SUPPORT, 308),
        "Can't place '%file%': its directory was moved while it was placed, and again when it "
        "was placed once more."};

    // Apple files. They carry no catalogue number beyond their severity.
    static constexpr MessageId AppleBadHeader = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                 "Bad AppleSingle/Double header."};
    // Number 0 is shared by the Apple messages, so those that are also E_FAILED have the same code
    // and differ in their text alone; a comparison of codes cannot tell them apart.
    static constexpr MessageId AppleCorrupted = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                 "AppleSingle/Double corrupted."};
    // The one Apple message that is E_FATAL, which gives it a code of its own among them.
    static constexpr MessageId AppleNoHandler = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_OS, 0),
                                                 "Missing AppleSingle/Double handler."};
    static constexpr MessageId ApplePremature = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                 "Premature end of AppleSingle/Double data."};
    static constexpr MessageId AppleReadHeader = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                  "Unable to read AppleDouble Header."};
    static constexpr MessageId AppleReadData = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                "Unable to read AppleDouble Data."};
    static constexpr MessageId AppleWriteHeader = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_OS, 0),
                                                   "Unable to write AppleDouble Header."};
};
