// Manifest and signature of a firmware package (see package_sig.h).
#include "package_sig.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/plat.h"

#ifndef ROADLENS_PACKAGE_PUBKEY_HEX
// A build that defines the key itself keeps its value, since this default applies only when the
// macro is not yet set.
#define ROADLENS_PACKAGE_PUBKEY_HEX ""
#endif

namespace {

// This is an array and not a pointer, so sizeof gives its length plus the NUL; parse_manifest
// relies on that. The newline belongs to the header, so the first entry starts right behind it.
const char kHeader[] = "roadlens-package-manifest 1\n";
// The package's version record lives beside the System folder, in Config; it drives the
// downgrade and version gates, so the manifest covers it under this name.
const char kRecordEntry[] = "../Config/version.bin";

using Entry = PackageEntry;

// Regular files below `dir` as paths relative to `base_len` characters of it; folders recursed.
// -1 with `why` on an unreadable folder or an entry that is neither file nor folder.
int walk(const std::string &dir, size_t base_len, std::vector<std::string> *files, std::string *why) {
  // The recursion passes full paths and the same base_len all the way down. With "/a/System" and
  // base_len 10, "/a/System/voices/x.wav" is stored as "voices/x.wav". After a failure `files` may
  // hold part of the list.
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    *why = dir + ": " + strerror(errno);
    return -1;
  }
  int rc = 0;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow symbolic links, so a link counts as neither file nor folder and fails
    // the walk. With stat, a link could bring in content from outside the tree.
    if (lstat(path.c_str(), &st) != 0) {
      *why = path + ": " + strerror(errno);
      rc = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (walk(path, base_len, files, why) != 0) {
        rc = -1;
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      files->push_back(path.substr(base_len));
    } else {
      *why = path.substr(base_len) + ": neither a file nor a folder";
      rc = -1;
      break;
    }
  }
  // The error cases above leave the loop with break and not with return, so that the folder is
  // closed here on every path.
  closedir(d);
  return rc;
}

// SHA-256 (hex) and size of a file. -1 with `why` when it cannot be read.
int hash_file(const std::string &path, std::string *hex, unsigned long long *size, std::string *why) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // rc starts at -1 when the context cannot be created or set up. The steps below test it first,
  // so a null ctx is not used for hashing.
  int rc = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 ? 0 : -1;
  unsigned long long total = 0;
  // The buffer is static to keep 64 KiB off the stack, and thread_local so that two threads
  // hashing at once do not share it.
  static thread_local char buf[65536];
  size_t n;
  while (rc == 0 && (n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (EVP_DigestUpdate(ctx, buf, n) != 1) rc = -1;
    total += n;
  }
  // fread returns 0 both at the end of the file and on an error, so without this test a partly
  // read file would get a valid-looking hash.
  if (ferror(f)) rc = -1;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (rc == 0 && EVP_DigestFinal_ex(ctx, md, &len) != 1) rc = -1;
  EVP_MD_CTX_free(ctx);
  fclose(f);
  if (rc != 0) {
    *why = path + ": read error";
    return -1;
  }
  static const char digits[] = "0123456789abcdef";
  // The high half of each byte comes first, so 0xAF becomes "af". The digits must stay lower case,
  // because parse_manifest accepts no others and hashes are compared as text.
  hex->clear();
  for (unsigned i = 0; i < len; i++) {
    *hex += digits[md[i] >> 4];
    *hex += digits[md[i] & 15];
  }
  *size = total;
  return 0;
}

// The manifest cannot hold its own hash, and the signature is made over the finished manifest, so
// neither can be listed. The comparison uses the whole relative path, so a file of the same name
// in a subfolder is treated like any other.
bool is_own(const std::string &rel) { return rel == PACKAGE_MANIFEST || rel == PACKAGE_SIGNATURE; }

// Files the camera writes into the System folder itself: logs, the NAND log copies, the flash
// writer's prompt copies and its count of write attempts.
bool camera_written(const std::string &rel) {
  auto ends = [&](const char *suffix) {
    size_t n = strlen(suffix);
    return rel.size() >= n && strcasecmp(rel.c_str() + rel.size() - n, suffix) == 0;
  };
  // This test must come before the slash test below, which would reject everything inside
  // nandlog/.
  if (rel.compare(0, 8, "nandlog/") == 0) return true;
  // The remaining exceptions hold at the top level of System only: "x1.wav" may be present
  // unlisted, while "voices/x1.wav" must be in the manifest.
  if (rel.find('/') != std::string::npos) return false;
  return ends(".log") || ends("1.wav") || rel == "flash_attempts";
}

