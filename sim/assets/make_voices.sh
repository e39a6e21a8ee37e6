#!/usr/bin/env bash
# Makes the voice prompt folders of one language for the board's NAND:
#   make_voices.sh FOLDER OUT_DIR PROMPTS_DIR
# FOLDER is the language's voice folder name (ENG, KOR, ...). OUT_DIR/WOMAN and OUT_DIR/MAN get
# one spoken WAVE file (8000 Hz, mono, 16-bit PCM) for every prompt the recorder, the boot
# supervisor and the flash writer play, spoken by espeak-ng. Phrases come from
# PROMPTS_DIR/FOLDER.txt; a language without its own phrase takes the English one (ENG.txt).
set -euo pipefail
folder=$1 out=$2 prompts=$3

case $folder in
  ENG) voice=en-gb ;;  KOR) voice=ko ;;   TWN) voice=cmn ;;  CHN) voice=cmn ;;  RUS) voice=ru ;;
  JPN) voice=ja ;;     SPN) voice=es ;;   GER) voice=de ;;   FRE) voice=fr-fr ;; ITA) voice=it ;;
  *) echo "make_voices.sh: unknown voice folder $folder" >&2; exit 2 ;;
esac

# Phrase of prompt file $1 in this language, or the English one.
phrase() {
  local line=""
  if [ -f "$prompts/$folder.txt" ]; then line=$(grep -F -m1 -- "$1|" "$prompts/$folder.txt" || true); fi
  if [ -z "$line" ]; then line=$(grep -F -m1 -- "$1|" "$prompts/ENG.txt"); fi
  printf '%s' "${line#*|}"
}

mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "${out%/}.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for who in WOMAN MAN; do
  if [ $who = WOMAN ]; then variant=f3; else variant=m3; fi
  mkdir -p "$tmp/$who"
  grep -v '^#' "$prompts/ENG.txt" | cut -d'|' -f1 | while IFS= read -r name; do
    [ -n "$name" ] || continue
    text=$(phrase "$name")
    dst="$tmp/$who/$name"
    if [ "$text" = beep ]; then
      sox -q -n -r 8000 -b 16 -c 1 -e signed-integer "$dst" synth 0.25 sine 1200 vol 0.6
    else
      espeak-ng -v "$voice+$variant" -s 150 -w "$tmp/speech.wav" -- "$text"
      sox -q -G "$tmp/speech.wav" -r 8000 -b 16 -c 1 -e signed-integer "$dst"
    fi
  done
done
rm -f "$tmp/speech.wav"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
mv "$tmp" "$out"
trap - EXIT
