// mkpackage: builds a firmware package that a camera accepts, as a card tree, and checks one.
//
//   mkpackage --out DIR --version V [--kernel F] [--rootfs F] [--boot F] [--patch F]
//             [--model M] [--language L] [--universal] [--looping] [--config-version V]
//             [--flashkeeper F] [--tools DIR] [--prompts DIR] [--sign KEY.pem]
//   mkpackage verify DIR [--pubkey HEX]
//   mkpackage pubkey KEY.pem
//
// The tree, to be copied to the top of a card:
//   Roadlens/System/upgrade/   the images and their 12-byte ".sue" check files (model tag, or the
//                              universal tag with --universal)
//   Roadlens/Config/version.bin   the package's version record
//   Roadlens/System/flashkeeper   the flash writer ("flashkeeperlooping" with --looping)
//   Roadlens/System/flash_eraseall, nandwrite, rm, busybox   the card-side MTD tools
//   Roadlens/System/*.wav      the prompts the flash writer plays from the card
//   Roadlens/System/package.manifest, package.sig   with --sign (cameras built with a key)
//
// Defaults are the files beside this program: its flashkeeper, the board's stand-in tools, the
// board's voice prompts. The tree is made in a temporary folder beside DIR and moved into place
// only when it is complete, so a failure leaves nothing half-written.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board_layout.h"
#include "language.h"
#include "package_check.h"
#include "package_check_image.h"
#include "package_check_patch.h"
#include "package_sig.h"
#include "version.h"

// These hold the board simulation's constants equal to the ones the image checks use, so a changed
// page or partition size stops the build instead of yielding packages the two sides judge
// differently.
static_assert(NAND_PAGE_SIZE == boardctl::kNandPageSize, "one page size for the camera and the board");
static_assert(MTD_BOOT_SIZE == boardctl::kMtd[0].size && MTD_KERNEL_SIZE == boardctl::kMtd[2].size &&
                  MTD_ROOTFS_SIZE == boardctl::kMtd[3].size,
              "one partition table for the camera and the board");

