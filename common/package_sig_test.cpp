// Signed packages: a package signed with the right key verifies; each way of changing it after
// signing is refused, and what the camera writes into the folder itself is not.
#include "package_sig.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds a small System folder in a temporary directory, signs its manifest with a fresh Ed25519
// key from OpenSSL, and checks which later changes package_manifest_check refuses and with what
// reason. The folder on disk is the state the steps share. Signing lists the files as they are at
// that moment, so a file written before it is covered and one written after it counts as a change.
// The hex parsing and unsigned build tests use no folder.
struct Key {
  EVP_PKEY *pkey = nullptr;
  unsigned char pub[PACKAGE_PUBKEY_LEN];
  Key() {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pkey);
    EVP_PKEY_CTX_free(c);
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  std::string sign(const std::string &msg) const {
    unsigned char sig[PACKAGE_SIGNATURE_LEN];
    size_t len = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named, and OpenSSL signs the whole message in
    // one call, without update steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(sig), len);
  }
};

// The members are public because the Change lambdas reach them through a PackageSig pointer, which
// protected access would not allow.
class PackageSig : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pkgsig.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sys_ = dir_ + "/System";
    // The literal is split because E is a hex digit and would be read into the \x7f escape. The
    // content is 1 + 16 = 17 bytes, the size the manifest test looks for.
    put("flashkeeper", "\x7f" "ELF flash writer");
    put("nandwrite", "tool");
    put("upgrade/uImage_QM730", std::string(5000, 'k'));
    put("upgrade/uImage_QM730.sue", std::string(12, 's'));
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  void put(const std::string &rel, const std::string &content) {
    std::string path = sys_ + "/" + rel;
    system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before the next step reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // Signs exactly the bytes written as the manifest. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  void sign(const Key &k) {
    std::string text, why;
    ASSERT_EQ(package_manifest_build(sys_, &text, &why), 0) << why;
    put(PACKAGE_MANIFEST, text);
    put(PACKAGE_SIGNATURE, k.sign(text));
  }
  int check(const Key &k, std::string *why) { return package_manifest_check(sys_, k.pub, why); }

  std::string dir_, sys_;
};

TEST_F(PackageSig, ASignedPackageVerifiesAndTheManifestListsEveryFile) {
  Key k;
  sign(k);
  std::string why;
  EXPECT_EQ(check(k, &why), 0) << why;
  std::ifstream f(sys_ + "/" + PACKAGE_MANIFEST);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.substr(0, 28), "roadlens-package-manifest 1\n");
  // The leading blank makes the whole size count: " 4 nandwrite" does not match a size of 14.
  for (const char *rel : {" 17 flashkeeper\n", " 4 nandwrite\n", " 5000 upgrade/uImage_QM730\n", " 12 upgrade/uImage_QM730.sue\n"})
    EXPECT_NE(all.find(rel), std::string::npos) << rel;
}

// apply runs between signing and checking; reason is looked at only when verifies is false.
struct Change {
  const char *what;
  std::function<void(PackageSig *)> apply;
  bool verifies;
  const char *reason;  // part of the reason given
};

