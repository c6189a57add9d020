// Builds the message table from its data files: reads every app/l10n/messages/*.json, checks each
// entry, resolves inheritance and "same" references, and writes the C++ of the table (one class
// member per key, one constant data file per language), a key registry for tests and the resolved
// messages as JSON. Runs at build time; any fault stops the build with the file, key and locale.
//
// Usage: gen_messages --out DIR --include-prefix PREFIX --namespace NS [--app]
//                     [--platform-texts FILE] FILE...
// --app adds the members that only the application's table has (the lookup through the widget
// tree and the toolkit's labels). Files are written only when their content changes, so that a
// changed text rebuilds its language's file alone.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

const std::vector<std::string> kLocales = {"de", "en", "es", "fr", "id", "ja",     "ko",
                                           "pt", "ru", "tr", "vi", "zh", "zh_Hant"};
const std::vector<std::string> kForms = {"zero", "one", "two", "few", "many", "other"};
constexpr int kOther = 5;
constexpr int kMaxParameters = 16;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw Failure(where + ": " + what);
}

struct Parameter {
    std::string name;
    bool isInt = false;
};

// One locale's entry as written: a text, plural forms, or the text of another key.
struct Raw {
    std::map<int, std::string> forms;  // form index -> text; a plain text is "other" alone
    bool plural = false;
    std::string same;
};

struct Message {
    std::string key;
    std::string file;
    std::vector<Parameter> params;
    int count = -1;
    std::map<std::string, Raw> raw;  // by locale; zh_Hant may be absent
    // After resolution: per locale the forms.
    std::map<std::string, std::map<int, std::string>> resolved;
};

std::string where(const Message& m, const std::string& locale = {}) {
    return m.file + ": " + m.key + (locale.empty() ? "" : ": " + locale);
}

bool isLowerCamel(const std::string& s) {
    if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool isCppKeyword(const std::string& s) {
    static const std::set<std::string> words = {
        "and",      "auto",      "bool",     "break",  "case",     "catch",    "char",    "class",     "const",
        "continue", "default",   "delete",   "do",     "double",   "else",     "enum",    "explicit",  "export",
        "extern",   "false",     "float",    "for",    "friend",   "goto",     "if",      "inline",    "int",
        "long",     "namespace", "new",      "not",    "operator", "or",       "private", "protected", "public",
        "register", "return",    "short",    "signed", "sizeof",   "static",   "struct",  "switch",    "template",
        "this",     "throw",     "true",     "try",    "typedef",  "typename", "union",   "unsigned",  "using",
        "virtual",  "void",      "volatile", "while",  "xor"};
    return words.count(s) > 0;
}

// The members every table has besides its keys.
bool isReservedName(const std::string& s) {
    static const std::set<std::string> names = {"of", "localeName", "toolkitText"};
    return names.count(s) > 0;
}

// Decodes UTF-8 enough to find code points of the private use area.
bool hasPrivateUse(const std::string& s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 == 0xEE || b0 == 0xEF) {
            const auto b1 = static_cast<unsigned char>(s[i + 1]);
            const unsigned cp =
                ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
            if (cp >= 0xE000 && cp <= 0xF8FF) return true;
        }
    }
    return false;
}

// The placeholder positions a text uses; faults in its braces stop the build.
std::set<int> placeholdersOf(const std::string& text, const std::string& at, size_t paramCount) {
    std::set<int> used;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        size_t j = i + 1;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i + 1 && j < text.size() && text[j] == '}') {
            const int n = std::stoi(text.substr(i + 1, j - i - 1));
            if (n < 0 || static_cast<size_t>(n) >= paramCount) {
                fail(at, "the placeholder {" + std::to_string(n) + "} is past the parameters (" +
                             std::to_string(paramCount) + ")");
            }
            used.insert(n);
            i = j;
            continue;
        }
        // "{name}": a placeholder written by name instead of by position.
        size_t k = i + 1;
        while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
        if (k > i + 1 && k < text.size() && text[k] == '}') {
            fail(at, "the placeholder " + text.substr(i, k - i + 1) + " is not written by position ({0}, {1}, ...)");
        }
    }
    return used;
}

