// dashcfg: the PC tool for the camera's configuration and version records.
//
//   dashcfg show [--mac AA:BB:CC:DD:EE:FF] FILE   the configuration record the camera builds from FILE,
//                                                 written as a config.ini with the record's names beside
//   dashcfg encrypt PASSWORD|-                    the stored form of a password (- reads a line)
//   dashcfg decrypt HEX                           the password of a stored form
//   dashcfg defaults                              a complete factory config.ini
//   dashcfg version --firmware V --model M --config V --lang L
//                   [--software V] [--software-model M] [--software-lang L] [--config-model M] OUT
//   dashcfg version-show FILE                     the fields of a version.bin
//
// It runs the camera's own parsers on files of the PC (no board needed). Mixer keys are reported,
// never run. Bad input: a message on stderr and exit status 2; a failed write: exit status 1.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include <openssl/crypto.h>

#include "bb_config.h"
#include "cipher.h"
#include "language.h"
#include "version.h"

namespace {

constexpr int kBadInput = 2;
constexpr int kFailed = 1;

int usage(FILE *to = stderr) {
  fprintf(to,
          "usage: dashcfg show [--mac AA:BB:CC:DD:EE:FF] FILE\n"
          "       dashcfg encrypt PASSWORD|-\n"
          "       dashcfg decrypt HEX\n"
          "       dashcfg defaults\n"
          "       dashcfg version --firmware V --model M --config V --lang L [--software V]\n"
          "                       [--software-model M] [--software-lang L] [--config-model M] OUT\n"
          "       dashcfg version-show FILE\n");
  return kBadInput;
}

int bad(const char *fmt, const char *arg) {
  fprintf(stderr, "dashcfg: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n");
  return kBadInput;
}

// ---- show ----------------------------------------------------------------------------------

struct ShowCtx {
  bool have_mac;
  unsigned char mac[6];
  bool asked_mac;
};
ShowCtx g_show;

int show_address(const char *, char *ip, unsigned char *mac) {
  g_show.asked_mac = true;
  ip[0] = '\0';
  if (!g_show.have_mac) {
    memset(mac, 0, 6);
    return -1;
  }
  memcpy(mac, g_show.mac, 6);
  return 1;
}

void show_mixer(const char *cmd, void *) { fprintf(stderr, "dashcfg: mixer command (not run here): %s\n", cmd); }

// Tells the user about lines the camera reads differently from what they probably meant. The
// record printed is unaffected: it is what the camera builds.
void lint(FILE *f, const char *file) {
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int no = 0;
  while ((len = getline(&line, &cap, f)) >= 0) {
    ++no;
    const char *p = line;
    if (no == 1 && len >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
      fprintf(stderr, "dashcfg: %s:1: starts with a byte-order mark: the camera does not read its first line as a key\n", file);
      p += 3;
    }
    std::string text(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > static_cast<size_t>(BB_LINE_BUF - 1))
      fprintf(stderr, "dashcfg: %s:%d: longer than %d characters: the camera reads the rest as another line\n", file, no,
              BB_LINE_BUF - 1);
    if (text.find('=') == std::string::npos) continue;
    const size_t b = text.find_first_not_of(" \t\v\f\r");
    const size_t e = text.find_first_of(" \t\v\f\r", b);
    const std::string word = b == std::string::npos ? "" : text.substr(b, e == std::string::npos ? e : e - b);
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      fprintf(stderr, "dashcfg: %s:%d: blanks around \"=\": the camera ignores this line\n", file, no);
      continue;
    }
    const std::string name = word.substr(0, eq);
    const char *key = config_match_key(name.c_str());
    if (!key) {
      if (name != "looping" && name != "magic")
        fprintf(stderr, "dashcfg: %s:%d: unknown key %s: ignored\n", file, no, name.c_str());
    } else if (name != key) {
      fprintf(stderr, "dashcfg: %s:%d: %s is read as %s\n", file, no, name.c_str(), key);
    }
    char note[BB_LINE_BUF + 160];
    if (key && config_line_adjustment(text.c_str(), note, sizeof note))
      fprintf(stderr, "dashcfg: %s:%d: %s\n", file, no, note);
  }
  free(line);
}

// A config.ini is a few kilobytes; more than this is not one (and /dev/zero never ends).
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// The whole file in memory, at most kMaxConfigBytes. false with a message.
bool read_bounded(const char *file, std::string *data) {
  FILE *f = fopen(file, "rb");
  if (!f) {
    fprintf(stderr, "dashcfg: cannot open %s: %s\n", file, strerror(errno));
    return false;
  }
  data->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    data->append(buf, n);
    if (data->size() > kMaxConfigBytes) {
      fclose(f);
      fprintf(stderr, "dashcfg: %s: more than %zu bytes: not a config.ini\n", file, kMaxConfigBytes);
      return false;
    }
  }
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    fprintf(stderr, "dashcfg: cannot read %s\n", file);
    return false;
  }
  return true;
}