namespace {

constexpr double kFirmwareFloor = 2.003;  // the oldest firmware a camera takes without the universal tag
// The names the images get inside the upgrade folder, whatever their source files were called.
// build_tree writes them and verify's flash writer stage looks them up, so both must use the same
// constants.
const char kPatch[] = "patch_QM730.bin", kKernel[] = "uImage_QM730", kRootfs[] = "cramfsImage_QM730",
           kBoot[] = "boot_QM730";
// build copies these names into the System folder, and with --tools it first requires a file of
// each name in that folder.
const char *const kTools[] = {"flash_eraseall", "nandwrite", "rm", "busybox"};
const char *const kPrompts[] = {"system_reboot.wav",   "upgrade_complete.wav",    "bootkeeper.wav",
                                "version_miss.wav",    "exception_power_off.wav", "model_info_different.wav"};

// The format attribute lets the compiler compare the arguments with the format string at each
// call.
int err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns 1, the program's exit status for a failure, so that a caller can print and leave in one
// step with "return err(...)".
int err(const char *fmt, ...) {
  fputs("mkpackage: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  return 1;
}

// A wrong command line prints to stderr and gives 2, which a script can tell from the 1 of a
// failed build or check. The help request passes stdout and 0 instead.
int usage(FILE *to = stderr, int status = 2) {
  fprintf(to,
          "usage: mkpackage --out DIR --version V [--kernel F] [--rootfs F] [--boot F] [--patch F]\n"
          "                 [--model M] [--language L] [--universal] [--looping] [--config-version V]\n"
          "                 [--flashkeeper F] [--tools DIR] [--prompts DIR] [--sign KEY.pem]\n"
          "       mkpackage verify DIR [--pubkey HEX]\n"
          "       mkpackage pubkey KEY.pem\n"
          "       mkpackage --help\n"
          "Builds a firmware package as a card tree (--out DIR), checks one as the camera would (verify),\n"
          "or prints the public key of a signing key (pubkey). Images are checked as the camera checks\n"
          "them before it erases anything: kernel a uImage of at most 4 MiB with its header and data\n"
          "checksums right, root file system a cramfs image of at most 16 MiB whose super block size\n"
          "fits the file, boot loader at most 1 MiB; the patch (a tar.gz of NAND content) holds nothing\n"
          "but mnt/nand/ and nothing that reaches outside /mnt/nand.\n");
  return status;
}

// Finds the program's own folder through its /proc link, so the default files are found whatever
// the current folder is. Falls back to "." when the link cannot be read.
std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink does not terminate its result, and the size passed above leaves one byte for this.
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// stat follows symbolic links, so a link to a regular file passes too.
bool is_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives -1 when the file cannot be examined, which keeps that case apart from an empty file.
off_t file_size(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Creates each missing folder along the path, like "mkdir -p". For "a/b/c" it makes "a", then
// "a/b", then "a/b/c". Starting at 1 means the leading slash of an absolute path is not taken for
// an empty name.
int mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    // A part that exists already is accepted, since the paths built here share their upper
    // folders.
    if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// Copies a file; `pad_to` > 0 pads the copy with 0xFF bytes (erased NAND) to a multiple of it.
int copy_file(const std::string &from, const std::string &to, mode_t mode, size_t pad_to = 0) {
  FILE *in = fopen(from.c_str(), "rb");
  if (in == nullptr) return err("%s: %s", from.c_str(), strerror(errno));
  FILE *out = fopen(to.c_str(), "wb");
  if (out == nullptr) {
    fclose(in);
    return err("%s: %s", to.c_str(), strerror(errno));
  }
  char buf[65536];
  size_t n, total = 0;
  int rc = 0;
  // The running total is kept because the padding after the loop depends on the full length, not
  // on the last block.
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
    if (fwrite(buf, 1, n, out) != n) rc = err("%s: %s", to.c_str(), strerror(errno));
    total += n;
    if (rc) break;
  }
  if (ferror(in)) rc = err("%s: read error", from.c_str());
  // With pad_to 2048 and 5000 bytes copied, the remainder is 904, so 1144 bytes follow and the
  // copy ends at 6144. A length that is already a multiple gets nothing added.
  if (rc == 0 && pad_to > 0 && total % pad_to != 0) {
    std::string pad(pad_to - total % pad_to, '\xff');
    if (fwrite(pad.data(), 1, pad.size(), out) != pad.size()) rc = err("%s: %s", to.c_str(), strerror(errno));
  }
  fclose(in);
  // fclose writes out what is still buffered, so a full disk may show up here first. The output is
  // closed in any case, but an earlier error keeps its own message.
  if (fclose(out) != 0 && rc == 0) rc = err("%s: %s", to.c_str(), strerror(errno));
  // The mode is set explicitly because fopen creates files without execute permission and subject
  // to the umask, while the flash writer and the tools need 0755.
  if (rc == 0 && chmod(to.c_str(), mode) != 0) rc = err("%s: %s", to.c_str(), strerror(errno));
  return rc;
}

// The package checksum of a file. -1 when it cannot be read.
int file_crc(const CRCTable *table, const std::string &path, uint32_t *crc) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = getFileCRC(table, fd, crc);
  close(fd);
  return rc;
}

// Lists a patch archive (a path on this machine) and reviews what it would do on a camera. False,
// with the reason, when it is not a gzip'd tar archive with something in it.
bool review_patch(const std::string &patch, PatchReview *review, std::string *why) {
  // The path is put between single quotes in a shell command below, and a quote inside it would
  // end the quoting. Such names are refused rather than escaped.
  if (patch.find('\'') != std::string::npos) {
    *why = "a name with a quote";
    return false;
  }
  const std::string cmd = "gzip -dc '" + patch + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *why = "gzip cannot be started";
    return false;
  }
  std::vector<TarMember> members;
  int rc = tar_list(p, &members, why);
  // Reads on to the end of the stream after the listing is done. Closing the pipe early could kill
  // gzip with a broken pipe, and its exit status would then say nothing about the archive,
  // including damage behind the last tar member.
  char sink[4096];
  while (fread(sink, 1, sizeof sink, p) > 0) {
  }
  const int st = pclose(p);
  // Reached when the listing itself worked but gzip reported an error. If the listing failed, the
  // reason tar_list was given to fill in is kept.
  if (rc == 0 && st != 0) {
    *why = "not a gzip'd tar archive";
    return false;
  }
  if (rc == 0 && members.empty()) {
    *why = "the archive holds nothing";
    return false;
  }
  // The review is filled in below this point only, so a caller must not read it after a false
  // result.
  if (rc != 0) return false;
  patch_review(members, review);
  return true;
}

// The camera's check of a flash image (a path on this machine): fit, kind, read whole. "" when it
// passes, else the reason.
std::string image_fit(FlashImage which, const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  // The buffer starts as an empty string, so there is valid text to return even if the check
  // writes none.
  char why[512] = "";
  int rc = flash_image_check_fd(which, fd, path.c_str(), why, sizeof why);
  close(fd);
  return rc == 0 ? "" : why;
}

// Callback for nftw. FTW_DP marks a folder whose content has been visited already, so rmdir finds
// it empty; other entries are unlinked. A non-zero result ends the walk at the first failure.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
  return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

// FTW_DEPTH visits the content before its folder, without which rmdir would fail. FTW_PHYS keeps
// the walk from following symbolic links, so a link is removed and its target stays. At most 32
// folders are held open at once.
void remove_tree(const std::string &dir) { nftw(dir.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS); }

// Returns a key that the caller must release with EVP_PKEY_free, or nullptr after printing a
// message.
EVP_PKEY *load_private_key(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    err("%s: %s", path.c_str(), strerror(errno));
    return nullptr;
  }
  // With no callback and no passphrase given, OpenSSL falls back to its default and asks on the
  // terminal when the key file is encrypted.
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  // Other key types are turned away here because the signing code and the fixed signature and
  // public key sizes fit Ed25519. The free below accepts a null key, so both failures share one
  // path.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    err("%s: not an Ed25519 private key in PEM form (make one with: openssl genpkey -algorithm ed25519)",
        path.c_str());
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// Gives two lower-case digits per byte, so a byte of 10 becomes "0a" and the 32-byte key becomes
// 64 digits, the form --pubkey expects. An empty string means the raw key could not be taken.
std::string public_hex(EVP_PKEY *key) {
  unsigned char pub[PACKAGE_PUBKEY_LEN];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub) return "";
  std::string hex;
  char b[3];
  for (unsigned char c : pub) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// Builds the manifest from the files present in the System folder, signs its text and writes both
