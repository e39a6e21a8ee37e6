// Signed firmware packages. The checksum of a package's check files tells a damaged image from a
// good one, but anyone can compute it; a camera built with a package public key (the build
// setting ROADLENS_PACKAGE_PUBKEY) also wants proof of origin before it runs a package's flash
// writer and tools as root. Such a package carries, in its card folder "Roadlens/System":
//
//   package.manifest   "roadlens-package-manifest 1\n", then one line per file of the folder
//                      (the two files named here excepted), in byte order of the paths:
//                      "<SHA-256, 64 hex digits> <size in bytes> <path below System/>\n"
//                      The package's version record is listed too, as "../Config/version.bin":
//                      it drives the version gates, so a package with an edited record is refused.
//   package.sig        the 64-byte Ed25519 signature of package.manifest
//
// A package verifies when the signature is good for the built-in key, every listed file is
// present with its size and SHA-256 (the flash writer keeps the whole package on the card until
// every image is written, so a run cut short resumes with a package that still verifies whole),
// and no file is present that the manifest does not list, except
// what the camera itself writes there (log files "*.log", the "nandlog/" folder, the prompt
// copies "*1.wav" and the attempt count "flash_attempts" of the flash writer).
//
// Without the build setting nothing is required and every call below that checks a card passes.
#pragma once

#include <stddef.h>

#include <map>
#include <string>

constexpr const char *PACKAGE_MANIFEST = "package.manifest";
constexpr const char *PACKAGE_SIGNATURE = "package.sig";
constexpr size_t PACKAGE_PUBKEY_LEN = 32;     // Ed25519 public key, bytes
constexpr size_t PACKAGE_SIGNATURE_LEN = 64;  // Ed25519 signature, bytes
constexpr size_t PACKAGE_MANIFEST_MAX = 1 << 20;  // bytes; a longer manifest is refused

// The manifest text of a System folder given by its path on this machine (a host path for the
// package builder). 0, or -1 with the reason in `why` (unreadable file, a name that cannot be
// listed).
int package_manifest_build(const std::string &system_dir, std::string *text, std::string *why);

// One line of a manifest.
struct PackageEntry {
  std::string sha256;       // 64 lower-case hex digits
  unsigned long long size;  // bytes
};

// Reads the manifest and signature of the System folder at `system_dir` once, verifies the
// signature with `pubkey` and parses the lines into `listed` (keyed by the path below System/).
// 0, or -1 with the reason in `why`. The files themselves are not looked at: a caller that holds
// its own copy of a file compares that copy with its entry.
int package_manifest_load(const std::string &system_dir, const unsigned char *pubkey,
                          std::map<std::string, PackageEntry> *listed, std::string *why);

// Checks the System folder at `system_dir` (a path on this machine) against its manifest and
// signature with the public key `pubkey` (PACKAGE_PUBKEY_LEN bytes). 0 when the package verifies,
// else -1 with the first reason in `why`.
int package_manifest_check(const std::string &system_dir, const unsigned char *pubkey, std::string *why);

// Parses 64 hex digits into a public key. False when the text is not one.
bool package_pubkey_parse(const char *hex, unsigned char *pubkey);

// True when this program was built with a package public key.
bool package_signing_required(void);
// The built-in key into `pubkey` (PACKAGE_PUBKEY_LEN bytes): 0, or -1 when none is built in.
int package_builtin_key(unsigned char *pubkey);
// SHA-256 of `len` bytes, 64 lower-case hex digits.
std::string package_sha256_hex(const void *data, size_t len);

// The boot supervisor's single call before it hands a package over: 0 when no key is built in,
// or when "/mnt/mmc/Roadlens/System" verifies with the built-in key; otherwise -1 after printing
// "[package_signature_verify] package refused: <reason>".
int package_signature_verify(void);
