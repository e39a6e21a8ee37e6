// The table of device languages and their voice folders.
#include "language.h"

#include <string.h>
#include <strings.h>

// Maps languages to voice folders by linear search, strict for stored codes and lenient for typed
// names; Korean must stay in row 0, which readConfig uses for an unknown language.
const Language language_table[LANGUAGE_COUNT] = {
    {"Kor", "KOR"}, {"Eng", "ENG"}, {"Tai", "TWN"}, {"Chi", "CHN"}, {"Rus", "RUS"},
    {"Jap", "JPN"}, {"Ger", "GER"}, {"Spa", "SPN"}, {"Fre", "FRE"}, {"Ita", "ITA"},
};

const Language *language_by_code(const char *text) {
  if (!text) return nullptr;
  for (const Language &l : language_table) {
    // Comparing three characters lets "German" or "Eng\n" match.
    if (strncmp(text, l.code, 3) == 0) return &l;
  }
  return nullptr;
}

const Language *language_lookup(const char *name) {
  if (!name) return nullptr;
  for (const Language &l : language_table) {
    if (strcasecmp(name, l.code) == 0 || strcasecmp(name, l.folder) == 0) return &l;
  }
  return nullptr;
}
