// Base64 encoding against the test vectors of RFC 4648 and the product name the camera sends.
#include "seekerd/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string encode(const std::string &in) {
  char *out = Base64Encode(reinterpret_cast<const unsigned char *>(in.data()), in.size());
  EXPECT_NE(out, nullptr);
  std::string s = out ? out : "";
  free(out);
  return s;
}

TEST(Base64Encode, Rfc4648Vectors) {
  const struct { const char *in, *out; } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"Roadlens", "Um9hZGxlbnM="},
  };
  for (const auto &c : cases) EXPECT_EQ(encode(c.in), c.out) << "input \"" << c.in << "\"";
}

TEST(Base64Encode, AllByteValuesUseTheStandardAlphabetWithoutLineBreaks) {
  std::string in;
  for (int i = 0; i < 256; i++) in.push_back(static_cast<char>(i));
  std::string out = encode(in);
  ASSERT_EQ(out.size(), 344u);  // 85 whole groups and one byte: 86 groups of four characters
  EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(out.substr(out.size() - 12), "+fr7/P3+/w==");
  EXPECT_EQ(out.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

}  // namespace