void checkText(const std::string& text, const std::string& at) {
    if (text.empty()) fail(at, "the text is empty");
    if (text.find("...") != std::string::npos) fail(at, "\"...\" where the text needs the ellipsis \"…\"");
    if (hasPrivateUse(text)) fail(at, "the text holds a private-use character");
}

Raw readRaw(const Json& value, const std::string& at, bool hasCount) {
    Raw raw;
    if (value.is_string()) {
        raw.forms[kOther] = value.get<std::string>();
        return raw;
    }
    if (!value.is_object()) fail(at, "a text, plural forms or {\"same\": key} is needed");
    if (value.contains("same")) {
        if (value.size() != 1 || !value["same"].is_string()) fail(at, "a bad \"same\": it takes one key name alone");
        raw.same = value["same"].get<std::string>();
        return raw;
    }
    if (!hasCount) fail(at, "plural forms for a message without a count");
    raw.plural = true;
    for (const auto& [name, text] : value.items()) {
        const auto it = std::find(kForms.begin(), kForms.end(), name);
        if (it == kForms.end()) fail(at, "unknown plural form \"" + name + "\"");
        if (!text.is_string()) fail(at, "the form \"" + name + "\" is not a text");
        raw.forms[static_cast<int>(it - kForms.begin())] = text.get<std::string>();
    }
    if (!raw.forms.count(kOther)) fail(at, "plural forms without \"other\"");
    return raw;
}

void readFile(const std::string& path, std::vector<Message>& messages, std::map<std::string, size_t>& index) {
    std::ifstream in(path);
    if (!in) fail(path, "cannot be read");
    Json doc;
    try {
        doc = Json::parse(in);
    } catch (const std::exception& error) {
        fail(path, std::string("not JSON: ") + error.what());
    }
    if (!doc.is_object()) fail(path, "the file must hold one object of keys");
    const std::string file = std::filesystem::path(path).filename().string();
    for (const auto& [key, entry] : doc.items()) {
        Message m;
        m.key = key;
        m.file = file;
        const std::string at = where(m);
        if (!isLowerCamel(key)) fail(at, "the key is not lowerCamel");
        if (isCppKeyword(key) || isReservedName(key)) fail(at, "the key is a reserved name");
        if (auto it = index.find(key); it != index.end()) fail(at, "the key is also in " + messages[it->second].file);
        if (!entry.is_object()) fail(at, "the entry must be an object");
        std::optional<std::string> keySame;
        for (const auto& [field, value] : entry.items()) {
            if (field == "params") {
                if (!value.is_object()) fail(at, "\"params\" maps each parameter's name to int or text");
                for (const auto& [name, type] : value.items()) {
                    if (!isLowerCamel(name) || isCppKeyword(name)) fail(at, "bad parameter name \"" + name + "\"");
                    if (type != "int" && type != "text") fail(at, "the parameter \"" + name + "\" is not int or text");
                    m.params.push_back({name, type == "int"});
                }
                if (m.params.size() > static_cast<size_t>(kMaxParameters)) fail(at, "too many parameters");
            } else if (field == "count") {
                if (!value.is_number_integer()) fail(at, "\"count\" is the index of the counted parameter");
                m.count = value.get<int>();
            } else if (field == "same") {
                if (!value.is_string()) fail(at, "a bad \"same\": it takes one key name");
                keySame = value.get<std::string>();
            } else if (std::find(kLocales.begin(), kLocales.end(), field) == kLocales.end()) {
                fail(at, "unknown field or locale \"" + field + "\"");
            }
        }
        if (m.count != -1) {
            if (m.count < 0 || static_cast<size_t>(m.count) >= m.params.size() || !m.params[m.count].isInt) {
                fail(at, "\"count\" must name an int parameter");
            }
        }
        for (const auto& locale : kLocales) {
            const std::string lat = where(m, locale);
            if (keySame) {
                if (entry.contains(locale)) fail(lat, "a text beside the key's \"same\"");
                Raw raw;
                raw.same = *keySame;
                m.raw[locale] = raw;
                continue;
            }
            if (!entry.contains(locale)) {
                if (locale == "zh_Hant") continue;  // inherits zh
                fail(lat, "missing locale");
            }
            m.raw[locale] = readRaw(entry[locale], lat, m.count != -1);
        }
        index[key] = messages.size();
        messages.push_back(std::move(m));
    }
}

