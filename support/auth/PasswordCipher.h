// PasswordCipher: a 128-bit block cipher with a 128-bit key and 16 rounds in
// the manner of the published Lucifer cipher (a substitution-permutation
// network on two 64-bit halves that exchange roles every round). The login
// exchange sends a new password masked with it and unmasks passwords and
// tickets the depot server delivers. Results travel as upper-case hex.
//
// Decrypting patches substitution box 1 in the object, so every use makes a
// fresh object.
#pragma once

#include <cstdint>

class StrPtr;
class StrBuf;
class Error;

class PasswordCipher {
public:
    PasswordCipher();

    // One block. The key is the first 16 bytes of key, zero-padded. The data
    // is up to 16 raw bytes (zero-padded) when encrypting without hexInput,
    // else exactly 32 hexadecimal digits. out gets 32 upper-case hex digits,
    // except after decrypting without hexInput: the bytes up to the first
    // zero byte. Any other data: an error, and out is not touched.
    void ProcessBlock(const StrPtr& data, const StrPtr& key, StrBuf& out, bool decrypt,
                      bool hexInput, Error* e);
    // Encrypts data in pieces of 16 bytes and concatenates the hex results.
    void Mangle(const StrPtr& data, const StrPtr& key, StrBuf& out, Error* e);
    // a := a XOR b, both exactly 32 hexadecimal digits.
    static void XorHex(StrBuf& a, const StrPtr& b, Error* e);

private:
    // The 16 rounds over 128 data bits (two halves of 64) with 128 key bits,
    // each byte as 8 bits, least significant first.
    void Rounds(unsigned char data[128], const unsigned char key[128], bool decrypt);

    unsigned char diffusion[8];
    unsigned char permutation[8];
    unsigned char box0[16];
    unsigned char box1[16];
    unsigned char decryptPatch[8];
};
