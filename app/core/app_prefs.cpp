/*
 * Turns the interface choices into stored text and back, and maps system locales onto the
 * supported languages. Two tables, indexed by enum value, hold the names and codes that parsing,
 * writing and locale resolution draw on. Loading reads the JSON file into an AppPrefs value and
 * falls back to the default for whatever cannot be read. A change goes the other way: the
 * controller compares it with its state, sets the new state, then appends a write to a chain of
 * futures, so the file is written in the order the choices were made.
 */
#include "app/core/app_prefs.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <array>
#include <utility>

#include "app/core/durable_file.h"

namespace vorblen {

namespace {

const QString kFileName = QStringLiteral("ui.json");

// One language: the name stored in the file, and the codes localeOf builds its locale from. An
// empty script means the locale carries none.
struct LanguageRow {
    AppLanguage value;
    const char* name;
    const char* language;  // empty for system
    const char* script;
};

// Rows must stand in the order of AppLanguage, because rowOf uses the enum value as the index. A
// new language needs its enumerator and its row at the same position, and the array size raised.
constexpr std::array<LanguageRow, 14> kLanguages = {{
    {AppLanguage::system, "system", "", ""},
    {AppLanguage::zh, "zh", "zh", ""},
    {AppLanguage::zhHant, "zhHant", "zh", "Hant"},
    {AppLanguage::en, "en", "en", ""},
    {AppLanguage::ja, "ja", "ja", ""},
    {AppLanguage::ko, "ko", "ko", ""},
    {AppLanguage::fr, "fr", "fr", ""},
    {AppLanguage::es, "es", "es", ""},
    {AppLanguage::pt, "pt", "pt", ""},
    {AppLanguage::de, "de", "de", ""},
    {AppLanguage::ru, "ru", "ru", ""},
    {AppLanguage::id, "id", "id", ""},
    {AppLanguage::vi, "vi", "vi", ""},
    {AppLanguage::tr, "tr", "tr", ""},
}};

const LanguageRow& rowOf(AppLanguage language) {
    return kLanguages[static_cast<size_t>(language)];
}

// Indexed by the ThemeMode value in nameOf, so the order here must follow the enum.
constexpr std::array<std::pair<ThemeMode, const char*>, 3> kThemes = {{
    {ThemeMode::system, "system"},
    {ThemeMode::light, "light"},
    {ThemeMode::dark, "dark"},
}};

// Deprecated language subtags and their preferred values, as the IANA subtag registry gives
// them. Of these only "in" leads to a language of ours.
QString currentLanguageCode(const QString& code) {
    static const std::pair<const char*, const char*> replaced[] = {
        {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"}, {"adp", "dz"},
        {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"},
        {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"},
        {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"},
        {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
        {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
        {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
        {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"},
        {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"},
        {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
        {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
        {"yuu", "yug"},
    };
    // The comparison is exact and the keys are lower case, so the caller must lower the code
    // first. A code that is not listed comes back unchanged.
    for (const auto& [old, current] : replaced) {
        if (code == QLatin1String(old)) return QString::fromLatin1(current);
    }
    return code;
}

QString currentCountryCode(const QString& code) {
    static const std::pair<const char*, const char*> replaced[] = {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                                                   {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
    for (const auto& [old, current] : replaced) {
        if (code == QLatin1String(old)) return QString::fromLatin1(current);
    }
    return code;
}

// Gives none for a missing key and also for a value of another type, such as {"theme":2}, so
// get<std::string>() is only reached when it cannot throw a type error.
std::optional<std::string> textField(const nlohmann::ordered_json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The write of one choice; runs on a worker thread, on copies.
void writePrefs(const QString& folder, const AppPrefs& prefs) {
    // An exception leaving this function would end up in the future it runs under, and the
    // continuations chained after it would then be skipped. Catching it here lets the next write
    // still run.
    try {
        if (!QDir().mkpath(folder)) return;
        const QString path = QDir(folder).filePath(kFileName);
        writeFileReplacing(path, QByteArray::fromStdString(prefs.toJson().dump()));
    } catch (const std::exception& error) {
        qWarning("interface preferences not saved: %s", error.what());
    }
}

}  // namespace

// Case is settled before the replacement tables are consulted, as their keys match in one case
// only: "IN" becomes "in", then "id". A script such as "HANT" becomes "Hant".
AppLocale::AppLocale(QString language, QString script, QString country)
    : languageCode(currentLanguageCode(language.toLower())),
      scriptCode(script.isEmpty() ? script : script.left(1).toUpper() + script.mid(1).toLower()),
      countryCode(currentCountryCode(country.toUpper())) {}

AppLocale AppLocale::fromTag(const QString& tag) {
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    static const QRegularExpression script(QStringLiteral("^[A-Za-z]{4}$"));
    static const QRegularExpression region(QStringLiteral("^(?:[A-Za-z]{2}|[0-9]{3})$"));
    const QStringList parts = tag.trimmed().split(separators);
    QString scriptCode;
    QString countryCode;
    // The index moves on only when a part is taken, so script and region are each optional. In
    // "pt_BR" the part "BR" fails the script pattern and is tried again as a region; in
    // "zh-Hant-TW" both match in turn.
    qsizetype at = 1;
    if (at < parts.size() && script.match(parts[at]).hasMatch()) scriptCode = parts[at++];
    if (at < parts.size() && region.match(parts[at]).hasMatch()) countryCode = parts[at++];
    return AppLocale(parts.value(0), scriptCode, countryCode);
}

QString AppLocale::toString() const {
    QString tag = languageCode;
    if (!scriptCode.isEmpty()) tag += QLatin1Char('_') + scriptCode;
    if (!countryCode.isEmpty()) tag += QLatin1Char('_') + countryCode;
    return tag;
}

QString nameOf(ThemeMode theme) {
    return QString::fromLatin1(kThemes[static_cast<size_t>(theme)].second);
}

QString nameOf(AppLanguage language) {
    return QString::fromLatin1(rowOf(language).name);
}

std::optional<AppLocale> localeOf(AppLanguage language) {
    const auto& row = rowOf(language);
    // The system row has no language code, so there is no locale to build from it.
    if (language == AppLanguage::system) return std::nullopt;
    return AppLocale(QString::fromLatin1(row.language), QString::fromLatin1(row.script));
}

AppPrefs AppPrefs::fromJson(const nlohmann::ordered_json& json) {
    AppPrefs prefs;
    if (!json.is_object()) return prefs;
    if (auto theme = textField(json, "theme")) {
        // Names must match exactly, including case. With no match the field keeps its default, and
        // the other field is still read.
        for (const auto& [value, name] : kThemes) {
            if (*theme == name) prefs.theme = value;
        }
    }
    if (auto language = textField(json, "language")) {
        for (const auto& row : kLanguages) {
            if (*language == row.name) prefs.language = row.value;
        }
    }
    return prefs;
}

// The ordered JSON type keeps the keys in the order given here, so equal preferences give the same
// text.
nlohmann::ordered_json AppPrefs::toJson() const {
    return {{"version", 1}, {"theme", nameOf(theme).toStdString()}, {"language", nameOf(language).toStdString()}};
}

AppPrefs AppPrefs::copyWith(std::optional<ThemeMode> newTheme, std::optional<AppLanguage> newLanguage) const {
    return {newTheme.value_or(theme), newLanguage.value_or(language)};
}

std::optional<QString> applicationDataFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

QCoro::Task<AppPrefs> loadAppPrefs() {
    return loadAppPrefs(applicationDataFolder());
}

QCoro::Task<AppPrefs> loadAppPrefs(std::optional<QString> folder) {
    if (!folder) co_return AppPrefs{};
    QFile file(QDir(*folder).filePath(kFileName));
    if (!file.open(QIODevice::ReadOnly)) co_return AppPrefs{};
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError) co_return AppPrefs{};
    // With exceptions off, malformed text yields a discarded value, which is not an object. The
    // check below therefore covers both broken JSON and valid JSON of another kind, such as an
    // array.
    const auto json = nlohmann::ordered_json::parse(text.constData(), text.constData() + text.size(), nullptr,
                                                    /*allow_exceptions=*/false);
    if (!json.is_object()) co_return AppPrefs{};
    co_return AppPrefs::fromJson(json);
}

// The chain starts from a finished future because a default-constructed one is not valid to attach
// a continuation to. It also lets a wait before the first change return at once.
AppPrefsController::AppPrefsController(AppPrefs initial, std::optional<QString> folder, QObject* parent)
    : Notifier(initial, parent), m_folder(std::move(folder)), m_writes(QtFuture::makeReadyFuture()) {}

void AppPrefsController::setTheme(ThemeMode theme) {
    change(state().copyWith(theme, std::nullopt));
}

void AppPrefsController::setLanguage(AppLanguage language) {
    change(state().copyWith(std::nullopt, language));
}

void AppPrefsController::change(AppPrefs next) {
    // Choosing the current value stops here, so it neither changes the state nor touches the file.
    if (next == state()) return;
    setState(next);
    if (!m_folder) return;
    // The lambda holds copies of the folder and the state, so the worker never reads the
    // controller's members. After dark then light, the light write waits for the dark one and the
    // file ends with light.
    m_writes = m_writes.then(QtFuture::Launch::Async, [folder = *m_folder, next] { writePrefs(folder, next); });
}

AppLocale resolveAppLocale(const std::optional<QList<AppLocale>>& preferred) {
    if (!preferred) return AppLocale(QStringLiteral("en"));
    for (const AppLocale& given : *preferred) {
        // Codes as the toolkit normalises them, whatever built the value.
        const AppLocale locale(given.languageCode, given.scriptCode, given.countryCode);
        if (locale.languageCode == QLatin1String("zh")) {
            // An explicit script outranks the region: "zh-Hans-TW" gives zh, while "zh-TW", with
            // no script, gives zhHant. Chinese is settled before the table loop because two rows
            // share the code "zh" and the language alone cannot tell them apart.
            const bool traditional = locale.scriptCode == QLatin1String("Hant") ||
                                     (locale.scriptCode.isEmpty() && (locale.countryCode == QLatin1String("TW") ||
                                                                      locale.countryCode == QLatin1String("HK") ||
                                                                      locale.countryCode == QLatin1String("MO")));
            return *localeOf(traditional ? AppLanguage::zhHant : AppLanguage::zh);
        }
        for (const auto& row : kLanguages) {
            // The system row must be skipped: its empty code would match a locale with an empty
            // language, and localeOf would then return none to be dereferenced. Rows with a script
            // are left to the Chinese branch above.
            if (row.value == AppLanguage::system || row.script[0] != '\0') continue;
            // The result comes from the table row, so the region given is dropped: "fr-CA" gives
            // "fr".
            if (locale.languageCode == QLatin1String(row.language)) return *localeOf(row.value);
        }
    }
    return AppLocale(QStringLiteral("en"));
}

}  // namespace vorblen