bool sameSignature(const Message& a, const Message& b) {
    if (a.params.size() != b.params.size() || a.count != b.count) return false;
    for (size_t i = 0; i < a.params.size(); ++i) {
        if (a.params[i].isInt != b.params[i].isInt) return false;
    }
    return true;
}

struct Resolver {
    std::vector<Message>& messages;
    const std::map<std::string, size_t>& index;
    std::set<std::pair<size_t, std::string>> visiting;

    // The entry a locale's text comes from: its own, or for Traditional Chinese the Simplified
    // entry, whose "same" then names the Traditional text of that key.
    const Raw& entryOf(const Message& m, const std::string& locale) {
        auto it = m.raw.find(locale);
        if (it != m.raw.end()) return it->second;
        return m.raw.at("zh");
    }

    const std::map<int, std::string>& resolve(size_t i, const std::string& locale) {
        Message& m = messages[i];
        if (auto done = m.resolved.find(locale); done != m.resolved.end()) return done->second;
        const std::string at = where(m, locale);
        if (!visiting.insert({i, locale}).second) fail(at, "a cyclic \"same\"");
        const Raw& raw = entryOf(m, locale);
        std::map<int, std::string> forms;
        if (!raw.same.empty()) {
            auto target = index.find(raw.same);
            if (target == index.end()) fail(at, "a bad \"same\": no key \"" + raw.same + "\"");
            if (target->second == i) fail(at, "a cyclic \"same\"");
            if (!sameSignature(m, messages[target->second])) {
                fail(at, "a bad \"same\": \"" + raw.same + "\" takes other parameters");
            }
            forms = resolve(target->second, locale);
        } else {
            forms = raw.forms;
            for (const auto& [form, text] : forms) {
                const std::string fat = at + (raw.plural ? ": " + kForms[form] : "");
                checkText(text, fat);
                const std::set<int> used = placeholdersOf(text, fat, m.params.size());
                for (size_t p = 0; p < m.params.size(); ++p) {
                    if (static_cast<int>(p) == m.count) continue;
                    if (!used.count(static_cast<int>(p))) {
                        fail(fat, "the parameter {" + std::to_string(p) + "} (" + m.params[p].name + ") is missing");
                    }
                }
                if (form == kOther && m.count != -1 && !used.count(m.count)) {
                    fail(fat, "the count {" + std::to_string(m.count) + "} is missing from \"other\"");
                }
            }
        }
        visiting.erase({i, locale});
        return m.resolved[locale] = forms;
    }
};

// --- Output -------------------------------------------------------------------------------------

std::string className(const std::string& locale) {
    if (locale == "zh_Hant") return "AppLocalizationsZhHant";
    std::string name = "AppLocalizations";
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(locale[0])));
    name += locale.substr(1);
    return name;
}

std::string tableName(const std::string& locale) {
    return "kMessages" + className(locale).substr(std::string("AppLocalizations").size());
}