// beside them. It must run after the last file is copied: anything added or changed later would
// not agree with the signed manifest.
int sign_tree(const std::string &system_dir, const std::string &key_path) {
  EVP_PKEY *key = load_private_key(key_path);
  if (key == nullptr) return 1;
  std::string text, why;
  int rc = 0;
  if (package_manifest_build(system_dir, &text, &why) != 0) {
    rc = err("manifest: %s", why.c_str());
  } else {
    unsigned char sig[PACKAGE_SIGNATURE_LEN];
    // Passes the buffer's room in and the signature's length out, which is why it is compared
    // again after signing.
    size_t len = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so no digest is named, and OpenSSL supports it through
    // the one-shot EVP_DigestSign call, not through repeated updates.
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(text.data()), text.size()) != 1 ||
        len != sizeof sig) {
      rc = err("signing the manifest failed");
    }
    EVP_MD_CTX_free(ctx);
    // The manifest is written from the same string that was signed, so file and signature agree
    // byte for byte.
    if (rc == 0) {
      std::string m = system_dir + "/" + PACKAGE_MANIFEST, s = system_dir + "/" + PACKAGE_SIGNATURE;
      FILE *f = fopen(m.c_str(), "wb");
      if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        rc = err("%s: %s", m.c_str(), strerror(errno));
      // The signature file is not opened when writing the manifest failed; rc then carries the
      // first error through.
      f = rc ? nullptr : fopen(s.c_str(), "wb");
      if (rc == 0 && (f == nullptr || fwrite(sig, 1, sizeof sig, f) != sizeof sig || fclose(f) != 0))
        rc = err("%s: %s", s.c_str(), strerror(errno));
    }
  }
  EVP_PKEY_free(key);
  return rc;
}

// An empty path means the option was not given. build fills in the default flash writer, while
// empty tools and prompts are resolved later in build_tree.
struct Options {
  std::string out, kernel, rootfs, boot, patch, version, model = "730", language = "Eng", config_version = "1.040";
  std::string flashkeeper, tools, prompts, sign;
  bool universal = false, looping = false;
};

// Builds the tree in `tmp`. 0, or 1 after a message.
int build_tree(const Options &o, const std::string &tmp) {
  // The options must have passed build's checks: the language is looked up and used below without
  // a test for null, and the versions are converted without looking for stray characters.
  const std::string sys = tmp + "/Roadlens/System", upgrade = sys + "/upgrade", config = tmp + "/Roadlens/Config";
  if (mkdirs(upgrade) != 0 || mkdirs(config) != 0) return err("%s: %s", tmp.c_str(), strerror(errno));

  CRCTable *table = static_cast<CRCTable *>(malloc(sizeof(CRCTable)));
  if (table == nullptr) return err("out of memory");
  makeCRCtable(table, PACKAGE_POLY);
  const char *tag = o.universal ? PACKAGE_UNIVERSAL_TAG : PACKAGE_MODEL_TAG;
  // src refers to the string inside the options, which outlive this table, so no path is copied.
  struct Image {
    const std::string &src;
    const char *name;
    size_t pad;
  } images[] = {{o.patch, kPatch, 0}, {o.kernel, kKernel, 0}, {o.rootfs, kRootfs, 0},
                // "nandwrite -a" takes whole pages only: the boot loader is padded as erased NAND reads.
                {o.boot, kBoot, boardctl::kNandPageSize}};
  int rc = 0;
  for (const Image &im : images) {
    if (im.src.empty()) continue;
    std::string dst = upgrade + "/" + im.name;
    // Errors in this loop leave by break, not by return, so that the checksum table is freed
    // below.
    if ((rc = copy_file(im.src, dst, 0644, im.pad)) != 0) break;
    uint32_t crc = 0, words[3];
    // The checksum is taken from the copy, after padding. Taken from the source, it would not
    // match a padded boot loader, since the camera reads the file with its 0xFF tail.
    if (file_crc(table, dst, &crc) != 0) {
      rc = err("%s: %s", dst.c_str(), strerror(errno));
      break;
    }
    // The three words depend on both the checksum and the tag, which is how one 12-byte file
    // states what the image contains and which cameras may take it.
    sue_words(table, crc, tag, words);
    unsigned char sue[SUE_FILE_LEN];
    sue_encode(words, sue);
    std::string sue_path = dst + ".sue";
    FILE *f = fopen(sue_path.c_str(), "wb");
    if (f == nullptr || fwrite(sue, 1, sizeof sue, f) != sizeof sue || fclose(f) != 0) {
      rc = err("%s: %s", sue_path.c_str(), strerror(errno));
      break;
    }
  }
  free(table);
  if (rc) return rc;

  // Three letters are enough to select a language, so "English" finds the same entry as "Eng".
  const Language *lang = language_lookup(o.language.substr(0, 3).c_str());
  // The braces zero the whole record, so the fields not set below do not carry leftover memory
  // into the file.
  VERSION_INFO v{};
  // The package has one version number, which the record carries as both its firmware and its
  // software version.
  v.firmware_version = v.software_version = strtod(o.version.c_str(), nullptr);
  v.config_version = strtod(o.config_version.c_str(), nullptr);
  // snprintf would cut an overlong model without notice; build has already limited it to one
  // character less than the field.
  snprintf(v.firmware_model, sizeof v.firmware_model, "%s", o.model.c_str());
  snprintf(v.software_model, sizeof v.software_model, "%s", o.model.c_str());
  snprintf(v.config_model, sizeof v.config_model, "%s", o.model.c_str());
  snprintf(v.firmware_language, sizeof v.firmware_language, "%s", lang->code);
  snprintf(v.software_language, sizeof v.software_language, "%s", lang->code);
  std::string vpath = config + "/version.bin";
  FILE *f = fopen(vpath.c_str(), "wb");
  if (f == nullptr || version_write(f, &v) != 0 || fclose(f) != 0) return err("%s: %s", vpath.c_str(), strerror(errno));

  std::string fk_name = o.looping ? "flashkeeperlooping" : "flashkeeper";
  if ((rc = copy_file(o.flashkeeper, sys + "/" + fk_name, 0755)) != 0) return rc;
  for (const char *t : kTools) {
    std::string from = o.tools.empty() ? self_dir() + "/board-standin" : o.tools + "/" + t;
    if ((rc = copy_file(from, sys + "/" + t, 0755)) != 0) return rc;
  }
  std::string prompts = o.prompts.empty() ? self_dir() + "/../assets/voices/" + lang->folder + "/WOMAN" : o.prompts;
  for (const char *p : kPrompts)
    if ((rc = copy_file(prompts + "/" + p, sys + "/" + p, 0644)) != 0) return rc;
  // Signing comes last because the manifest covers the files copied above.
  if (!o.sign.empty() && (rc = sign_tree(sys, o.sign)) != 0) return rc;
  return 0;
}

