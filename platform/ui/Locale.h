// The user's preferred languages and the writing direction of a language.
#pragma once

#include <string>
#include <vector>

namespace velmo::ui {

enum class CharacterDirection : int64_t { Unknown = 0, RightToLeft = 1, LeftToRight = 2 };

namespace Locale {
// From $VELMO_LANGUAGES ("ar:en", most preferred first), else {"en"}.
std::vector<std::string> preferredLanguages();
// The default writing direction of a language code ("ar", "he-IL", "en_US").
CharacterDirection characterDirectionForLanguage(const std::string& language);
}  // namespace Locale

}  // namespace velmo::ui