std::string fileSuffix(const std::string& locale) {
    std::string s = locale;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A C++ u"" literal of the text, its {n} turned into U+E000 + n.
std::string cppLiteral(const std::string& text) {
    std::string out = "u\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            size_t j = i + 1;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            if (j > i + 1 && j < text.size() && text[j] == '}') {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\uE%03X", std::stoi(text.substr(i + 1, j - i - 1)));
                out += escape;
                i = j;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string signature(const Message& m) {
    std::string s;
    for (size_t p = 0; p < m.params.size(); ++p) {
        if (p) s += ", ";
        s += m.params[p].isInt ? "qint64 " : "const QString& ";
        s += m.params[p].name;
    }
    return s;
}

void writeIfChanged(const std::filesystem::path& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == content) return;
    }
    in.close();
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) fail(path.string(), "cannot be written");
    }
    std::filesystem::rename(temporary, path);
}

struct PlatformText {
    std::string base;
    bool hasLinux = false;
};

struct Output {
    const std::vector<Message>& messages;
    const std::vector<PlatformText>& platform;
    std::string ns;
    std::string prefix;
    bool app = false;

    std::string header() const {
        std::ostringstream h;
        h << "// Generated by gen_messages from the message files; do not edit.\n"
             "//\n"
             "// The message table: one member per key, answering that message in the instance's language,\n"
             "// and one class per language (Traditional Chinese derived from Simplified). A parameterised\n"
             "// message takes its arguments in a fixed order, whole numbers as qint64 (written in plain\n"
             "// digits), texts inserted unchanged; a counted one picks its plural form by localeName().\n"
             "// Instances are immutable: any thread may read them.\n"
             "#pragma once\n\n#include <QString>\n#include <utility>\n\n#include \"app/l10n/message_table.h\"\n";
        if (app) h << "#include \"app/l10n/toolkit_texts.h\"\n\nclass QWidget;\n";
        h << "\nnamespace " << ns << " {\n\n"
          << "class AppLocalizations {\npublic:\n"
             "    AppLocalizations(const AppLocalizations&) = delete;\n"
             "    AppLocalizations& operator=(const AppLocalizations&) = delete;\n"
             "    ~AppLocalizations() = default;\n\n";
        if (app) {
            h << "    // The table in force for the widget: that of the nearest ancestor (or the widget itself)\n"
                 "    // that a localization scope was set on; none outside every scope.\n"
                 "    static const AppLocalizations* of(const QWidget* context);\n\n"
                 "    // A label of the toolkit's own (Qt's catalogue of the language), without its mnemonic;\n"
                 "    // the table's own text where the catalogue has none.\n"
                 "    QString toolkitText(ToolkitLabel label) const;\n\n";
        }
        h << "    // \"de\", \"zh_Hant\": the locale of plural selection.\n"
             "    const QString& localeName() const { return m_localeName; }\n";
        std::string file;
        for (const auto& m : messages) {
            if (m.file != file) {
                file = m.file;
                h << "\n    // " << file << "\n";
            }
            h << "    QString " << m.key << "(" << signature(m) << ") const;\n";
        }
        if (!platform.empty()) {
            h << "\n    // Platform texts: this platform's variant of the base key where it has one.\n";
            for (const auto& p : platform) h << "    QString " << p.base << "P() const;\n";
        }
        h << "\nprotected:\n"
             "    AppLocalizations(QString localeName, const l10n::MessageTable& table)\n"
             "        : m_localeName(std::move(localeName)), m_table(&table) {}\n\n"
             "private:\n"
             "    QString m_localeName;\n"
             "    const l10n::MessageTable* m_table;\n"
             "};\n\n";
        for (const auto& locale : kLocales) {
            const std::string name = className(locale);
            if (locale == "zh") {
                h << "class " << name << " : public AppLocalizations {\npublic:\n    " << name << "();\n\n"
                  << "protected:\n    " << name << "(QString localeName, const l10n::MessageTable& table)\n"
                  << "        : AppLocalizations(std::move(localeName), table) {}\n};\n\n";
            } else if (locale == "zh_Hant") {
                h << "class " << name << " final : public AppLocalizationsZh {\npublic:\n    " << name << "();\n};\n\n";
            } else {
                h << "class " << name << " final : public AppLocalizations {\npublic:\n    " << name << "();\n};\n\n";
            }
        }
        h << "}  // namespace " << ns << "\n";
        return h.str();
    }

