// PasswordCipher: the tables and the rounds. The tables are the cipher's own
// constants, the same wherever it is used (the depot server holds them too).
#include "support/auth/PasswordCipher.h"

#include <cstring>

#include "support/auth/MsgAuth.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "support/text/StrUtil.h"

namespace {

// Encrypts and decrypts 16-byte blocks. ProcessBlock turns its input and key into one byte per
// bit, lets Rounds change the data bits in place, and packs them back into bytes for output.
// Mangle feeds longer text through ProcessBlock piece by piece, while XorHex works without the
// cipher state. The constructor copies the tables into the object because Rounds and ProcessBlock
// write to its copy of box 1 when decrypting.
const unsigned char diffusionTable[8] = {7, 6, 2, 1, 5, 0, 3, 4};
const unsigned char permutationTable[8] = {2, 5, 4, 0, 3, 1, 7, 6};
const unsigned char box0Table[16] = {12, 15, 7, 10, 14, 13, 11, 0, 2, 6, 3, 1, 9, 4, 5, 8};
const unsigned char box1Table[16] = {7, 2, 14, 9, 3, 11, 0, 4, 12, 13, 1, 10, 6, 15, 8, 5};
// Box 1's own entries 4-11: decryption is the exact inverse of encryption.
const unsigned char patchTable[8] = {3, 11, 0, 4, 12, 13, 1, 10};

// Bit b of byte i lands in slot 8 * i + b, so 0x05 in byte 1 sets slots 8 and 10. Rounds and
// FromBits count on this layout.
void ToBits(const unsigned char bytes[16], unsigned char bits[128]) {
    for (int i = 0; i < 16; i++)
        for (int b = 0; b < 8; b++)
            bits[8 * i + b] = (bytes[i] >> b) & 1;
}

void FromBits(const unsigned char bits[128], unsigned char bytes[16]) {
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        for (int b = 0; b < 8; b++)
            v |= unsigned(bits[8 * i + b]) << b;
        bytes[i] = (unsigned char)v;
    }
}

bool IsHex32(const StrPtr& s) {
    return s.IsHexDigest();
}

} // namespace

PasswordCipher::PasswordCipher() {
    memcpy(diffusion, diffusionTable, 8);
    memcpy(permutation, permutationTable, 8);
    memcpy(box0, box0Table, 16);
    memcpy(box1, box1Table, 16);
    memcpy(decryptPatch, patchTable, 8);
}

// Each round reads one half and XORs a mix of it with the key into the other. The half it reads
// stays unchanged, so decryption can compute the same mix again and cancel it by running the key
// schedule backwards.
void PasswordCipher::Rounds(unsigned char data[128], const unsigned char key[128], bool decrypt) {
    if (decrypt)
        memcpy(box1 + 8, decryptPatch + 4, 4);
    unsigned char* halves[2] = {data, data + 64};
    int read = 1; // the first round reads bytes 8-15 and writes bytes 0-7
    for (int r = 0; r < 16; r++) {
        // The key position moves by 7 bytes a round: 0, 7, 14, 5 and so on. Encryption ends at 7 *
        // 15 % 16 = 9, which is where decryption starts.
        int s = decrypt ? (7 * (15 - r)) % 16 : (7 * r) % 16;
        const unsigned char* in = halves[read];
        unsigned char* out = halves[1 - read];
        for (int i = 0; i < 8; i++) {
            const unsigned char* byte = in + 8 * i;
            unsigned lo = byte[0] | byte[1] << 1 | byte[2] << 2 | byte[3] << 3;
            unsigned hi = byte[4] | byte[5] << 1 | byte[6] << 2 | byte[7] << 3;
            // Bit i of key byte s decides which nibble goes through which box. Set, the high
            // nibble takes box 1; clear, the nibbles change places first.
            unsigned result =
                key[8 * s + i] ? (box1[hi] << 4 | box0[lo]) : (box1[lo] << 4 | box0[hi]);
            const unsigned char* keyByte = key + 8 * ((s + i) % 16);
            for (int j = 0; j < 8; j++) {
                // Bit j keeps its position but moves to another byte: for i = 0 and j = 0, bit 2
                // of the result goes into bit 0 of byte 7.
                unsigned char* target = out + 8 * ((i + diffusion[j]) % 8) + j;
                *target ^= ((result >> permutation[j]) & 1) ^ keyByte[permutation[j]];
            }
        }
        read = 1 - read;
    }
    // Without this exchange a decryption would begin by reading the wrong half, since its first
    // round must read what the last encryption round read.
    unsigned char swap[64];
    memcpy(swap, data, 64);
    memcpy(data, data + 64, 64);
    memcpy(data + 64, swap, 64);
}

void PasswordCipher::ProcessBlock(const StrPtr& data, const StrPtr& key, StrBuf& out, bool decrypt,
                                  bool hexInput, Error* e) {
    unsigned char block[16] = {};
    if (!decrypt && !hexInput) {
        if (data.Length() > 16) {
            e->Set(MsgAuth::BadMangleParams);
            return;
        }
        memcpy(block, data.Text(), data.Length());
    } else {
        if (!IsHex32(data)) {
            e->Set(MsgAuth::BadMangleParams);
            return;
        }
        StrUtil::HexToBytes(data, block, 16);
    }
    unsigned char keyBytes[16] = {};
    memcpy(keyBytes, key.Text(), key.Length() < 16 ? key.Length() : 16);

    if (decrypt)
        memcpy(box1 + 4, decryptPatch, 4);
    unsigned char dataBits[128], keyBits[128];
    ToBits(block, dataBits);
    ToBits(keyBytes, keyBits);
    Rounds(dataBits, keyBits, decrypt);
    FromBits(dataBits, block);

    out.Clear();
    if (decrypt && !hexInput) {
        // Zero padding can't be told from data, so the text ends at the first zero byte: "abc" was
        // padded with 13 zeros and comes back as 3 bytes.
        uint32_t n = 0;
        while (n < 16 && block[n])
            n++;
        out.Append(StrPtr(reinterpret_cast<const char*>(block), n));
    } else {
        StrUtil::BytesToHex(block, 16, out);
    }
}

// Text of 20 bytes gives pieces of 16 and 4, hence 64 digits; empty text gives empty output. The
// result is gathered apart, so out keeps its old value after an error.
void PasswordCipher::Mangle(const StrPtr& data, const StrPtr& key, StrBuf& out, Error* e) {
    StrBuf result, piece;
    for (uint32_t at = 0; at < data.Length(); at += 16) {
        uint32_t n = data.Length() - at < 16 ? data.Length() - at : 16;
        ProcessBlock(StrPtr(data.Text() + at, n), key, piece, false, false, e);
        if (e->Test())
            return;
        result.Append(piece);
    }
    out.Assign(result);
}

// Both values are checked before a changes. Applying the same b twice brings back the first value,
// in upper case.
void PasswordCipher::XorHex(StrBuf& a, const StrPtr& b, Error* e) {
    if (!IsHex32(a) || !IsHex32(b)) {
        e->Set(MsgAuth::BadMangleParams);
        return;
    }
    unsigned char x[16], y[16];
    StrUtil::HexToBytes(a, x, 16);
    StrUtil::HexToBytes(b, y, 16);
    for (int i = 0; i < 16; i++)
        x[i] ^= y[i];
    a.Clear();
    StrUtil::BytesToHex(x, 16, a);
}
