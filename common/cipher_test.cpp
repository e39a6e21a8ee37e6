// The stored password form: vectors from an independent AES implementation, round trips, the
// hexadecimal reading and the cipher instance.
#include "cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Checks the password cipher from several sides: fixed vectors, the OpenSSL command run live,
// round trips through the hexadecimal text, and the cipher instance itself. This helper turns a
// password into 64 hexadecimal digits and its partner below turns them back, so that the tests
// compare plain strings. Both use EXPECT, because a gtest ASSERT returns without a value and does
// not compile in a function that returns a string. Key and vector come from the build, so the
// fixed vectors apply to one key only.
std::string encipher(const char *pw) {
  unsigned char enc[32];
  EXPECT_EQ(password_encipher(pw, enc), 1);
  char hex[65];
  password_hex(enc, hex);
  return hex;
}

std::string decipher(const char *hex) {
  char raw[33];
  // The 0x5a fill gives the check of raw[32] its meaning: a zero there can only have been written
  // by DecryptPasswd.
  memset(raw, 0x5a, sizeof raw);
  EXPECT_EQ(DecryptPasswd(hex, raw), 0);
  EXPECT_EQ(raw[32], '\0');
  return raw;
}

std::string sha256_hex(const char *text) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(text, strlen(text), md, &len, EVP_sha256(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

// Vectors computed with `openssl enc -aes-128-cbc -nopad` under the factory key and vector of
// the product, over the zero-filled 32-byte block. They hold when the build keeps the factory
// key, recognised by its SHA-256 fingerprint (the key itself stays in the build settings).
constexpr char kFactoryKeySha256[] = "e2b65a176efb8c6d53e613f9fc2637b18ebe1913a46b0a36cbd5a194df48997d";
// The plain texts cover the lengths that matter for a 32-byte block: empty, 8, exactly one AES
// block of 16, and 32, which leaves no zero byte in the block to end the text.
const struct {
  const char *plain;
  const char *hex;
} kVectors[] = {
    {"", "3BBB7A88DBDCA8F644FB35A660F54BD09ACB9E41ECA7437BC4759C7576ABB9B7"},
    {"password", "56E2E0F732BB931151C25644D16743AA51B44A87A46E7CEF074735135E11268C"},
    {"Roadlens-Camera!", "FDF1A483E5B9BC26C13F2DB6122B0C34AA1A0669DB728AD8C46D1EBF145FE4A3"},
    {"0123456789abcdefghijklmnopqrstuv", "E36AE58AD04118B0D8F5963242ADFBC4CC0BDC11F7709267AB914F8E0D2A144D"},
};

TEST(Cipher, FactoryVectors) {
  // The hash is taken over the key's hexadecimal text, not its bytes, so the same key written in
  // other letter case also skips.
  if (sha256_hex(ROADLENS_CIPHER_KEY_HEX) != kFactoryKeySha256) GTEST_SKIP() << "the build uses its own cipher key";
  for (const auto &v : kVectors) {
    EXPECT_EQ(encipher(v.plain), v.hex) << v.plain;
    EXPECT_EQ(decipher(v.hex), v.plain) << v.plain;
  }
}

// The command-line tool of OpenSSL, run now with the build's own key and vector, must agree.
TEST(Cipher, AgreesWithOpensslCommand) {
  if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  char path[] = "/tmp/roadlens-cipher.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char pw[] = "s3cret pass";
  unsigned char block[32] = {0};
  // The 11 characters are followed by 21 zero bytes, the block that password_encipher is expected
  // to build; with -nopad the command gives back 32 bytes for 32.
  memcpy(block, pw, strlen(pw));
  ASSERT_EQ(write(fd, block, sizeof block), 32);
  close(fd);
  const std::string cmd = std::string("openssl enc -aes-128-cbc -nopad -K ") + ROADLENS_CIPHER_KEY_HEX + " -iv " +
                          ROADLENS_CIPHER_IV_HEX + " -in " + path;
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // One byte more than expected, so that a longer output shows as n = 33 instead of being cut to
  // 32.
  unsigned char want[33];
  const size_t n = fread(want, 1, sizeof want, p);
  pclose(p);
  unlink(path);
  ASSERT_EQ(n, 32u);
  unsigned char got[32];
  ASSERT_EQ(password_encipher(pw, got), 1);
  EXPECT_EQ(memcmp(got, want, 32), 0);
}

TEST(Cipher, RoundTrips) {
  for (const char *pw : {"", "a", "password", "with blank", "0123456789abcdef0123456789ABCDEF"}) {
    const std::string hex = encipher(pw);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ(encipher(pw), hex) << "equal passwords give equal texts";
    EXPECT_EQ(decipher(hex.c_str()), pw);
    std::string lower = hex;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(decipher(lower.c_str()), pw) << "lower-case digits";
  }
  // A 33rd character is cut off.
  EXPECT_EQ(decipher(encipher("0123456789abcdef0123456789ABCDEFX").c_str()), "0123456789abcdef0123456789ABCDEF");
  EXPECT_NE(encipher("password"), encipher("passwore"));
}

TEST(Cipher, EncryptPasswdPrintsTheEncipheredBytes) {
  unsigned char enc[32];
  testing::internal::CaptureStdout();
  ASSERT_EQ(EncryptPasswd("hello", enc), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  char hex[65];
  password_hex(enc, hex);
  // The expected line is "Enc: ", then 32 digit pairs each followed by a blank, then a line end:
  // 102 characters.
  std::string want = "Enc: ";
  for (int i = 0; i < 32; ++i) want += std::string(hex + 2 * i, 2) + " ";
  EXPECT_EQ(out, want + "\n");
  EXPECT_EQ(out.find("hello"), std::string::npos);
}

TEST(Cipher, ShortTextsReadMissingDigitsAsZero) {
  const std::string full = std::string("12AB") + std::string(60, '0');
  EXPECT_EQ(decipher("12AB"), decipher(full.c_str()));
  EXPECT_EQ(decipher(""), decipher(std::string(64, '0').c_str()));
  // An odd digit count: the last byte has a zero low half.
  EXPECT_EQ(decipher("12A"), decipher(full.substr(0, 3).append("0").append(60, '0').c_str()));
}

TEST(Cipher, Hex2bin) {
  // A lone digit is the high half ("A" gives 0xa0), and a character that is no digit counts as 0
  // in its own half only. ':' follows '9' in ASCII, so "9:" tests the upper edge of the digit
  // range.
  const struct {
    const char *in;
    unsigned char out;
  } cases[] = {{"00", 0x00}, {"fF", 0xff}, {"7a", 0x7a}, {"A", 0xa0}, {"", 0x00},
               {"G1", 0x01}, {"1G", 0x10}, {"zz", 0x00}, {"9:", 0x90}};
  for (const auto &c : cases) EXPECT_EQ(hex2bin(c.in), c.out) << c.in;
}

TEST(Cipher, InstanceChainsAcrossCalls) {
  EXPECT_EQ(MorvenCryptCreate(nullptr, MCRYPT_ENCRYPT), 0);
  MorvenCryptDelete(nullptr);

  const char block[32] = "two blocks of plain text here..";
  MORVENCRYPT_INST *one = nullptr, *two = nullptr, *back = nullptr;
  ASSERT_EQ(MorvenCryptCreate(&one, MCRYPT_ENCRYPT), 1);
  ASSERT_EQ(MorvenCryptCreate(&two, MCRYPT_ENCRYPT), 1);
  ASSERT_EQ(MorvenCryptCreate(&back, MCRYPT_DECRYPT), 1);
  char whole[32], parts[32], plain[32];
  EXPECT_EQ(MorvenCryptEncrypt(one, block, whole, 32), 1);
  EXPECT_EQ(MorvenCryptEncrypt(two, block, parts, 16), 1);
  // The second half continues from the chain state that the first call left in `two`; were the
  // vector loaded afresh for each call, bytes 16 to 31 would differ from `whole`.
  EXPECT_EQ(MorvenCryptEncrypt(two, block + 16, parts + 16, 16), 1);
  EXPECT_EQ(memcmp(whole, parts, 32), 0);
  EXPECT_EQ(MorvenCryptEncrypt(back, whole, plain, 32), 1);
  EXPECT_EQ(memcmp(plain, block, 32), 0);

  EXPECT_EQ(MorvenCryptEncrypt(one, nullptr, whole, 16), 0);
  EXPECT_EQ(MorvenCryptEncrypt(one, block, nullptr, 16), 0);
  EXPECT_EQ(MorvenCryptEncrypt(nullptr, block, whole, 16), 0);
  // 15 is not a multiple of the 16-byte block, so the call must refuse it.
  EXPECT_EQ(MorvenCryptEncrypt(one, block, whole, 15), 0);
  MorvenCryptDelete(one);
  MorvenCryptDelete(two);
  MorvenCryptDelete(back);
}

}  // namespace
