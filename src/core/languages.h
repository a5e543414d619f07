// The user's languages, as tags that name folders of the module archive: "de", "zh_TW", "pt_BR",
// the fallbacks "zh", "pt", "es_ES", and "en" for the archive's root.
//
// On this platform the user's language comes from the environment, as the C library reads it
// for messages: the colon-separated list in LANGUAGE, unless the message locale is "C" or
// "POSIX", else the message locale itself (the first of LC_ALL, LC_MESSAGES and LANG that is
// set). Code sets and modifiers ("de_DE.UTF-8@euro") are dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/sync/mutex.h"

namespace Common {

// A locale name "ll_CC" from a locale text of the environment ("de_DE.UTF-8@euro" gives
// "de_DE"); empty for "C", "POSIX" or an empty text.
std::string GetLocaleName(const std::string& localeText);

// The tag of a locale name: the empty tag below 2 characters; the first alias whose key begins
// the text ("zh_HK" gives "zh_TW", "en_UK" gives "en_GB", ...); otherwise the first two characters.
std::string NormalizeLanguageName(const char* text);

// The user's languages in order of preference, as tags; `getenv` reads the environment.
std::vector<std::string> GetPreferredUILanguages(const std::function<const char*(const char*)>& getenv);
std::vector<std::string> GetPreferredUILanguages();

// The preferred languages when one is not empty, else {"en"}.
std::vector<std::string> GetDefaultLanguages();

// "zh_TW" gives "zh", "es" gives "es_ES", "pt_BR" gives "pt"; every other tag the empty tag.
std::string GetFallbackLanguage(const std::string& tag);

// The process-wide language state: the tags to try for a localized member, and the registered
// resource loaders. Made on first use (its language list then fixed); it is never destroyed, so
// exit handlers and static destructors may still use it.
class LanguageSettings {
public:
    // The process-wide state, its list taken from GetDefaultLanguages.
    static LanguageSettings& Instance();
    // A state of its own with an empty list and no loaders.
    LanguageSettings() = default;
    LanguageSettings(const LanguageSettings&) = delete;
    LanguageSettings& operator=(const LanguageSettings&) = delete;

    // Appends each tag, followed by its fallback when it has one, unless the list holds it.
    void SetLanguages(const std::vector<std::string>& tags);
    std::vector<std::string> GetLanguages();

    using Loader = void (*)();
    // See RegisterResourceLoader / UnregisterResourceLoader (module_archive.h).
    void Register(Loader loader);
    void Unregister(Loader loader);

private:
    Mutex m_lock; // recursive: a loader may register another loader
    std::vector<std::string> m_languages;
    std::vector<Loader> m_loaders;
    int m_loaderDepth = 0; // loader calls in progress (under m_lock)
};

} // namespace Common