    std::string members() const {
        std::ostringstream c;
        c << "// Generated by gen_messages; do not edit.\n#include \"" << prefix << "/messages.h\"\n\n"
          << "namespace " << ns << " {\n\nnamespace l10n_data {\n";
        for (const auto& locale : kLocales) c << "extern const l10n::MessageTable " << tableName(locale) << ";\n";
        c << "}  // namespace l10n_data\n\n";
        for (const auto& locale : kLocales) {
            const std::string name = className(locale);
            const std::string base = locale == "zh_Hant" ? "AppLocalizationsZh" : "AppLocalizations";
            c << name << "::" << name << "() : " << base << "(QStringLiteral(\"" << locale
              << "\"), l10n_data::" << tableName(locale) << ") {}\n";
        }
        c << "\n";
        for (size_t i = 0; i < messages.size(); ++i) {
            const Message& m = messages[i];
            c << "QString AppLocalizations::" << m.key << "(" << signature(m) << ") const {\n";
            if (m.params.empty()) {
                c << "    return l10n::fixedText(*m_table, " << i << ");\n}\n";
                continue;
            }
            std::string args;
            for (size_t p = 0; p < m.params.size(); ++p) {
                if (m.params[p].isInt)
                    c << "    const QString a" << p << " = QString::number(" << m.params[p].name << ");\n";
                if (p) args += ", ";
                args += m.params[p].isInt ? "a" + std::to_string(p) : m.params[p].name;
            }
            c << "    return l10n::formatMessage(*m_table, " << i << ", "
              << (m.count >= 0 ? "std::optional<qint64>(" + m.params[m.count].name + ")" : std::string("std::nullopt"))
              << ", {" << args << "});\n}\n";
        }
        for (const auto& p : platform) {
            c << "QString AppLocalizations::" << p.base << "P() const {\n    return " << p.base
              << (p.hasLinux ? "Linux" : "") << "();\n}\n";
        }
        c << "\n}  // namespace " << ns << "\n";
        return c.str();
    }

    std::string localeData(const std::string& locale) const {
        std::ostringstream c;
        c << "// Generated by gen_messages: the " << locale << " messages; do not edit.\n"
          << "#include <string_view>\n\n#include \"app/l10n/message_table.h\"\n\n"
          << "namespace " << ns << "::l10n_data {\n\nnamespace {\n\n"
          << "constexpr std::u16string_view kTexts[] = {\n";
        std::vector<std::pair<int, int>> slots;
        int next = 0;
        for (const auto& m : messages) {
            const auto& forms = m.resolved.at(locale);
            int mask = 0;
            for (const auto& [form, text] : forms) {
                mask |= 1 << form;
                c << "    " << cppLiteral(text) << ",  // " << m.key << (forms.size() > 1 ? " " + kForms[form] : "")
                  << "\n";
            }
            slots.emplace_back(next, mask);
            next += static_cast<int>(forms.size());
        }
        if (next > 65535) fail(locale, "more texts than a slot can index");
        c << "};\n\nconstexpr l10n::MessageSlot kSlots[] = {\n";
        for (const auto& [first, mask] : slots) c << "    {" << first << ", " << mask << "},\n";
        c << "};\n\n}  // namespace\n\n"
          << "extern const l10n::MessageTable " << tableName(locale) << ";\n"
          << "const l10n::MessageTable " << tableName(locale) << "{u\"" << locale << "\", kTexts, kSlots};\n\n"
          << "}  // namespace " << ns << "::l10n_data\n";
        return c.str();
    }

