/*
 * Answers toolkit labels from Qt's catalogue, or from the message table where the catalogue has no
 * text, and installs the same catalogue for Qt's widgets. Both paths go through catalogueOf, which
 * loads a language on first request and keeps it until the program ends. toolkitText maps the
 * label to Qt's context and source text, translates it and strips the mnemonic.
 * useToolkitTranslations keeps the installed catalogue in a static without a lock, so its calls
 * must stay on one thread.
 */
#include "app/l10n/toolkit_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <map>
#include <memory>
#include <mutex>

#include "app/l10n/app_localizations.h"

namespace vorblen {

namespace {

// Qt's catalogue of each language the table has; Brazilian Portuguese is the table's Portuguese.
const char* catalogueName(const QString& localeName) {
    static const std::pair<const char*, const char*> names[] = {
        {"de", "qtbase_de"},    {"es", "qtbase_es"},         {"fr", "qtbase_fr"}, {"ja", "qtbase_ja"},
        {"ko", "qtbase_ko"},    {"pt", "qtbase_pt_BR"},      {"ru", "qtbase_ru"}, {"tr", "qtbase_tr"},
        {"zh", "qtbase_zh_CN"}, {"zh_Hant", "qtbase_zh_TW"},
    };
    for (const auto& [locale, file] : names) {
        if (localeName == QLatin1String(locale)) return file;
    }
    return nullptr;
}

// Loaded once per language and never changed after: translate() may then be read from any thread.
const QTranslator* catalogueOf(const QString& localeName) {
    static std::mutex mutex;
    static std::map<QString, std::unique_ptr<QTranslator>> loaded;
    const std::lock_guard lock(mutex);
    // A stored null is a hit too, so a language whose file failed to load is neither tried nor
    // warned about again.
    if (auto it = loaded.find(localeName); it != loaded.end()) return it->second.get();
    std::unique_ptr<QTranslator> catalogue;
    if (const char* name = catalogueName(localeName)) {
        catalogue = std::make_unique<QTranslator>();
        if (!catalogue->load(QString::fromLatin1(name), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            qWarning("Qt's catalogue %s is missing: its labels come from the message table", name);
            catalogue.reset();
        }
    }
    // The map owns the catalogue and nothing is erased from it, so the pointer stays valid after
    // the lock is released.
    return loaded.emplace(localeName, std::move(catalogue)).first->second.get();
}

struct Source {
    const char* context;
    const char* text;
};

Source sourceOf(ToolkitLabel label) {
    switch (label) {
        case ToolkitLabel::cancel:
            return {"QPlatformTheme", "Cancel"};
        case ToolkitLabel::close:
        case ToolkitLabel::dismiss:
            return {"QPlatformTheme", "Close"};
        case ToolkitLabel::copy:
            // Qt looks a text up by its exact source, so the ampersand is part of the key.
            return {"QLineEdit", "&Copy"};
        case ToolkitLabel::deleteAction:
            return {"QLineEdit", "Delete"};
        case ToolkitLabel::back:
            return {"QFileDialog", "Back"};
        case ToolkitLabel::moreInformation:
            return {"QPlatformTheme", "Help"};
    }
    return {"QPlatformTheme", "Close"};
}

// "&Kopieren" → "Kopieren", "コピー(&C)" → "コピー", "&&" → "&".
QString withoutMnemonic(QString text) {
    static const QRegularExpression bracketed(QStringLiteral("\\s*[(（]&[^)）][)）]"));
    // Must run before the loop, which would drop only the ampersand and leave "コピー(C)".
    text.remove(bracketed);
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            // Steps past the second ampersand, so "A && B" gives "A & B"; a single one is dropped,
            // even at the end.
            if (i + 1 < text.size() && text[i + 1] == u'&') out.append(text[++i]);
            continue;
        }
        out.append(text[i]);
    }
    return out;
}

}  // namespace

QString AppLocalizations::toolkitText(ToolkitLabel label) const {
    if (const QTranslator* catalogue = catalogueOf(localeName())) {
        const Source source = sourceOf(label);
        const QString text = withoutMnemonic(catalogue->translate(source.context, source.text));
        // The translation is empty when the catalogue lacks the text; the table then answers
        // below.
        if (!text.isEmpty()) return text;
    }
    switch (label) {
        case ToolkitLabel::cancel:
            return cancelButton();
        case ToolkitLabel::close:
        case ToolkitLabel::dismiss:
            return windowClose();
        case ToolkitLabel::copy:
            return copyButton();
        case ToolkitLabel::deleteAction:
            return deleteButton();
        case ToolkitLabel::back:
            return toolkitBack();
        case ToolkitLabel::moreInformation:
            return toolkitMoreInfo();
    }
    return windowClose();
}

void useToolkitTranslations(const AppLocale& locale) {
    static const QTranslator* installed = nullptr;
    const QTranslator* next = catalogueOf(lookupAppLocalizations(locale).localeName());
    // Equal also when both are null: going from Indonesian to Vietnamese changes nothing in Qt.
    if (next == installed) return;
    // Qt's list holds the catalogues as changeable objects; it only reads them.
    if (next) QCoreApplication::installTranslator(const_cast<QTranslator*>(next));
    // Qt asks the latest installed translator first, so a new catalogue already answers when the
    // old one goes. Removing does not delete it; catalogueOf's map still owns it.
    if (installed) QCoreApplication::removeTranslator(const_cast<QTranslator*>(installed));
    installed = next;
}

}  // namespace vorblen
