/*
 * Splits the language preference list out of the environment and derives a writing direction from
 * the base part of a language code.
 */
#include "ui/Locale.h"

#include <cstdlib>
#include <set>

namespace velmo::ui::Locale {

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  const char* env = std::getenv("VELMO_LANGUAGES");
  std::string s = env ? env : "";
  size_t start = 0;
  // Empty entries are skipped, so "ar::en" gives {"ar", "en"}. After the last entry start becomes
  // size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  if (out.empty()) out.push_back("en");
  return out;
}

CharacterDirection characterDirectionForLanguage(const std::string& language) {
  static const std::set<std::string> rtl{"ar", "arc", "ckb", "dv", "fa", "he", "iw",
                                         "ks", "ps",  "sd",  "ug", "ur", "yi"};
  if (language.empty()) return CharacterDirection::Unknown;
  // "en_US" is cut to "en"; without a separator the whole code is kept.
  std::string base = language.substr(0, language.find_first_of("-_"));
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rtl.count(base) ? CharacterDirection::RightToLeft : CharacterDirection::LeftToRight;
}

}  // namespace velmo::ui::Locale