    std::string registryHeader() const {
        std::ostringstream h;
        h << "// Generated by gen_messages; do not edit. Every key of the table with its parameters, and\n"
             "// a call of its member with arguments by position (whole numbers as qlonglong), for tests\n"
             "// that go over the whole table.\n"
             "#pragma once\n\n#include <QVariantList>\n#include <vector>\n\n#include \""
          << prefix << "/messages.h\"\n\nnamespace " << ns << " {\n\n"
          << "struct MessageKey {\n"
             "    const char* name;\n"
             "    const char* file;\n"
             "    const char* params;  // one letter per parameter: 'i' a whole number, 't' a text\n"
             "    int count;           // the counted parameter's position, or -1\n"
             "    int index;           // in the generated key order\n"
             "    QString (*call)(const AppLocalizations& table, const QVariantList& arguments);\n"
             "};\n\n"
             "struct PlatformTextKey {\n"
             "    const char* getter;   // \"autostartHintP\"\n"
             "    const char* base;     // \"autostartHint\"\n"
             "    const char* variant;  // \"autostartHintLinux\", or null when the base answers\n"
             "    QString (*call)(const AppLocalizations& table);\n"
             "};\n\n"
             "namespace l10n_data {\n";
        for (const auto& locale : kLocales) h << "extern const l10n::MessageTable " << tableName(locale) << ";\n";
        h << "}  // namespace l10n_data\n\n" << registryBody() << "}  // namespace " << ns << "\n";
        return h.str();
    }

    // The registry's functions, inline: tests include them and nothing else compiles them.
    std::string registryBody() const {
        std::ostringstream c;
        c << "// Every key, in the generated order.\ninline const std::vector<MessageKey>& messageKeys() {\n"

          << "    static const std::vector<MessageKey> keys = {\n";
        for (size_t i = 0; i < messages.size(); ++i) {
            const Message& m = messages[i];
            std::string letters, args;
            for (size_t p = 0; p < m.params.size(); ++p) {
                letters += m.params[p].isInt ? 'i' : 't';
                if (p) args += ", ";
                args += m.params[p].isInt ? "a.at(" + std::to_string(p) + ").toLongLong()"
                                          : "a.at(" + std::to_string(p) + ").toString()";
            }
            c << "        {\"" << m.key << "\", \"" << m.file << "\", \"" << letters << "\", " << m.count << ", " << i
              << ", [](const AppLocalizations& t, const QVariantList& " << (m.params.empty() ? "" : "a")
              << ") { return t." << m.key << "(" << args << "); }},\n";
        }
        c << "    };\n    return keys;\n}\n\ninline const std::vector<PlatformTextKey>& platformTextKeys() {\n"
          << "    static const std::vector<PlatformTextKey> keys = {\n";
        for (const auto& p : platform) {
            c << "        {\"" << p.base << "P\", \"" << p.base << "\", "
              << (p.hasLinux ? "\"" + p.base + "Linux\"" : std::string("nullptr"))
              << ", [](const AppLocalizations& t) { return t." << p.base << "P(); }},\n";
        }
        c << "    };\n    return keys;\n}\n\n// One instance of each language class, in the order de, en, ..., zh, "
             "zh_Hant.\n"
          << "inline const std::vector<const AppLocalizations*>& messageTables() {\n";
        for (const auto& locale : kLocales) {
            c << "    static const " << className(locale) << " " << fileSuffix(locale) << ";\n";
        }
        c << "    static const std::vector<const AppLocalizations*> tables = {";
        for (size_t i = 0; i < kLocales.size(); ++i) c << (i ? ", " : "") << "&" << fileSuffix(kLocales[i]);
        c << "};\n    return tables;\n}\n\n"
          << "// The form of a key with its placeholders, or an empty view where the language gives none.\n"
          << "inline QStringView rawMessageForm(const AppLocalizations& table, int index, l10n::PluralForm form) {\n";
        for (const auto& locale : kLocales) {
            c << "    if (table.localeName() == QLatin1String(\"" << locale
              << "\")) return l10n::messageForm(l10n_data::" << tableName(locale) << ", index, form);\n";
        }
        c << "    return {};\n}\n\n";
        return c.str();
    }