// Checks options and inputs first, then builds in a temporary folder and renames it into place.
// Everything up to the mkdtemp call leaves the disk untouched, so a new check belongs before it.
int build(const Options &o) {
  if (o.out.empty()) return err("--out DIR is required");
  if (o.version.empty()) return err("--version V is required");
  char *end = nullptr;
  double ver = strtod(o.version.c_str(), &end);
  // The end pointer catches text without a number and trailing characters, as in "2.004x". Writing
  // the test as !(ver > 0) also rejects NaN, for which ver <= 0 would be false, and the upper
  // limit rejects infinity.
  if (end == o.version.c_str() || *end != '\0' || !(ver > 0) || ver >= 1000)
    return err("--version %s: not a firmware version such as 2.004", o.version.c_str());
  // Only the form is checked here; unlike the firmware version, this value has no range.
  strtod(o.config_version.c_str(), &end);
  if (end == o.config_version.c_str() || *end != '\0')
    return err("--config-version %s: not a version such as 1.040", o.config_version.c_str());
  // The length limit leaves room for the terminating null in the record's fixed-size model field.
  if (o.model.empty() || o.model.size() >= VERSION_MODEL_LEN || o.model.find_first_of(" \t\r\n=") != std::string::npos)
    return err("--model %s: 1 to %d characters without blanks", o.model.c_str(), VERSION_MODEL_LEN - 1);
  // The size test comes first so that "En" is refused before the lookup. Passing here is what lets
  // build_tree use the language entry without checking it.
  if (o.language.size() < 3 || language_lookup(o.language.substr(0, 3).c_str()) == nullptr)
    return err("--language %s: not a language of the camera (Kor, Eng, Tai, Chi, Rus, Jap, Spa, Ger, Fre, Ita)",
               o.language.c_str());
  if (o.kernel.empty() && o.rootfs.empty() && o.boot.empty() && o.patch.empty())
    return err("nothing to package: give at least one of --kernel, --rootfs, --boot, --patch");
  struct {
    const std::string &path;
    const char *opt;
    int flash;  // FlashImage, or -1 for the patch
  } inputs[] = {{o.kernel, "--kernel", FLASH_KERNEL}, {o.rootfs, "--rootfs", FLASH_ROOTFS},
                {o.boot, "--boot", FLASH_BOOT}, {o.patch, "--patch", -1}};
  for (const auto &in : inputs) {
    if (in.path.empty()) continue;
    if (!is_file(in.path)) return err("%s %s: no such file", in.opt, in.path.c_str());
    off_t size = file_size(in.path);
    if (size == 0) return err("%s %s: the file is empty", in.opt, in.path.c_str());
    // The patch is not a flash image; its content is reviewed after this loop.
    if (in.flash < 0) continue;
    // The boot loader is padded to whole pages here, so it is judged at its padded size.
    unsigned char head[64] = {};
    FILE *f = fopen(in.path.c_str(), "rb");
    // A file that cannot be opened gives 0 bytes, and the judgement below is told how many bytes
    // of the header are real.
    const size_t got = f ? fread(head, 1, sizeof head, f) : 0;
    if (f) fclose(f);
    const FlashImage which = static_cast<FlashImage>(in.flash);
    uint64_t judged = static_cast<uint64_t>(size);
    // The copy in the package will be padded, so a boot loader that fits by its own size but not
    // in whole pages must be caught now.
    if (which == FLASH_BOOT) judged = flash_image_footprint(which, judged);
    char why[512];
    // The boot loader is judged from its padded size and first bytes, because the padded file does
    // not exist yet. The other two are read whole from their source files, which are copied
    // unchanged.
    if (which == FLASH_BOOT) {
      if (flash_image_judge(which, judged, head, got, why, sizeof why) != 0)
        return err("%s %s: %s", in.opt, in.path.c_str(), why);
    } else {
      // The kernel's and root file system's whole check, checksums included, as the camera runs it.
      const std::string fit = image_fit(which, in.path);
      if (!fit.empty()) return err("%s %s: %s", in.opt, in.path.c_str(), fit.c_str());
    }
  }
  if (!o.patch.empty()) {
    PatchReview review;
    std::string why;
    if (!review_patch(o.patch, &review, &why))
      return err("--patch %s: not a tar.gz archive of NAND content (%s)", o.patch.c_str(), why.c_str());
    // Every refused entry is printed before the build fails, so the archive can be corrected in
    // one go.
    if (!review.refused.empty()) {
      for (const std::string &r : review.refused) err("--patch %s: %s", o.patch.c_str(), r.c_str());
      return err("--patch %s: refused: the camera unpacks the patch at / and it must stay inside /mnt/nand",
                 o.patch.c_str());
    }
  }
  // This is a note and not an error: the package is still built. The comparison is strict, so
  // 2.003 passes without the note and 2.002 gets it.
  if (!o.universal && ver < kFirmwareFloor)
    fprintf(stderr,
            "mkpackage: note: version %s is below %.3f: a camera refuses it as a downgrade (only --universal "
            "packages may go lower)\n",
            o.version.c_str(), kFirmwareFloor);
  Options opt = o;
  if (opt.flashkeeper.empty()) opt.flashkeeper = self_dir() + "/flashkeeper";
  if (!is_file(opt.flashkeeper)) return err("the flash writer %s is missing (build it, or give --flashkeeper F)", opt.flashkeeper.c_str());
  if (opt.tools.empty() && !is_file(self_dir() + "/board-standin"))
    return err("no MTD tools: give --tools DIR (flash_eraseall, nandwrite, rm, busybox for the camera)");
  for (const char *t : kTools)
    if (!opt.tools.empty() && !is_file(opt.tools + "/" + t)) return err("--tools %s: %s is missing", opt.tools.c_str(), t);
  if (!opt.sign.empty() && !is_file(opt.sign)) return err("--sign %s: no such file", opt.sign.c_str());

  // The output folder: new, or empty.
  std::string out = opt.out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (is_dir(out)) {
    DIR *d = opendir(out.c_str());
    bool empty = true;
    while (d && readdir(d) != nullptr) {
    }
    if (d) {
      rewinddir(d);
      // readdir also returns the folder itself and its parent, which do not count as content.
      while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
      closedir(d);
    }
    if (!empty) return err("--out %s exists and is not empty", out.c_str());
  } else if (access(out.c_str(), F_OK) == 0) {
    return err("--out %s exists and is not a folder", out.c_str());
  }
  // "pkg" has the parent ".", "cards/pkg" has "cards", and "/pkg" gives an empty string that the
  // next line turns into "/". The parent must exist, as mkdtemp does not create it.
  std::string parent = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/'));
  if (parent.empty()) parent = "/";
  // The temporary folder sits next to the output because rename cannot move a folder to another
  // file system.
  std::string tmpl = parent + "/.mkpackage.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return err("%s: %s", parent.c_str(), strerror(errno));
  std::string tmp = buf.data();
  int rc = build_tree(opt, tmp);
  if (rc == 0) {
    // mkdtemp creates the folder with mode 0700, which would keep other users from reading the
    // finished package.
    chmod(tmp.c_str(), 0755);
    // rmdir removes an empty folder only. If something was put there since the check above, it
    // stays, and the rename then fails instead of replacing it.
    if (is_dir(out)) rmdir(out.c_str());
    if (rename(tmp.c_str(), out.c_str()) != 0) rc = err("%s: %s", out.c_str(), strerror(errno));
  }
  // Covers a failed build and a failed rename alike, so no temporary folder is left behind on
  // purpose.
  if (rc != 0) {
    remove_tree(tmp);
    return rc;
  }
  printf("package written to %s (copy its content to the top of the card)\n", out.c_str());
  if (opt.patch.empty())
    printf("note: without --patch the boot supervisor does not find the package on its own; "
           "it is found through its patch pair\n");
  return 0;
}