bool parse_mac(const char *s, unsigned char mac[6]) {
  unsigned v[6];
  char tail;
  if (sscanf(s, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  if (strlen(s) != 17) return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  return true;
}

int cmd_show(int argc, char **argv) {
  const char *file = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--mac") == 0) {
      if (i + 1 >= argc || !parse_mac(argv[i + 1], g_show.mac)) return bad("--mac wants AA:BB:CC:DD:EE:FF", "");
      g_show.have_mac = true;
      ++i;
    } else if (!file) {
      file = argv[i];
    } else {
      return usage();
    }
  }
  if (!file) return usage();
  std::string data;
  if (!read_bounded(file, &data)) return kBadInput;
  FILE *f = data.empty() ? fopen("/dev/null", "r") : fmemopen(&data[0], data.size(), "r");
  if (!f) {
    fprintf(stderr, "dashcfg: cannot read %s: %s\n", file, strerror(errno));
    return kBadInput;
  }
  BBConfig cfg, defs;
  const ConfigEnv env = {false, show_mixer, show_address, nullptr, nullptr};
  const int rc = config_parse_stream(f, &cfg, &defs, &env);
  if (rc != 0) {
    fclose(f);
    fprintf(stderr, "dashcfg: cannot read %s\n", file);
    return kBadInput;
  }
  rewind(f);
  lint(f, file);
  fclose(f);
  if (g_show.asked_mac && !g_show.have_mac) {
    fprintf(stderr,
            "dashcfg: ap_ssid is empty: the camera appends its wlan0 MAC address; shown with zeros "
            "(give --mac)\n");
  }
  if (config_write_record(stdout, &cfg) != 0) return kFailed;
  return fflush(stdout) == 0 ? 0 : kFailed;
}

// ---- passwords -----------------------------------------------------------------------------

int cmd_encrypt(int argc, char **argv) {
  if (argc != 1) return usage();
  std::string pw = argv[0];
  if (pw == "-") {
    // One line, read byte by byte up to a bound: a NUL inside would cut the password short
    // without a word, so it is refused.
    pw.clear();
    int c;
    bool any = false;
    while ((c = getchar()) != EOF && c != '\n') {
      any = true;
      if (c == '\0') return bad("the password on standard input holds a NUL byte%s", "");
      pw.push_back(static_cast<char>(c));
      if (pw.size() > static_cast<size_t>(PASSWD_MAX) + 1) break;
    }
    if (!any && c == EOF) return bad("no password on standard input%s", "");
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  }
  if (pw.size() > static_cast<size_t>(PASSWD_MAX)) return bad("a password holds at most 32 bytes%s", "");
  for (const char ch : pw) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return bad("a password holds no control characters%s", "");
  }
  unsigned char enc[PASSWD_BLOCK];
  if (password_encipher(pw.c_str(), enc) != 1) {
    fprintf(stderr, "dashcfg: the cipher failed\n");
    return kFailed;
  }
  char hex[PASSWD_HEX_LEN + 1];
  password_hex(enc, hex);
  printf("%s\n", hex);
  return fflush(stdout) == 0 ? 0 : kFailed;
}

// See cmd_decrypt.
bool looks_like_password(const unsigned char *b) {
  size_t n = 0;
  while (n < PASSWD_BLOCK && b[n] != 0) ++n;
  for (size_t i = n; i < PASSWD_BLOCK; ++i)
    if (b[i] != 0) return false;
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c < 0x20 || c == 0x7f) return false;
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || (len == 2 && c < 0xC2) || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

int cmd_decrypt(int argc, char **argv) {
  if (argc != 1) return usage();
  const char *hex = argv[0];
  if (strlen(hex) != PASSWD_HEX_LEN || strspn(hex, "0123456789abcdefABCDEF") != PASSWD_HEX_LEN)
    return bad("a stored password is 64 hexadecimal digits: %s", hex);
  char raw[PASSWD_BLOCK + 1];
  if (DecryptPasswd(hex, raw) != 0) {
    fprintf(stderr, "dashcfg: the cipher failed\n");
    return kFailed;
  }
  // A stored password is the password padded with zero bytes to the block: text without control
  // characters, valid UTF-8, then only zeros. Anything else is not one (and is not printed).
  if (!looks_like_password(reinterpret_cast<const unsigned char *>(raw))) {
    OPENSSL_cleanse(raw, sizeof raw);
    return bad("not a stored password: %s", hex);
  }
  printf("%s\n", raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return fflush(stdout) == 0 ? 0 : kFailed;
}

// ---- defaults ------------------------------------------------------------------------------

int cmd_defaults(int argc, char **) {
  if (argc != 0) return usage();
  return config_write_factory(stdout) == 0 ? 0 : kFailed;
}

// ---- version.bin ---------------------------------------------------------------------------

bool parse_version_number(const char *s, double *out) {
  char *end = nullptr;
  errno = 0;
  const double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !isfinite(v) || v < 0 || v >= 1e6) return false;
  *out = v;
  return true;
}

