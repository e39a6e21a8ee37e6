// The password cipher over OpenSSL's EVP interface (AES-128-CBC without padding: the same bytes
// as the low-level AES key schedule and CBC routine, without the deprecated calls).
#include "cipher.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(ROADLENS_CIPHER_KEY_HEX) || !defined(ROADLENS_CIPHER_IV_HEX)
#error "the cipher key and vector must come from the build settings (target roadlens_secrets)"
#endif

namespace {

// Turns a plain password into 32 enciphered bytes and back, and converts between bytes and
// hexadecimal text. Each password call creates its own instance, runs two AES blocks through it
// and deletes it, so the chain starts again from the same vector instead of continuing an earlier
// call. The direction is fixed when the instance is created, and MorvenCryptEncrypt performs
// whichever one was chosen.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// sizeof counts the terminating zero byte, so 33 means the 32 digits that setting_bytes reads.
static_assert(sizeof(ROADLENS_CIPHER_KEY_HEX) == 33 && sizeof(ROADLENS_CIPHER_IV_HEX) == 33,
              "the cipher key and vector are 32 hexadecimal digits each");

// The 16 bytes of a 32-digit build setting.
void setting_bytes(const char *hex, unsigned char out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = hex2bin(hex + 2 * i);
}

}  // namespace

unsigned char hex2bin(const char *hstr) {
  const int hi = hex_digit(hstr[0]);
  // The second character is read only if the first is not the terminator, which keeps the read
  // inside the text. The text "A" gives 0xA0, as the missing low digit counts as 0.
  const int lo = hstr[0] ? hex_digit(hstr[1]) : -1;
  return static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
}

int MorvenCryptCreate(MORVENCRYPT_INST **instance, MCRYPT_MODE mode) {
  if (!instance) return 0;
  *instance = nullptr;
  MORVENCRYPT_INST *inst = static_cast<MORVENCRYPT_INST *>(calloc(1, sizeof *inst));
  if (!inst) return 0;
  unsigned char key[16];
  setting_bytes(ROADLENS_CIPHER_KEY_HEX, key);
  setting_bytes(ROADLENS_CIPHER_IV_HEX, inst->szIV);
  inst->mode = mode;
  inst->Key = EVP_CIPHER_CTX_new();
  const int enc = mode == MCRYPT_ENCRYPT ? 1 : 0;
  // Padding must be off: when deciphering with it on, OpenSSL holds back the last block, so an
  // update over 32 bytes would return 16 and fail the length check in MorvenCryptEncrypt.
  const bool ok = inst->Key && EVP_CipherInit_ex(inst->Key, EVP_aes_128_cbc(), nullptr, key, inst->szIV, enc) == 1 &&
                  EVP_CIPHER_CTX_set_padding(inst->Key, 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    // Also covers a failed context allocation, since EVP_CIPHER_CTX_free accepts null.
    MorvenCryptDelete(inst);
    return 0;
  }
  *instance = inst;
  return 1;
}

int MorvenCryptEncrypt(MORVENCRYPT_INST *nCryptInst, const char *pIn, char *pOut, int unLength) {
  if (!nCryptInst || !nCryptInst->Key || !pIn || !pOut) return 0;
  // A partial block would stay buffered in the context and run into the next call's data.
  if (unLength < 0 || unLength % 16 != 0) return 0;
  int outl = 0;
  if (EVP_CipherUpdate(nCryptInst->Key, reinterpret_cast<unsigned char *>(pOut), &outl,
                       reinterpret_cast<const unsigned char *>(pIn), unLength) != 1 ||
      outl != unLength)
    return 0;
  return 1;
}

void MorvenCryptDelete(MORVENCRYPT_INST *nCryptInst) {
  if (!nCryptInst) return;
  EVP_CIPHER_CTX_free(nCryptInst->Key);
  OPENSSL_cleanse(nCryptInst, sizeof *nCryptInst);
  free(nCryptInst);
}

int password_encipher(const char *pRawData, unsigned char pEncData[32]) {
  MORVENCRYPT_INST *inst = nullptr;
  if (!MorvenCryptCreate(&inst, MCRYPT_ENCRYPT)) return -1;
  char block[PASSWD_BLOCK + 1];
  memset(block, 0, sizeof block);
  // The zeroed block pads shorter passwords. One of 32 characters fills it completely, and the
  // cipher needs no terminator because it is given a fixed length.
  if (pRawData) strncpy(block, pRawData, PASSWD_MAX);
  const int ok = MorvenCryptEncrypt(inst, block, reinterpret_cast<char *>(pEncData), PASSWD_BLOCK);
  OPENSSL_cleanse(block, sizeof block);
  MorvenCryptDelete(inst);
  return ok ? 1 : -1;
}

int EncryptPasswd(const char *pRawData, unsigned char pEncData[32]) {
  const int rc = password_encipher(pRawData, pEncData);
  if (rc != 1) return rc;
  printf("Enc: ");
  for (int i = 0; i < PASSWD_BLOCK; ++i) printf("%02X ", pEncData[i]);
  printf("\n");
  return 1;
}

int DecryptPasswd(const char *pEncData, char pRawData[33]) {
  memset(pRawData, 0, PASSWD_BLOCK + 1);
  unsigned char enc[PASSWD_BLOCK];
  memset(enc, 0, sizeof enc);
  if (pEncData) {
    // Two digits a byte; stop at the end of the text, the missing digits count as 0.
    size_t len = strnlen(pEncData, PASSWD_HEX_LEN);
    // An odd last digit still counts: "4A7" gives 0x4A and 0x70, and the remaining bytes stay
    // zero.
    for (size_t i = 0; i < PASSWD_BLOCK && 2 * i < len; ++i) enc[i] = hex2bin(pEncData + 2 * i);
  }
  MORVENCRYPT_INST *inst = nullptr;
  if (!MorvenCryptCreate(&inst, MCRYPT_DECRYPT)) return -1;
  const int ok = MorvenCryptEncrypt(inst, reinterpret_cast<const char *>(enc), pRawData, PASSWD_BLOCK);
  MorvenCryptDelete(inst);
  pRawData[PASSWD_BLOCK] = '\0';
  return ok ? 0 : -1;
}

void password_hex(const unsigned char enc[32], char out[65]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < PASSWD_BLOCK; ++i) {
    out[2 * i] = kDigits[enc[i] >> 4];
    out[2 * i + 1] = kDigits[enc[i] & 15];
  }
  out[PASSWD_HEX_LEN] = '\0';
}