// ---- verify ---------------------------------------------------------------------------------

// The check of one image as the camera makes it: "missing", "no check file", "check file too
// short", "checksum differs", "model tag", "universal tag", "no tag matches".
std::string check_image(const CRCTable *table, const std::string &image, const std::string &sue_path, int *verdict) {
  // The early returns, up to and including a differing checksum, leave *verdict as the caller set
  // it. From there on it is set according to the tag.
  if (!is_file(image)) return "missing";
  if (!is_file(sue_path)) return "no check file";
  FILE *f = fopen(sue_path.c_str(), "rb");
  unsigned char sue[SUE_FILE_LEN];
  // A check file that cannot be opened counts as one of 0 bytes and is reported as too short.
  size_t n = f ? fread(sue, 1, sizeof sue, f) : 0;
  if (f) fclose(f);
  uint32_t crc;
  if (file_crc(table, image, &crc) != 0) return "unreadable";
  // Reads four bytes with the highest first, whatever the machine's own byte order: 00 00 01 02
  // gives 258. The casts come before the shifts so that a byte of 0x80 or more is not shifted into
  // the sign bit of an int.
  auto be = [&](int i) {
    return static_cast<uint32_t>(sue[i]) << 24 | static_cast<uint32_t>(sue[i + 1]) << 16 |
           static_cast<uint32_t>(sue[i + 2]) << 8 | sue[i + 3];
  };
  // The length is tested first, so the checksum word is not assembled from bytes that were not
  // read.
  if (n < 4 || be(0) != crc) return n < 4 ? "check file too short" : "checksum differs";
  if (n < SUE_FILE_LEN) {
    *verdict = SUE_VERDICT_FAILED;
    return "check file too short";
  }
  // The first word was compared with the checksum above, so what remains is to compute the other
  // two for each tag and compare. The model tag is tried before the universal one.
  uint32_t w[3];
  sue_words(table, crc, PACKAGE_MODEL_TAG, w);
  if (be(4) == w[1] && be(8) == w[2]) {
    *verdict = SUE_VERDICT_MODEL;
    return "model tag";
  }
  sue_words(table, crc, PACKAGE_UNIVERSAL_TAG, w);
  if (be(4) == w[1] && be(8) == w[2]) {
    *verdict = SUE_VERDICT_UNIVERSAL;
    return "universal tag";
  }
  *verdict = SUE_VERDICT_FAILED;
  return "no tag matches";
}