TEST_F(PackageSig, ChangesAfterSigning) {
  const Change changes[] = {
      {"image changed, same length", [](PackageSig *t) { t->put("upgrade/uImage_QM730", std::string(5000, 'K')); }, false,
       "upgrade/uImage_QM730: content differs"},
      {"flash writer replaced", [](PackageSig *t) { t->put("flashkeeper", "evil"); }, false, "flashkeeper: content differs"},
      {"a tool added", [](PackageSig *t) { t->put("busybox", "evil"); }, false, "busybox: not in the manifest"},
      {"an image added", [](PackageSig *t) { t->put("upgrade/boot_QM730", "b"); }, false, "upgrade/boot_QM730: not in"},
      {"flash writer removed", [](PackageSig *t) { unlink((t->sys_ + "/flashkeeper").c_str()); }, false,
       "flashkeeper: listed but missing"},
      {"manifest edited", [](PackageSig *t) { t->put(PACKAGE_MANIFEST, "roadlens-package-manifest 1\n"); }, false,
       "signature"},
      {"signature cut short", [](PackageSig *t) { t->put(PACKAGE_SIGNATURE, std::string(63, 'x')); }, false,
       "no package.sig of 64 bytes"},
      {"signature missing", [](PackageSig *t) { unlink((t->sys_ + "/" + PACKAGE_SIGNATURE).c_str()); }, false,
       "no package.sig"},
      {"manifest missing", [](PackageSig *t) { unlink((t->sys_ + "/" + PACKAGE_MANIFEST).c_str()); }, false,
       "no readable package.manifest"},
      // The flash writer keeps the whole package until every image is written: a listed image
      // that is gone is a package with a part missing (a mixed firmware), never "already written".
      {"listed kernel pair removed",
       [](PackageSig *t) {
         // Both files go, but the expected reason has a colon right after "uImage_QM730", so the
         // check has to report the kernel itself and not its .sue partner.
         unlink((t->sys_ + "/upgrade/uImage_QM730").c_str());
         unlink((t->sys_ + "/upgrade/uImage_QM730.sue").c_str());
       },
       false, "upgrade/uImage_QM730: listed but missing"},
      {"the camera's own logs and prompt copies",
       [](PackageSig *t) {
         t->put("20261215.log", "log");
         t->put("nandlog/nandlog_20261215.log", "log");
         t->put("bootkeeper1.wav", "RIFF");
       },
       true, ""},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so each case first removes the folder it finds and
    // then starts from a fresh one. The framework's own TearDown removes the last.
    TearDown();
    SetUp();
    Key k;
    sign(k);
    c.apply(this);
    std::string why;
    EXPECT_EQ(check(k, &why), c.verifies ? 0 : -1) << why;
    if (!c.verifies) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

TEST_F(PackageSig, AnotherKeyIsRefused) {
  // The signature is whole and well formed, so only the mismatch between the two keys can cause
  // the refusal.
  Key signer, camera;
  sign(signer);
  std::string why;
  EXPECT_EQ(check(camera, &why), -1);
  EXPECT_NE(why.find("signature"), std::string::npos) << why;
}

TEST_F(PackageSig, ASignedManifestThatClimbsOutOrRepeatsIsRefused) {
  Key k;
  // A well-formed digest, so that the lines using it can be refused only for their path, their
  // size or the repeat.
  const std::string sha(64, 'a');
  for (const std::string &line : {sha + " 1 ../etc/passwd\n", sha + " 1 /etc/passwd\n", sha + " 1 a/./b\n",
                                  sha + " 1 nandwrite\n" + sha + " 1 nandwrite\n", std::string("zz 1 nandwrite\n"),
                                  sha + " -1 nandwrite\n"}) {
    SCOPED_TRACE(line);
    std::string text = "roadlens-package-manifest 1\n" + line;
    put(PACKAGE_MANIFEST, text);
    put(PACKAGE_SIGNATURE, k.sign(text));
    std::string why;
    EXPECT_EQ(check(k, &why), -1);
    // The whole reason is compared: the signature is good, so the refusal has to come from parsing
    // the lines, not from a later look at the files.
    EXPECT_EQ(why, "package.manifest is malformed");
  }
}

TEST(PackageKey, HexParsing) {
  unsigned char key[PACKAGE_PUBKEY_LEN];
  EXPECT_TRUE(package_pubkey_parse(std::string(64, 'A').c_str(), key));
  EXPECT_EQ(key[0], 0xAA);
  // The first digit is the high half of the byte: "0f" gives 0x0F, not 0xF0.
  EXPECT_TRUE(package_pubkey_parse(("0f" + std::string(62, '0')).c_str(), key));
  EXPECT_EQ(key[0], 0x0F);
  EXPECT_FALSE(package_pubkey_parse(std::string(63, 'a').c_str(), key));
  EXPECT_FALSE(package_pubkey_parse(std::string(65, 'a').c_str(), key));
  EXPECT_FALSE(package_pubkey_parse(("g" + std::string(63, 'a')).c_str(), key));
}

TEST(PackageKey, WithoutTheBuildSettingNothingIsAsked) {
  // The default build has no key: every package passes as before.
  if (package_signing_required()) GTEST_SKIP() << "built with ROADLENS_PACKAGE_PUBKEY";
  EXPECT_EQ(package_signature_verify(), 0);
}

}  // namespace

namespace {

// The version record beside the System folder drives the downgrade and version gates: the
// signature covers it, so an edited record, or one added to a package signed without it, is
// refused; the camera's own attempt count in the folder is not.
TEST_F(PackageSig, TheVersionRecordIsCovered) {
  Key k;
  const std::string record = dir_ + "/Config/version.bin";
  system(("mkdir -p " + dir_ + "/Config").c_str());
  std::ofstream(record, std::ios::binary) << "[firmware]\nversion = 2.004\n";
  sign(k);
  put("flash_attempts", "1\n");
  std::string why;
  EXPECT_EQ(check(k, &why), 0) << why;
  // The new record is as long as the old one, so the size cannot give the change away, only the
  // SHA-256.
  std::ofstream(record, std::ios::binary) << "[firmware]\nversion = 2.010\n";
  EXPECT_EQ(check(k, &why), -1);
  EXPECT_NE(why.find("Config/version.bin"), std::string::npos) << why;

  // Signed before the record was there: a record that appears later is not covered.
  unlink(record.c_str());
  sign(k);
  std::ofstream(record, std::ios::binary) << "[firmware]\nversion = 2.004\n";
  EXPECT_EQ(check(k, &why), -1);
  EXPECT_NE(why.find("not covered"), std::string::npos) << why;
}

}  // namespace
