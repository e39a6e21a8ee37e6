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
// A package verifies when the signature is good for the built-in key, every listed file that is
// present has its size and SHA-256, no listed program or tool is missing (only images under
// "upgrade/" may be gone: the flash writer removes each one once it is written, and a run cut
// short resumes at the next boot), and no file is present that the manifest does not list, except
// what the camera itself writes there (log files "*.log", the "nandlog/" folder, the prompt
// copies "*1.wav" and the attempt count "flash_attempts" of the flash writer).
//
// Without the build setting nothing is required and every call below that checks a card passes.
#pragma once

#include <stddef.h>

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

// Checks the System folder at `system_dir` (a path on this machine) against its manifest and
// signature with the public key `pubkey` (PACKAGE_PUBKEY_LEN bytes). 0 when the package verifies,
// else -1 with the first reason in `why`.
int package_manifest_check(const std::string &system_dir, const unsigned char *pubkey, std::string *why);

// Parses 64 hex digits into a public key. False when the text is not one.
bool package_pubkey_parse(const char *hex, unsigned char *pubkey);

// True when this program was built with a package public key.
bool package_signing_required(void);

// The boot supervisor's single call before it hands a package over: 0 when no key is built in,
// or when "/mnt/mmc/Roadlens/System" verifies with the built-in key; otherwise -1 after printing
// "[package_signature_verify] package refused: <reason>".
int package_signature_verify(void);
