#!/usr/bin/env bash
# Makes the factory content of a board's NAND data partition (/mnt/nand) except the voices:
#   make_nand.sh DASHCFG OUT_DIR
# OUT_DIR/System: config.ini (every key, factory values), version.bin (firmware 2.003, model 730,
#   config 1.04, English) and system_language;
# OUT_DIR/default: the factory card image default_sd.tgz (the "Roadlens" folder tree with its
#   Config/config.ini and Config/version.bin) and the per-language default configuration folders
#   config_eng, config_twn, ... that the boot supervisor copies onto a new card.
set -euo pipefail
dashcfg=$1 out=$2

firmware=2.003 model=730 config=1.04
mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "${out%/}.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/System" "$tmp/default"
"$dashcfg" defaults > "$tmp/System/config.ini"
"$dashcfg" version --firmware $firmware --model $model --config $config --lang ENG "$tmp/System/version.bin"
printf 'English\r\n' > "$tmp/System/system_language"

# Per-language defaults: the factory configuration with the time zone of the language's home
# region (index into the camera's zone table) and a version record in that language.
while read -r folder lang zone; do
  d="$tmp/default/$folder"
  mkdir -p "$d"
  sed "s/^TimeZone=.*/TimeZone=$zone/" "$tmp/System/config.ini" > "$d/config.ini"
  grep -q "^TimeZone=$zone\$" "$d/config.ini"
  "$dashcfg" version --firmware $firmware --model $model --config $config --lang "$lang" "$d/version.bin"
done <<'LANGS'
config_eng ENG 317
config_twn TWN 259
config_chn CHN 257
config_jap JPN 264
config_ger GER 299
config_spa SPN 319
config_fre FRE 326
config_ita ITA 330
LANGS

# The factory card image: what a new or re-initialised card holds.
card="$tmp/card"
mkdir -p "$card/Roadlens/Config" "$card/Roadlens/System" "$card/Roadlens/Record"
cp "$tmp/System/config.ini" "$tmp/System/version.bin" "$card/Roadlens/Config/"
tar -czf "$tmp/default/default_sd.tgz" --owner=0 --group=0 --numeric-owner --sort=name \
    --mtime='2026-01-01 00:00:00Z' -C "$card" Roadlens
rm -rf "$card"

rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