// The boot supervisor's pair of a kind in the upgrade folder, by the camera's candidate rules.
bool supervisor_pair(const std::string &upgrade, UpgradeKind kind, std::string *image, std::string *sue) {
  std::vector<std::string> names;
  DIR *d = opendir(upgrade.c_str());
  while (d != nullptr) {
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    if (upgrade_candidate(kind, e->d_name)) names.push_back(e->d_name);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  // The pair must be unambiguous: a third matching name, or a missing partner, means that no
  // package of this kind is found.
  if (names.size() != 2) return false;
  // The comparison ignores case, since names on a card may come back as ".SUE".
  auto is_sue = [](const std::string &n) { return n.size() >= 4 && strcasecmp(n.c_str() + n.size() - 4, ".sue") == 0; };
  // Exactly one of the two has to be a check file; two images or two check files make no pair.
  if (is_sue(names[0]) == is_sue(names[1])) return false;
  *image = upgrade + "/" + (is_sue(names[0]) ? names[1] : names[0]);
  *sue = upgrade + "/" + (is_sue(names[0]) ? names[0] : names[1]);
  // For the kernel and the root file system, a check file whose name begins with the whole image
  // name does not count: uImage_QM730 with uImage_QM730.sue is rejected here. The patch is exempt,
  // so a package in this program's naming is found through its patch.
  return kind == UPGRADE_PATCH || sue->compare(0, image->size(), *image) != 0;
}

// Plays through the two stages on the camera, the boot supervisor and then the flash writer,
// printing what each would do. Findings before the hand-over clear a flag instead of returning, so
// that one run shows them together. Returns 0 when the package would run, otherwise 1.
int verify(const std::string &dir, const std::string &pubkey_hex) {
  const std::string sys = dir + "/Roadlens/System", upgrade = sys + "/upgrade";
  if (!is_dir(upgrade)) {
    printf("no package: %s/Roadlens/System/upgrade does not exist; the camera boots normally\n", dir.c_str());
    return 1;
  }
  // Shared by the checks of both stages, and freed separately on each way out below; a new return
  // has to do the same.
  CRCTable *table = static_cast<CRCTable *>(malloc(sizeof(CRCTable)));
  if (table == nullptr) return err("out of memory");
  makeCRCtable(table, PACKAGE_POLY);
  bool hand_over = true;

  // The boot supervisor: the first kind whose pair passes.
  int sv_verdict = 0;
  std::string found;
  for (UpgradeKind k : {UPGRADE_KERNEL, UPGRADE_ROOTFS, UPGRADE_PATCH}) {
    std::string image, sue;
    // A kind without a proper pair is skipped, and so is one whose pair fails its check: the next
    // kind still gets its turn.
    if (!supervisor_pair(upgrade, k, &image, &sue)) continue;
    int v = sv_verdict;
    std::string what = check_image(table, image, sue, &v);
    sv_verdict = v;
    if (what == "model tag" || what == "universal tag") {
      found = image.substr(image.rfind('/') + 1) + " (" + what + ")";
      break;
    }
  }
  if (found.empty()) {
    printf("boot supervisor: no image pair passes its check: it boots normally and leaves the card as it is\n");
    hand_over = false;
  } else {
    printf("boot supervisor: package found through %s\n", found.c_str());
  }

  VERSION_INFO v{};
  std::string vpath = dir + "/Roadlens/Config/version.bin";
  FILE *f = fopen(vpath.c_str(), "r");
  // The header is tested before the record is read, so v keeps its zeroes when the file is
  // something else.
  bool have_record = f != nullptr && version_has_header(f);
  if (have_record) version_read(f, &v, 0);
  if (f) fclose(f);
  if (!have_record) {
    printf("version record: %s is missing or not a version record: the card would be initialised\n", vpath.c_str());
    hand_over = false;
  } else {
    printf("version record: firmware %.3f, model %s, language %s\n", v.firmware_version, v.firmware_model,
           v.firmware_language);
    // The model and version tests apply when a pair was found with the model tag. A universal
    // package skips both, which is what lets it carry another model or an older version.
    if (hand_over && sv_verdict != SUE_VERDICT_UNIVERSAL && strcmp(v.firmware_model, PACKAGE_MODEL_TAG) != 0) {
      printf("boot supervisor: wrong model: it prompts and checks again, without end\n");
      hand_over = false;
    }
    if (hand_over && sv_verdict != SUE_VERDICT_UNIVERSAL && v.firmware_version < kFirmwareFloor) {
      printf("boot supervisor: downgrade below %.3f refused: the card would be initialised\n", kFirmwareFloor);
      hand_over = false;
    }
  }
  // When both names are present, flashkeeper wins and the looping one is ignored.
  std::string writer = is_file(sys + "/flashkeeper") ? "flashkeeper" : is_file(sys + "/flashkeeperlooping") ? "flashkeeperlooping" : "";
  if (writer.empty()) {
    printf("flash writer: missing (Roadlens/System/flashkeeper or flashkeeperlooping)\n");
    hand_over = false;
  }
  if (is_file(sys + "/" + PACKAGE_MANIFEST)) {
    // Without a key there is nothing to check against, so a signed package gets a remark and the
    // result is unaffected.
    if (pubkey_hex.empty()) {
      printf("signature: the package is signed; give --pubkey HEX to check it as a camera built with that key\n");
    } else {
      unsigned char key[PACKAGE_PUBKEY_LEN];
      std::string why;
      if (!package_pubkey_parse(pubkey_hex.c_str(), key)) {
        free(table);
        return err("--pubkey: 64 hex digits expected");
      }
      if (package_manifest_check(sys, key, &why) == 0) {
        printf("signature: good, every file matches the manifest\n");
      } else {
        printf("signature: REFUSED (%s): a camera built with this key does not hand over\n", why.c_str());
        hand_over = false;
      }
    }
  } else if (!pubkey_hex.empty()) {
    // A key was given but the package has no manifest. That counts as a refusal, unlike the
    // opposite case above.
    printf("signature: none: a camera built with a package key does not hand over\n");
    hand_over = false;
  }
  // The comparison below adds half a thousandth before cutting off: 2.003 becomes 2003.5 and then
  // 2003, even if the stored value lies a hair under it. A record of 2.004 gives 2004 and so
  // differs.
  if (!hand_over) {
    // Without a hand-over the boot goes on to the card's version check: a record whose firmware
    // version (in thousandths) or model differs from the camera's is rewritten, and the package
    // folder is deleted with it.
    if (have_record && (std::floor((v.firmware_version + 0.0005) * 1000) != std::floor((kFirmwareFloor + 0.0005) * 1000) ||
                        strcmp(v.firmware_model, PACKAGE_MODEL_TAG) != 0))
      printf("boot supervisor: the card's version record (%.3f, model %s) differs from the camera's (%.3f, %s): it "
             "rewrites the record and deletes Roadlens/System/upgrade\n",
             v.firmware_version, v.firmware_model, kFirmwareFloor, PACKAGE_MODEL_TAG);
    printf("result: the camera would NOT run this package\n");
    free(table);
    return 1;
  }
  printf("boot supervisor: hands over to Roadlens/System/%s%s\n", writer.c_str(),
         writer == "flashkeeperlooping" ? " (looping: the package stays, no restart)" : "");

  // The flash writer, in its order: every image is checked before anything is erased.
  int verdict = 0;
  struct {
    const char *name, *what;
    int flash;  // FlashImage, or -1 for the patch
  } kinds[] = {{kPatch, "patch", -1}, {kKernel, "kernel", FLASH_KERNEL}, {kRootfs, "root file system", FLASH_ROOTFS},
               {kBoot, "boot loader", FLASH_BOOT}};
  std::vector<std::string> writes;
  bool patch = false, refused = false;
  PatchReview review;
  for (const auto &k : kinds) {
    std::string image = upgrade + "/" + k.name;
    // An image that is absent is no error, since a package may carry any selection of the four.
    if (access(image.c_str(), F_OK) != 0) continue;  // not carried
    std::string sue = image + ".sue";
    // The patch has two accepted check file names. patch_QM730.bin.sue, which this program writes,
    // comes first, and patch_QM730.sue is used when that one is absent.
    if (k.flash < 0 && !is_file(sue) && is_file(upgrade + "/patch_QM730.sue")) sue = upgrade + "/patch_QM730.sue";
    std::string what = check_image(table, image, sue, &verdict);
    bool ok = what == "model tag" || what == "universal tag";
    // The content is examined once checksum and tag are right, so the reason printed is the first
    // obstacle found.
    if (ok && k.flash >= 0) {
      std::string fit = image_fit(static_cast<FlashImage>(k.flash), image);
      if (!fit.empty()) {
        what = fit;
        ok = false;
      }
    }
    // Only the root file system is tied to these two card tools, so a package without it passes
    // even if they are missing.
    if (ok && k.flash == FLASH_ROOTFS && (!is_file(sys + "/flash_eraseall") || !is_file(sys + "/nandwrite"))) {
      what = "the card lacks flash_eraseall or nandwrite";
      ok = false;
    }
    if (ok && k.flash < 0) {
      std::string why;
      if (!review_patch(image, &review, &why)) {
        what = "not a tar.gz archive (" + why + ")";
        ok = false;
      } else if (!review.refused.empty()) {
        what = review.refused[0];
        ok = false;
      }
    }
    // The width of 16 is the length of "root file system", the longest label, and keeps the
    // columns aligned.
    printf("flash writer: %-16s %s: %s\n", k.what, k.name, what.c_str());
    if (!ok) {
      // The loop goes on after a failure so that the report covers the remaining images as well;
      // the refusal as a whole follows below.
      refused = true;
      continue;
    }
    if (k.flash < 0) patch = true;
    else writes.push_back(k.what);
  }
  if (refused) {
    printf("flash writer: refuses the whole package before it erases anything: nothing is written, the package is "
           "set aside in Roadlens/System/upgrade_refused and the camera restarts with its firmware as it is\n");
    printf("result: the camera would NOT write this package\n");
    free(table);
    return 1;
  }
  // Reaching this point means the supervisor either accepted model and version or skipped them for
  // a universal pair. This test therefore matters when the supervisor found a universal pair but
  // the verdict left by the image loop is not universal.
  if (verdict != SUE_VERDICT_UNIVERSAL && have_record &&
      (strcmp(v.firmware_model, PACKAGE_MODEL_TAG) != 0 || v.firmware_version < kFirmwareFloor)) {
    printf("flash writer: the version record is refused (model %s, version %.3f): prompt 11, nothing is written, the "
           "package is set aside in Roadlens/System/upgrade_refused and the camera restarts with its firmware as it is\n",
           v.firmware_model, v.firmware_version);
    free(table);
    return 1;
  }
  // The review was filled while the patch was checked above, and it has content only when a patch
  // was accepted.
  if (patch) {
    std::string list;
    for (const std::string &fo : review.voices) list += (list.empty() ? "" : ", ") + fo;
    printf("flash writer: installs the patch when /mnt/nand is yaffs2; voice folders it brings: %s%s\n",
           list.empty() ? "none" : list.c_str(),
           review.voices.empty()
               ? ""
               : (" (first: " + review.voices[0] + "; a Kor or Rus camera needs its own folder first)").c_str());
  }
  std::string list;
  for (const std::string &w : writes) list += (list.empty() ? "" : ", ") + w;
  printf("flash writer: writes %s\n", list.empty() ? "no image" : list.c_str());
  // A missing prompt is reported but does not change the result.
  for (const char *p : {"system_reboot.wav", "upgrade_complete.wav"})
    if (!is_file(sys + "/" + p)) printf("flash writer: prompt %s is missing (it stays silent there)\n", p);
  printf("result: the camera would run this package\n");
  free(table);
  return 0;
}

// Prints just the hex key on stdout, with errors on stderr, so the output can be handed directly
// to --pubkey.
int pubkey(const std::string &path) {
  EVP_PKEY *key = load_private_key(path);
  if (key == nullptr) return 1;
  std::string hex = public_hex(key);
  EVP_PKEY_free(key);
  if (hex.empty()) return err("%s: cannot take its public key", path.c_str());
  printf("%s\n", hex.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Help is looked for before anything else, so it works in any position, including after verify
  // or pubkey.
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return usage(stdout, 0);
  // The subcommands are recognised as the first argument only and take an exact number of
  // arguments, so --pubkey has to follow the folder.
  if (argc >= 2 && strcmp(argv[1], "verify") == 0) {
    if (argc == 3) return verify(argv[2], "");
    if (argc == 5 && strcmp(argv[3], "--pubkey") == 0) return verify(argv[2], argv[4]);
    return usage();
  }
  if (argc >= 2 && strcmp(argv[1], "pubkey") == 0) return argc == 3 ? pubkey(argv[2]) : usage();
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves the loop index past it, which works
    // because i is captured by reference. False means the command line ended. An option given
    // twice keeps its last value.
    auto value = [&](std::string *dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--out") ok = value(&o.out);
    else if (a == "--kernel") ok = value(&o.kernel);
    else if (a == "--rootfs") ok = value(&o.rootfs);
    else if (a == "--boot") ok = value(&o.boot);
    else if (a == "--patch") ok = value(&o.patch);
    else if (a == "--version") ok = value(&o.version);
    else if (a == "--model") ok = value(&o.model);
    else if (a == "--language") ok = value(&o.language);
    else if (a == "--config-version") ok = value(&o.config_version);
    else if (a == "--flashkeeper") ok = value(&o.flashkeeper);
    else if (a == "--tools") ok = value(&o.tools);
    else if (a == "--prompts") ok = value(&o.prompts);
    else if (a == "--sign") ok = value(&o.sign);
    else if (a == "--universal") o.universal = true;
    else if (a == "--looping") o.looping = true;
    else if (a == "-h" || a == "--help") return usage(stdout, 0);
    else {
      err("unknown argument %s", a.c_str());
      return usage();
    }
    // Tested once here for the whole chain above; options without a value leave ok true.
    if (!ok) {
      err("%s needs a value", a.c_str());
      return usage();
    }
  }
  return build(o);
}
