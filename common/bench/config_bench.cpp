// Speed of the configuration parser, the version reader and the password cipher (the camera's
// start-up reads and what dashcfg does per call).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "bb_config.h"
#include "cipher.h"
#include "version.h"

namespace {

// Times four operations: parsing a configuration, reading a version text, and enciphering and
// deciphering a password. The two text benchmarks prepare their input once in memory and open a
// fresh stream over it in each iteration, so opening and closing that stream is part of the
// measured time.
std::string factory_text() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  config_write_factory(f);
  // Closing the memory stream makes buf and len final; the buffer then belongs to this function,
  // which frees it after copying.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

void BM_ParseFactoryConfig(benchmark::State &state) {
  std::string text = factory_text();
  BBConfig cfg, defs;
  const ConfigEnv env = {false, nullptr, nullptr, nullptr, nullptr};
  for (auto _ : state) {
    FILE *f = fmemopen(text.data(), text.size(), "r");
    config_parse_stream(f, &cfg, &defs, &env);
    fclose(f);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseFactoryConfig);

void BM_ReadVersion(benchmark::State &state) {
  std::string text =
      "[firmware]\r\nversion = 2.003\r\nmodel = 730\r\nlanguage = Eng\r\n[software]\r\nversion = 2.003\r\n"
      "model = 730\r\nlanguage = Eng\r\n[config]\r\nversion = 1.040\r\nmodel = 730\r\n";
  for (auto _ : state) {
    VERSION_INFO v;
    // Cleared in each pass so that no field from the previous read carries over.
    memset(&v, 0, sizeof v);
    FILE *f = fmemopen(text.data(), text.size(), "r");
    version_read(f, &v);
    fclose(f);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadVersion);

void BM_EncipherPassword(benchmark::State &state) {
  unsigned char enc[32];
  for (auto _ : state) {
    password_encipher("a password", enc);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_EncipherPassword);

void BM_DecipherPassword(benchmark::State &state) {
  unsigned char enc[32];
  // The hexadecimal text is prepared before the timed loop, so only deciphering is measured.
  password_encipher("a password", enc);
  char hex[65], raw[33];
  password_hex(enc, hex);
  for (auto _ : state) {
    DecryptPasswd(hex, raw);
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_DecipherPassword);

}  // namespace

BENCHMARK_MAIN();
