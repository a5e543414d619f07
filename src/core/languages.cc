/*
 * Turns the environment's locale settings into an ordered list of language tags and keeps the
 * process-wide list. A locale text loses its code set, is reduced to a tag, and enters the shared
 * list together with its fallback. The same object keeps the resource loaders and runs each one as
 * it is registered; one lock guards both lists and the nesting depth.
 */
#include "core/languages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Common {
namespace {

// Entries that map to themselves keep their region: without its entry, "pt_BR" would be cut to
// "pt".
struct Alias {
    const char* key;
    const char* tag;
};

// Tried in this order; a key matches when it begins the text.
constexpr Alias kAliases[] = {
    {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
    {"en_UK", "en_GB"}, {"es_MX", "es_MX"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};

bool IsCLocale(const std::string& text) { return text.empty() || text == "C" || text == "POSIX"; }

} // namespace

std::string GetLocaleName(const std::string& localeText) {
    // Without "." or "@" the search gives npos and substr keeps the whole text. "C.UTF-8" becomes
    // "C" and so an empty name.
    const std::string name = localeText.substr(0, localeText.find_first_of(".@"));
    return IsCLocale(name) ? std::string() : name;
}

std::string NormalizeLanguageName(const char* text) {
    if (text == nullptr || std::strlen(text) < 2) return std::string();
    for (const Alias& alias : kAliases) {
        if (std::strncmp(text, alias.key, std::strlen(alias.key)) == 0) return alias.tag;
    }
    return std::string(text, 2);
}

std::vector<std::string> GetPreferredUILanguages(const std::function<const char*(const char*)>& getenv) {
    // An unset variable reads as an empty one, so both are passed over alike.
    auto value = [&getenv](const char* name) {
        const char* v = getenv(name);
        return std::string(v != nullptr ? v : "");
    };
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = value(name);
        if (!locale.empty()) break;
    }
    std::vector<std::string> entries;
    const std::string list = value("LANGUAGE");
    // As the C library does for messages: LANGUAGE counts only outside the "C" locale.
    if (!list.empty() && !IsCLocale(locale)) {
        size_t start = 0;
        for (;;) {
            const size_t colon = list.find(':', start);
            // Empty entries are kept here and dropped below: "de::fr" gives "de", "" and "fr",
            // then the tags "de" and "fr".
            entries.push_back(
                list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    } else {
        entries.push_back(locale);
    }
    std::vector<std::string> tags;
    for (const std::string& entry : entries) {
        // Different entries may give the same tag, as "de_DE:de_AT" gives "de" twice; SetLanguages
        // removes such repeats.
        const std::string tag = NormalizeLanguageName(GetLocaleName(entry).c_str());
        if (!tag.empty()) tags.push_back(tag);
    }
    return tags;
}

std::vector<std::string> GetPreferredUILanguages() {
    return GetPreferredUILanguages([](const char* name) -> const char* { return std::getenv(name); });
}

std::vector<std::string> GetDefaultLanguages() {
    std::vector<std::string> tags = GetPreferredUILanguages();
    if (std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return !t.empty(); })) return tags;
    return {"en"};
}

std::string GetFallbackLanguage(const std::string& tag) {
    if (tag == "zh_TW") return "zh";
    if (tag == "es") return "es_ES";
    if (tag == "pt_BR") return "pt";
    return std::string();
}

LanguageSettings& LanguageSettings::Instance() {
    // The list is filled before the static pointer is set, and the language runs this initialiser
    // once even when threads race, so callers get a filled list.
    static LanguageSettings* settings = [] {
        auto* s = new LanguageSettings;
        s->SetLanguages(GetDefaultLanguages());
        return s;
    }();
    return *settings;
}

// The first occurrence keeps its place: on an empty list, {"pt_BR", "pt", "es"} ends as pt_BR, pt,
// es, es_ES. Tags from earlier calls stay in front.
void LanguageSettings::SetLanguages(const std::vector<std::string>& tags) {
    std::vector<std::string> expanded;
    for (const std::string& tag : tags) {
        expanded.push_back(tag);
        const std::string fallback = GetFallbackLanguage(tag);
        if (!fallback.empty()) expanded.push_back(fallback);
    }
    MutexLock guard(m_lock);
    for (const std::string& tag : expanded) {
        if (std::find(m_languages.begin(), m_languages.end(), tag) == m_languages.end())
            m_languages.push_back(tag);
    }
}

// Answers a copy, which the caller can read without the lock.
std::vector<std::string> LanguageSettings::GetLanguages() {
    MutexLock guard(m_lock);
    return m_languages;
}

// The loader runs under the lock, so other threads wait for it. It is listed before it runs, so
// registering it again from inside does nothing.
void LanguageSettings::Register(Loader loader) {
    MutexLock guard(m_lock);
    if (std::find(m_loaders.begin(), m_loaders.end(), loader) != m_loaders.end()) return;
    // A loader registered from inside a running loader comes before that loader.
    const size_t depth = std::min<size_t>(static_cast<size_t>(m_loaderDepth), m_loaders.size());
    // With A running and the list [A], depth is 1 and B goes in before A: [B, A]. If B then
    // registers D, depth is 2 and the result is [D, B, A]. The cap above covers loaders
    // unregistered while still running.
    m_loaders.insert(m_loaders.end() - static_cast<std::ptrdiff_t>(depth), loader);
    ++m_loaderDepth;
    try {
        loader();
    } catch (...) {
        // The depth must be restored or later loaders would be inserted too far forward; the
        // loader itself stays listed.
        --m_loaderDepth;
        throw;
    }
    --m_loaderDepth;
}

void LanguageSettings::Unregister(Loader loader) {
    MutexLock guard(m_lock);
    const auto it = std::find(m_loaders.begin(), m_loaders.end(), loader);
    if (it != m_loaders.end()) m_loaders.erase(it);
}

} // namespace Common
