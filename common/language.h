// The languages the device speaks: the three-letter code kept in "system_language" and in the
// version record ("Eng"), and the folder of its voice prompts under "/mnt/nand/voices" ("ENG").
#pragma once

struct Language {
  const char *code;    // "Kor", "Eng", ...
  const char *folder;  // "KOR", "ENG", ...
};

constexpr int LANGUAGE_COUNT = 10;
extern const Language language_table[LANGUAGE_COUNT];

// The language whose code equals the first three letters of `text` (case-sensitive, as the
// device compares them); nullptr when none does.
const Language *language_by_code(const char *text);

// The language named by its code or its folder name, in any case ("eng", "ENG", "TWN", "Tai");
// nullptr when none. For tools that take a language from a person.
const Language *language_lookup(const char *name);
