// The stored form of the configuration's passwords (web_pw, ap_pw, sta_pw).
//
// A password of at most 32 bytes is zero-filled to a 32-byte block, enciphered with AES-128 in
// CBC mode under the product's fixed key and initialisation vector (build settings), and written
// as 64 hexadecimal digits (upper case; either case is read). Equal passwords give equal texts.
#pragma once

#include <stddef.h>

struct evp_cipher_ctx_st;

enum MCRYPT_MODE { MCRYPT_DECRYPT = 0, MCRYPT_ENCRYPT = 1 };

constexpr int PASSWD_MAX = 32;        // bytes of a plain password
constexpr int PASSWD_BLOCK = 32;      // bytes of the enciphered block
constexpr int PASSWD_HEX_LEN = 64;    // digits of the stored text

// One cipher instance, allocated per use.
struct MORVENCRYPT_INST {
  evp_cipher_ctx_st *Key;     // OpenSSL cipher state: key schedule and the running CBC chain
  unsigned char szIV[16];     // the initialisation vector the instance started from
  MCRYPT_MODE mode;
};

// 1 on success; 0 when `instance` is null or no memory is left (then *instance is null).
int MorvenCryptCreate(MORVENCRYPT_INST **instance, MCRYPT_MODE mode);
// Runs AES-CBC over unLength bytes (a multiple of 16) from pIn to pOut, continuing the chain of
// earlier calls on the same instance. 1, or 0 when a pointer is null or the length is not a
// whole number of blocks.
int MorvenCryptEncrypt(MORVENCRYPT_INST *nCryptInst, const char *pIn, char *pOut, int unLength);
// Frees the instance; null is ignored.
void MorvenCryptDelete(MORVENCRYPT_INST *nCryptInst);

// Enciphers at most 32 bytes of pRawData into pEncData and prints "Enc: " and the 32 bytes on
// the console. 1, or -1 when no instance can be made.
int EncryptPasswd(const char *pRawData, unsigned char pEncData[32]);
// As EncryptPasswd, without the console line.
int password_encipher(const char *pRawData, unsigned char pEncData[32]);
// Deciphers the first 64 digits of pEncData (missing digits count as 0) into pRawData: the
// 32-byte block and a terminating zero byte. 0, or -1 when no instance can be made.
int DecryptPasswd(const char *pEncData, char pRawData[33]);

// The byte of the two hexadecimal digits at hstr; a character that is not a digit counts as 0.
// Reads nothing past a terminating zero byte.
unsigned char hex2bin(const char *hstr);

// Writes the 32 bytes as 64 upper-case digits and a zero byte (out: 65 bytes).
void password_hex(const unsigned char enc[32], char out[65]);