    std::string resolvedJson() const {
        Json doc = Json::object();
        for (const auto& m : messages) {
            Json entry = Json::object();
            entry["file"] = m.file;
            Json params = Json::object();
            for (const auto& p : m.params) params[p.name] = p.isInt ? "int" : "text";
            entry["params"] = params;
            entry["count"] = m.count >= 0 ? Json(m.count) : Json(nullptr);
            for (const auto& locale : kLocales) {
                const auto& forms = m.resolved.at(locale);
                if (m.count < 0) {
                    entry[locale] = forms.at(kOther);
                    continue;
                }
                Json f = Json::object();
                for (const auto& [form, text] : forms) f[kForms[form]] = text;
                entry[locale] = f;
            }
            doc[m.key] = entry;
        }
        return doc.dump(1) + "\n";
    }
};

int run(int argc, char** argv) {
    std::string out, prefix, ns, platformFile;
    bool app = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg, "needs a value");
            return argv[++i];
        };
        if (arg == "--out")
            out = value();
        else if (arg == "--include-prefix")
            prefix = value();
        else if (arg == "--namespace")
            ns = value();
        else if (arg == "--platform-texts")
            platformFile = value();
        else if (arg == "--app")
            app = true;
        else
            files.push_back(arg);
    }
    if (out.empty() || prefix.empty() || ns.empty() || files.empty()) {
        fail("gen_messages",
             "usage: --out DIR --include-prefix PREFIX --namespace NS [--app] [--platform-texts FILE] FILE...");
    }

    std::vector<Message> messages;
    std::map<std::string, size_t> index;
    for (const auto& file : files) readFile(file, messages, index);

    Resolver resolver{messages, index, {}};
    for (size_t i = 0; i < messages.size(); ++i) {
        for (const auto& locale : kLocales) resolver.resolve(i, locale);
    }

    std::vector<PlatformText> platform;
    if (!platformFile.empty()) {
        std::ifstream in(platformFile);
        if (!in) fail(platformFile, "cannot be read");
        Json list;
        try {
            list = Json::parse(in);
        } catch (const std::exception& error) {
            fail(platformFile, std::string("not JSON: ") + error.what());
        }
        if (!list.is_array()) fail(platformFile, "must hold a list of base keys");
        for (const auto& item : list) {
            if (!item.is_string()) fail(platformFile, "must hold a list of base keys");
            const std::string base = item.get<std::string>();
            const std::string at = platformFile + ": " + base;
            auto it = index.find(base);
            if (it == index.end()) fail(at, "no such key");
            if (!messages[it->second].params.empty()) fail(at, "a platform text takes no parameters");
            if (index.count(base + "P")) fail(at, "a key is named like its platform text");
            PlatformText p{base, false};
            if (auto variant = index.find(base + "Linux"); variant != index.end()) {
                if (!messages[variant->second].params.empty())
                    fail(at + "Linux", "a platform text takes no parameters");
                p.hasLinux = true;
            }
            platform.push_back(p);
        }
    }

    const Output output{messages, platform, ns, prefix, app};
    const std::filesystem::path dir(out);
    writeIfChanged(dir / "messages.h", output.header());
    writeIfChanged(dir / "messages_members.cpp", output.members());
    for (const auto& locale : kLocales) {
        writeIfChanged(dir / ("messages_" + fileSuffix(locale) + ".cpp"), output.localeData(locale));
    }
    writeIfChanged(dir / "messages_registry.h", output.registryHeader());
    writeIfChanged(dir / "messages.resolved.json", output.resolvedJson());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "gen_messages: %s\n", failure.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gen_messages: %s\n", error.what());
    }
    return 1;
}