bool plain_word(const char *s, size_t max) {
  const size_t n = strlen(s);
  if (n == 0 || n > max) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

int cmd_version(int argc, char **argv) {
  static const char *const kOptions[] = {"--firmware", "--model", "--config", "--lang", "--software",
                                         "--software-model", "--software-lang", "--config-model"};
  std::map<std::string, std::string> opt;
  const char *out = nullptr;
  for (int i = 0; i < argc; ++i) {
    bool known = false;
    for (const char *o : kOptions) known = known || strcmp(argv[i], o) == 0;
    if (known) {
      if (i + 1 >= argc) return bad("%s wants a value", argv[i]);
      opt[argv[i]] = argv[i + 1];
      ++i;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return bad("unknown option %s", argv[i]);
    } else if (!out) {
      out = argv[i];
    } else {
      return usage();
    }
  }
  for (const char *o : {"--firmware", "--model", "--config", "--lang"}) {
    if (!opt.count(o)) return bad("version needs %s", o);
  }
  if (!out) return bad("version needs the output file%s", "");
  if (!opt.count("--software")) opt["--software"] = opt["--firmware"];
  if (!opt.count("--software-model")) opt["--software-model"] = opt["--model"];
  if (!opt.count("--config-model")) opt["--config-model"] = opt["--model"];
  if (!opt.count("--software-lang")) opt["--software-lang"] = opt["--lang"];

  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  struct {
    const char *name;
    double *field;
  } nums[] = {{"--firmware", &v.firmware_version}, {"--software", &v.software_version}, {"--config", &v.config_version}};
  for (auto &n : nums) {
    if (!parse_version_number(opt[n.name].c_str(), n.field)) return bad("%s wants a version number such as 2.003", n.name);
  }
  struct {
    const char *name;
    char *field;
  } models[] = {{"--model", v.firmware_model}, {"--software-model", v.software_model}, {"--config-model", v.config_model}};
  for (auto &m : models) {
    if (!plain_word(opt[m.name].c_str(), VERSION_MODEL_LEN - 1))
      return bad("%s wants 1 to 15 characters without blanks", m.name);
    strcpy(m.field, opt[m.name].c_str());
  }
  struct {
    const char *name;
    char *field;
  } langs[] = {{"--lang", v.firmware_language}, {"--software-lang", v.software_language}};
  for (auto &l : langs) {
    // The record holds the language code the device compares ("Eng"); a voice folder name
    // ("ENG") or any case is taken too.
    const Language *lang = language_lookup(opt[l.name].c_str());
    if (!lang) {
      fprintf(stderr, "dashcfg: %s: unknown language %s (one of", l.name, opt[l.name].c_str());
      for (const Language &x : language_table) fprintf(stderr, " %s", x.code);
      fprintf(stderr, ")\n");
      return kBadInput;
    }
    strcpy(l.field, lang->code);
  }

  if (strcmp(out, "-") == 0) return version_write(stdout, &v) == 0 ? 0 : kFailed;
  // Written beside the target and renamed over it, so a failed write leaves the old record.
  const std::string tmp = std::string(out) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "dashcfg: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return kFailed;
  }
  int rc = version_write(f, &v);
  if (fsync(fileno(f)) != 0) rc = -1;
  if (fclose(f) != 0) rc = -1;
  if (rc != 0 || rename(tmp.c_str(), out) != 0) {
    fprintf(stderr, "dashcfg: cannot write %s: %s\n", out, strerror(errno));
    unlink(tmp.c_str());
    return kFailed;
  }
  return 0;
}

int cmd_version_show(int argc, char **argv) {
  if (argc != 1) return usage();
  FILE *f = fopen(argv[0], "r");
  if (!f) {
    fprintf(stderr, "dashcfg: cannot open %s: %s\n", argv[0], strerror(errno));
    return kBadInput;
  }
  VERSION_INFO v;
  memset(&v, 0, sizeof v);
  const int sections = version_read(f, &v);
  fclose(f);
  if (sections == 0) return bad("%s is not a version record", argv[0]);
  if (sections < 3) fprintf(stderr, "dashcfg: %s: only %d of 3 sections read\n", argv[0], sections);
  printf("firmware_version=%0.3f\nsoftware_version=%0.3f\nconfig_version=%0.3f\n", v.firmware_version,
         v.software_version, v.config_version);
  printf("firmware_model=%s\nsoftware_model=%s\nconfig_model=%s\n", v.firmware_model, v.software_model,
         v.config_model);
  printf("firmware_language=%s\nsoftware_language=%s\n", v.firmware_language, v.software_language);
  return fflush(stdout) == 0 ? 0 : kFailed;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  // --help (or -h) anywhere, also after a command: the usage, before any file is read or written.
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
  const std::string cmd = argv[1];
  char **rest = argv + 2;
  const int n = argc - 2;
  if (cmd == "show") return cmd_show(n, rest);
  if (cmd == "encrypt") return cmd_encrypt(n, rest);
  if (cmd == "decrypt") return cmd_decrypt(n, rest);
  if (cmd == "defaults") return cmd_defaults(n, rest);
  if (cmd == "version") return cmd_version(n, rest);
  if (cmd == "version-show") return cmd_version_show(n, rest);
  if (cmd == "help") {
    usage(stdout);
    return 0;
  }
  fprintf(stderr, "dashcfg: unknown command %s\n", cmd.c_str());
  return usage();
}