// Reads a whole small file; -1 when it is missing, unreadable or longer than `max`.
int read_small(const std::string &path, size_t max, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    // Reading stops once the limit is passed, so a huge file costs at most one 4096-byte chunk
    // beyond `max`. A file of exactly `max` bytes is accepted.
    if (out->size() > max) break;
  }
  bool bad = ferror(f) || out->size() > max;
  fclose(f);
  return bad ? -1 : 0;
}

bool verify_signature(const std::string &msg, const std::string &sig, const unsigned char *pubkey) {
  EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubkey, PACKAGE_PUBKEY_LEN);
  if (key == nullptr) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument has to be null and the whole message is
  // given in one call. The && chain stops at the first failure, and anything other than 1 counts
  // as not verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// A path below System/ as the manifest may name it: relative, no "." or ".." parts, no blanks
// or control characters.
bool sane_path(const std::string &rel) {
  if (rel.empty() || rel[0] == '/' || rel.back() == '/') return false;
  // The characters are taken as unsigned, so UTF-8 bytes above 0x7f pass; as signed values they
  // would be negative and fall under the test for blanks. A newline in a name would split its
  // manifest line in two.
  for (unsigned char c : rel)
    if (c <= ' ' || c == 0x7f) return false;
  size_t start = 0;
  // Each part between slashes is checked by itself: "a//b" fails on its empty middle part and
  // "voices/../x" on "..", while "a..b" is an ordinary name.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The manifest's entries; false on any malformed line.
bool parse_manifest(const std::string &text, std::map<std::string, Entry> *out) {
  // The version record's path contains "..", which sane_path refuses, so this one exact string is
  // let through and no other path can leave the folder.
  const auto listable = [](const std::string &rel) { return rel == kRecordEntry || sane_path(rel); };
  if (text.compare(0, sizeof kHeader - 1, kHeader) != 0) return false;
  size_t pos = sizeof kHeader - 1;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line needs its newline too, so a text that stops in the middle of an entry is
    // refused.
    if (nl == std::string::npos) return false;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // For 64 hash digits followed by " 6 app", s1 is 64 and s2 is 66, which gives the size "6" and
    // the path "app". The path runs to the end of the line, so a further blank ends up in it and
    // is refused by sane_path.
    size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s1 != 64 || s2 == std::string::npos || s2 == s1 + 1) return false;
    std::string sha = line.substr(0, 64), size = line.substr(s1 + 1, s2 - s1 - 1), rel = line.substr(s2 + 1);
    if (sha.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    // Nineteen digits stay below 2^64, which has twenty, so strtoull further down cannot overflow.
    if (size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos) return false;
    // A path listed twice is refused, since the map could keep just one of the two hashes.
    if (!listable(rel) || is_own(rel) || out->count(rel)) return false;
    (*out)[rel] = Entry{sha, strtoull(size.c_str(), nullptr, 10)};
  }
  return true;
}

}  // namespace

int package_manifest_build(const std::string &system_dir, std::string *text, std::string *why) {
  std::vector<std::string> files;
  if (walk(system_dir, system_dir.size() + 1, &files, why) != 0) return -1;
  struct stat st;
  // The walk covers the System folder alone, so the version record beside it is added by hand. A
  // package without one still gets a manifest.
  if (stat((system_dir + "/" + kRecordEntry).c_str(), &st) == 0) files.push_back(kRecordEntry);
  // readdir returns names in no fixed order; sorting makes the same files give the same text, and
  // so the same bytes to sign.
  std::sort(files.begin(), files.end());
  *text = kHeader;
  for (const std::string &rel : files) {
    if (is_own(rel)) continue;
    // Such a name stops the build here, because parse_manifest would reject the finished manifest
    // anyway.
    if (rel != kRecordEntry && !sane_path(rel)) {
      *why = rel + ": a name with blanks or control characters cannot be listed";
      return -1;
    }
    std::string sha;
    unsigned long long size;
    if (hash_file(system_dir + "/" + rel, &sha, &size, why) != 0) return -1;
    *text += sha + " " + std::to_string(size) + " " + rel + "\n";
  }
  return 0;
}

int package_manifest_load(const std::string &system_dir, const unsigned char *pubkey,
                          std::map<std::string, PackageEntry> *listed, std::string *why) {
  std::string manifest, sig;
  if (read_small(system_dir + "/" + PACKAGE_MANIFEST, PACKAGE_MANIFEST_MAX, &manifest) != 0) {
    *why = "no readable package.manifest";
    return -1;
  }
  // A signature that is too long already fails in read_small, and the size test catches one that
  // is too short.
  if (read_small(system_dir + "/" + PACKAGE_SIGNATURE, PACKAGE_SIGNATURE_LEN, &sig) != 0 ||
      sig.size() != PACKAGE_SIGNATURE_LEN) {
    *why = "no package.sig of 64 bytes";
    return -1;
  }
  // The signature is checked over the raw bytes before any parsing, so parse_manifest sees nothing
  // that the key holder did not sign.
  if (!verify_signature(manifest, sig, pubkey)) {
    *why = "the signature of package.manifest does not verify";
    return -1;
  }
  // parse_manifest treats a path already in the map as a duplicate, so entries from an earlier
  // call would make a good manifest fail.
  listed->clear();
  if (!parse_manifest(manifest, listed)) {
    *why = "package.manifest is malformed";
    return -1;
  }
  return 0;
}

// The comparison runs both ways: every file found must be listed unless it is one of the
// exceptions, and every listed file must exist with the stated size and hash. The first mismatch
// ends the check and is named in `why`.
int package_manifest_check(const std::string &system_dir, const unsigned char *pubkey, std::string *why) {
  std::map<std::string, Entry> listed;
  if (package_manifest_load(system_dir, pubkey, &listed, why) != 0) return -1;
  std::vector<std::string> present;
  if (walk(system_dir, system_dir.size() + 1, &present, why) != 0) return -1;
  for (const std::string &rel : present) {
    if (is_own(rel) || listed.count(rel) || camera_written(rel)) continue;
    *why = rel + ": not in the manifest";
    return -1;
  }
  struct stat record;
  // The record lies outside the walked folder, so the loop above cannot notice it. Present but
  // unlisted is an error; absent and unlisted is accepted.
  if (!listed.count(kRecordEntry) && stat((system_dir + "/" + kRecordEntry).c_str(), &record) == 0) {
    *why = "Config/version.bin is not covered by the signature";
    return -1;
  }
  for (const auto &item : listed) {
    const std::string &rel = item.first;
    std::string path = system_dir + "/" + rel, sha;
    unsigned long long size;
    struct stat st;
    // This separate test lets a missing file be reported as such, and not as a general open error
    // from hash_file.
    if (stat(path.c_str(), &st) != 0) {
      *why = rel + ": listed but missing";
      return -1;
    }
    if (hash_file(path, &sha, &size, why) != 0) return -1;
    if (size != item.second.size || sha != item.second.sha256) {
      *why = rel + ": content differs from the manifest";
      return -1;
    }
  }
  return 0;
}

bool package_pubkey_parse(const char *hex, unsigned char *pubkey) {
  // The length is tested first, so the loop below cannot read past the end of the text.
  if (hex == nullptr || strlen(hex) != 2 * PACKAGE_PUBKEY_LEN) return false;
  for (size_t i = 0; i < PACKAGE_PUBKEY_LEN; i++) {
    unsigned v = 0;
    for (int k = 0; k < 2; k++) {
      char c = hex[2 * i + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      // The first digit ends up in the high half: "a3" gives 10, then 10 * 16 + 3 = 163. On a bad
      // digit the function returns with the earlier bytes already written, so pubkey counts only
      // after true.
      v = v * 16 + static_cast<unsigned>(d);
    }
    pubkey[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Any non-empty key text turns signing on, even one that does not parse. package_signature_verify
// then refuses every package and does not fall back to accepting unsigned ones.
bool package_signing_required(void) { return ROADLENS_PACKAGE_PUBKEY_HEX[0] != '\0'; }

int package_builtin_key(unsigned char *pubkey) {
  // Both a build without a key and a key that does not parse give -1, so a caller who must tell
  // them apart has to ask package_signing_required as well.
  return package_signing_required() && package_pubkey_parse(ROADLENS_PACKAGE_PUBKEY_HEX, pubkey) ? 0 : -1;
}

std::string package_sha256_hex(const void *data, size_t len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // A failed digest gives an empty string, which cannot equal a real 64-digit hash. Otherwise the
  // text has the same lower-case form as the hashes in the manifest and can be compared with them
  // directly.
  if (EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr) != 1) return "";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; i++) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

int package_signature_verify(void) {
  // Without a built-in key the function reports success and looks at no file, so 0 does not by
  // itself mean that a signature was verified.
  if (!package_signing_required()) return 0;
  unsigned char key[PACKAGE_PUBKEY_LEN];
  std::string why;
  if (!package_pubkey_parse(ROADLENS_PACKAGE_PUBKEY_HEX, key)) {
    why = "the built-in package key is not 64 hex digits";
  } else if (package_manifest_check(plat_path("/mnt/mmc/Roadlens/System"), key, &why) == 0) {
    printf("[%s] package signature and hashes verified\n", __func__);
    return 0;
  }
  // Both failures end here, the unusable key and the failed check, so each refusal prints its
  // reason before -1 is returned.
  printf("[%s] package refused: %s\n", __func__, why.c_str());
  return -1;
}
