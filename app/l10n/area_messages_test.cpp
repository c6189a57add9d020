// Messages whose wording turns on a count, a blank or a sign, one test per area of the program.
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"

namespace vorblen {
namespace {

// Goes through AppLocale::fromTag and lookupAppLocalizations, as the loops below do, so a test can
// name a language by its tag, written with a hyphen as in zh-Hant. The reference is handed on as
// received, and tests keep it for their whole body, so the table behind it must outlive this call.
const AppLocalizations& localized(const char* tag) {
    return lookupAppLocalizations(AppLocale::fromTag(QString::fromUtf8(tag)));
}

// The loops over every language run on this hand-written list of thirteen tags. A new language has
// to be added here too: one left out is skipped by the loops without any failure. The list is a
// static local built on the first call, so the returned reference stays valid.
const QStringList& allTags() {
    static const QStringList tags = {QStringLiteral("de"),     QStringLiteral("en"), QStringLiteral("es"),
                                     QStringLiteral("fr"),     QStringLiteral("id"), QStringLiteral("ja"),
                                     QStringLiteral("ko"),     QStringLiteral("pt"), QStringLiteral("ru"),
                                     QStringLiteral("tr"),     QStringLiteral("vi"), QStringLiteral("zh"),
                                     QStringLiteral("zh-Hant")};
    return tags;
}

// Without the Unicode properties option, \d matches ASCII digits alone, so a number written as a
// word or in full-width digits does not count. Empty text gives false, so a caller that needs a
// wording to exist must check that separately.
bool hasDigit(const QString& text) {
    return text.contains(QRegularExpression(QStringLiteral("\\d")));
}

TEST(AreaMessages, HostStatus) {
    const auto& en = localized("en");
    // An empty name leaves the fixed text around it as it is: the blank before the ellipsis stays
    // here, and the blank after "Running" stays at the end of the next text.
    EXPECT_EQ(en.serviceStarting(QString()), QStringLiteral("Loading …"));
    EXPECT_EQ(en.serviceRunning(QString()), QStringLiteral("Running "));
    EXPECT_EQ(en.maxConcurrentValue(1), QStringLiteral("1"));
    // Zero minutes are written out, not dropped, so the text keeps both parts on the full hour.
    EXPECT_EQ(en.durationHours(1, 0), QStringLiteral("1 h 0 min"));
    // Counter words of their own.
    EXPECT_EQ(localized("ko").maxConcurrentValue(3), QStringLiteral("3개"));
    EXPECT_EQ(localized("zh").maxConcurrentValue(3), QStringLiteral("3 个"));
    // The Simplified and Traditional texts differ in one character, so this row fails if zh-Hant
    // is answered from the zh table.
    EXPECT_EQ(localized("zh-Hant").maxConcurrentValue(3), QStringLiteral("3 個"));
    // English has one text for every count; Russian chooses by the plural rules.
    EXPECT_EQ(en.maxReplyTokensValue(1), QStringLiteral("1 tokens"));
    // Russian picks the form by the last digits. 2048, 4096 and 32768 end in 8, 6 and 8 and take
    // the many form, токенов. The digits stand without group separators, as arg() writes them.
    const auto& ru = localized("ru");
    for (int many : {2048, 4096, 32768})
        EXPECT_EQ(ru.maxReplyTokensValue(many), QStringLiteral("%1 токенов").arg(many));
    // 8192 and 16384 end in 92 and 84. A last digit of 2 to 4 takes the few form, токена, unless
    // the last two digits are 12 to 14.
    for (int few : {8192, 16384}) EXPECT_EQ(ru.maxReplyTokensValue(few), QStringLiteral("%1 токена").arg(few));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        // The ellipsis is the single character U+2026; three full stops would not match. With an
        // empty name this also shows that the mark belongs to the message and not to the argument.
        EXPECT_TRUE(t.serviceStarting(QString()).contains(u'…')) << tag.toStdString();
        EXPECT_TRUE(t.serviceRunning(QStringLiteral("Qwen3 8B")).contains(QStringLiteral("Qwen3 8B")));
    }
}

TEST(AreaMessages, ModelsAndEngines) {
    const auto& en = localized("en");
    EXPECT_EQ(en.scanFound(1), QStringLiteral("Found 1 new model"));
    EXPECT_EQ(en.scanFound(2), QStringLiteral("Found 2 new models"));
    // The verb changes along with the adjective and noun: Найдена, Найдены, Найдено. A Russian
    // translation therefore needs the whole sentence in each plural form, not just the noun. 21
    // takes the same form as 1.
    const auto& ru = localized("ru");
    EXPECT_EQ(ru.scanFound(1), QStringLiteral("Найдена 1 новая модель"));
    EXPECT_EQ(ru.scanFound(2), QStringLiteral("Найдены 2 новые модели"));
    EXPECT_EQ(ru.scanFound(5), QStringLiteral("Найдено 5 новых моделей"));
    EXPECT_EQ(ru.scanFound(21), QStringLiteral("Найдена 21 новая модель"));
    // German, Spanish and Portuguese: a whole sentence for one; the count shows in it.
    EXPECT_EQ(localized("de").scanFound(1), QStringLiteral("1 neues Modell gefunden"));
    EXPECT_EQ(localized("es").scanFound(1), QStringLiteral("Se encontró 1 modelo nuevo"));
    EXPECT_EQ(localized("pt").scanFound(1), QStringLiteral("1 modelo novo encontrado"));
    // Where each language puts the percent sign.
    EXPECT_EQ(en.engineDownloading(0), QStringLiteral("Downloading 0%"));
    EXPECT_EQ(en.engineDownloading(100), QStringLiteral("Downloading 100%"));
    EXPECT_EQ(localized("de").engineDownloading(0), QStringLiteral("Wird heruntergeladen 0 %"));
    EXPECT_EQ(localized("de").engineDownloading(100), QStringLiteral("Wird heruntergeladen 100 %"));
    EXPECT_EQ(localized("tr").engineDownloading(0), QStringLiteral("İndiriliyor %0"));
    EXPECT_EQ(localized("tr").engineDownloading(100), QStringLiteral("İndiriliyor %100"));
    EXPECT_TRUE(localized("es").engineDownloading(99).endsWith(QStringLiteral("99 %")));
    // French sets the no-break blank U+00A0 before the sign. It looks like a plain space on screen
    // but does not compare equal to one, so it is written as an escape.
    EXPECT_TRUE(localized("fr").engineDownloading(99).endsWith(QStringLiteral("99\u00a0%")));
    // The address has colons, slashes and dots, and must come through whole and unchanged in every
    // language.
    const QString address = QStringLiteral("http://127.0.0.1:18250");
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        EXPECT_TRUE(t.ollamaWithoutKeyHint(address).contains(address)) << tag.toStdString();
    }
}

TEST(AreaMessages, LoadSettingsAndImages) {
    const auto& en = localized("en");
    // The first argument is the number of experts, the second the active ones. Both are plain
    // numbers, so a swapped call would still compile; the unequal values 128 and 8 make a swap
    // visible.
    EXPECT_EQ(en.moeBadge(128, 8), QStringLiteral("MoE · 128 experts / 8 active"));
    EXPECT_EQ(en.moeBadge(128, 0), QStringLiteral("MoE · 128 experts / 0 active"));
    // English keeps one text for every count here, so 1 also reads "steps". The Russian rows that
    // follow choose among three forms: 1 шаг, 3 шага, 5 шагов.
    EXPECT_EQ(en.imageStepsShort(1), QStringLiteral("1 steps"));
    const auto& ru = localized("ru");
    EXPECT_EQ(ru.imageStepsShort(1), QStringLiteral("1 шаг"));
    EXPECT_EQ(ru.imageStepsShort(3), QStringLiteral("3 шага"));
    EXPECT_EQ(ru.imageStepsShort(5), QStringLiteral("5 шагов"));
    // The seconds arrive as finished text, so rounding and the decimal mark are settled by the
    // caller. The size is joined by the multiplication sign ×, not the letter x.
    EXPECT_EQ(en.imageLast(1024, 768, QStringLiteral("4.5")), QStringLiteral("Last image 1024×768 · 4.5 s"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        // This term stays in English in every language, so a translated label fails.
        EXPECT_EQ(t.loadFlashAttention(), QStringLiteral("Flash Attention")) << tag.toStdString();
        const QString last = t.imageLast(1024, 768, QStringLiteral("0.0"));
        EXPECT_TRUE(last.contains(QStringLiteral("1024×768")) && last.contains(QStringLiteral("0.0")));
        // The blocked arguments close the sentence and are repeated exactly. A translation may not
        // put a full stop or a closing quote after them.
        EXPECT_TRUE(t.loadExtraArgsBlocked(QStringLiteral("--port --host")).endsWith(QStringLiteral("--port --host")));
    }
}

TEST(AreaMessages, ChatScreen) {
    const auto& en = localized("en");
    // The banner takes its interval as finished text, so the result of one message is passed into
    // another, as in "every 10 minutes". A change to the wording of loopMinutes therefore shows up
    // in the banner too.
    const QString every = en.loopMinutes(10);
    EXPECT_EQ(every, QStringLiteral("10 minutes"));
    // The count has a wording of its own for 1, "sent once", which writes no digit. 0 and 2 both
    // take the "times" form.
    EXPECT_TRUE(en.loopBanner(every, QStringLiteral("12:30"), 1).endsWith(QStringLiteral("sent once")));
    EXPECT_EQ(en.loopBanner(every, QStringLiteral("12:30"), 0),
              QStringLiteral("Resending every 10 minutes · next at 12:30 · sent 0 times"));
    EXPECT_TRUE(en.loopBanner(every, QStringLiteral("12:30"), 2).endsWith(QStringLiteral("sent 2 times")));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // The count shows for 0 and 2 in every language (French and Portuguese give 0 a form of its own).
        EXPECT_TRUE(t.loopBanner(QStringLiteral("X"), QStringLiteral("12:30"), 0).contains(QStringLiteral(" 0")));
        EXPECT_TRUE(t.loopBanner(QStringLiteral("X"), QStringLiteral("12:30"), 2).contains(u'2'));
        EXPECT_FALSE(t.attachFailed(QStringLiteral("a.bin")).endsWith(u' '));
        // The file name comes last in every language, so nothing may follow it, not even a blank
        // or a full stop.
        EXPECT_TRUE(t.attachFailed(QStringLiteral("a.bin")).endsWith(QStringLiteral("a.bin")));
        // These counts are all above one, because the form for one may write no digit at all, as
        // the rows after this loop show.
        EXPECT_TRUE(t.loopFinished(100).contains(QStringLiteral("100")));
        EXPECT_TRUE(t.loopHours(24).contains(QStringLiteral("24")));
        EXPECT_TRUE(t.loopMinutes(90).contains(QStringLiteral("90")));
    }
    // Japanese word order puts the interval first, where English opens with "Resending every". The
    // text is compared with the result of loopMinutes itself, so the two messages have to agree.
    const auto& ja = localized("ja");
    EXPECT_TRUE(ja.loopBanner(ja.loopMinutes(10), QStringLiteral("12:30"), 3).startsWith(ja.loopMinutes(10)));
    // The one form is the bare unit word, but German writes the digit.
    EXPECT_EQ(en.loopHours(1), QStringLiteral("hour"));
    EXPECT_EQ(en.loopMinutes(1), QStringLiteral("minute"));
    // In these four languages the form for 1 is the unit word alone, as in English, while 2
    // already shows its digit. A caller cannot count on finding the number in the text.
    for (const char* tag : {"es", "fr", "pt", "id"}) {
        EXPECT_FALSE(hasDigit(localized(tag).loopHours(1))) << tag;
        EXPECT_FALSE(hasDigit(localized(tag).loopMinutes(1))) << tag;
        EXPECT_TRUE(localized(tag).loopHours(2).contains(u'2')) << tag;
    }
    EXPECT_EQ(localized("de").loopHours(1), QStringLiteral("1 Stunde"));
    EXPECT_EQ(localized("de").loopMinutes(1), QStringLiteral("1 Minute"));
    // The Russian unit stands in the accusative, минуту, because it completes a phrase such as
    // "every 21 minutes". A label such as idleLockMinutes uses минута, so the two messages cannot
    // stand in for each other.
    EXPECT_EQ(localized("ru").loopMinutes(21), QStringLiteral("21 минуту"));
    EXPECT_EQ(localized("ru").loopHours(2), QStringLiteral("2 часа"));
    EXPECT_EQ(localized("ru").loopHours(5), QStringLiteral("5 часов"));
    // The position is shown as passed, with nothing added: 3 gives #3.
    EXPECT_EQ(en.queuedPosition(3), QStringLiteral("In queue · #3"));
    EXPECT_EQ(en.attachFailed(QStringLiteral("a.bin")), QStringLiteral("Could not read: a.bin"));
    EXPECT_EQ(en.loopFinished(100), QStringLiteral("Sent 100 times; repeat finished"));
}

TEST(AreaMessages, ConversationsAndMemory) {
    const auto& en = localized("en");
    // Zero has a wording of its own in place of "0 chats", so the count goes through three forms:
    // none, one, and the rest.
    EXPECT_EQ(en.deleteAllChatsCount(0), QStringLiteral("No chats"));
    EXPECT_EQ(en.deleteAllChatsCount(1), QStringLiteral("1 chat"));
    EXPECT_EQ(en.deleteAllChatsCount(2), QStringLiteral("2 chats"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // Every language's zero form, which writes no number.
        EXPECT_FALSE(t.deleteAllChatsCount(0).isEmpty());
        // hasDigit is false for empty text as well, so this check means something only together
        // with the one before it.
        EXPECT_FALSE(hasDigit(t.deleteAllChatsCount(0)));
        EXPECT_TRUE(t.deleteAllChatsCount(7).contains(u'7'));
        EXPECT_TRUE(t.deleteAllChatsBody(5).contains(u'5'));
        // The call passes 3 and 120, so 4000 comes from the message itself. It must stand without
        // a group separator: 4,000 or 4.000 would not match.
        EXPECT_TRUE(t.memoryUsage(3, 120).contains(QStringLiteral("4000")));
        // memoryFull takes no arguments, so its numbers are written into each translation.
        // Changing one of these limits means changing the text in every language.
        const QString full = t.memoryFull();
        EXPECT_TRUE(full.contains(QStringLiteral("50")) && full.contains(QStringLiteral("4000")) &&
                    full.contains(QStringLiteral("500")));
    }
    // The English body for a single chat is worded without a number, while 5 writes its digit.
    EXPECT_FALSE(hasDigit(en.deleteAllChatsBody(1)));
    EXPECT_EQ(en.deleteAllChatsBody(5),
              QStringLiteral("All 5 chats on this device will be deleted. This cannot be undone. "
                             "Memory, groups, and skills are kept."));
    EXPECT_EQ(en.memoryCount(1), QStringLiteral("1 item"));
    const auto& ru = localized("ru");
    // 21, 22 and 25 show the three Russian forms above twenty, where the last digit decides: 1, 2
    // and 5 give запись, записи and записей.
    EXPECT_EQ(ru.memoryCount(21), QStringLiteral("21 запись"));
    EXPECT_EQ(ru.memoryCount(22), QStringLiteral("22 записи"));
    EXPECT_EQ(ru.memoryCount(25), QStringLiteral("25 записей"));
    // The noun for the items follows the first argument alone. English uses the plural for 0,
    // French the singular élément, while caractères stays plural beside the fixed 4000.
    EXPECT_EQ(en.memoryUsage(0, 0), QStringLiteral("0 items · 0 / 4000 characters"));
    EXPECT_EQ(localized("fr").memoryUsage(0, 0), QStringLiteral("0 élément · 0 / 4000 caractères"));
}

TEST(AreaMessages, ToolsAndMcp) {
    const auto& en = localized("en");
    // English counts 0 with the plural, so only 1 reads "step".
    EXPECT_EQ(en.toolSteps(0), QStringLiteral("0 steps"));
    EXPECT_EQ(en.toolSteps(1), QStringLiteral("1 step"));
    EXPECT_EQ(en.toolSteps(2), QStringLiteral("2 steps"));
    EXPECT_EQ(en.mcpImported(1), QStringLiteral("Imported 1 server"));
    EXPECT_EQ(en.mcpManyTools(31),
              QStringLiteral("31 tools are on. With many tools, local models pick the wrong one more often; "
                             "consider turning off tools you do not need."));
    const auto& ru = localized("ru");
    EXPECT_EQ(ru.toolSteps(1), QStringLiteral("1 шаг"));
    EXPECT_EQ(ru.toolSteps(2), QStringLiteral("2 шага"));
    EXPECT_EQ(ru.toolSteps(5), QStringLiteral("5 шагов"));
    // 21 ends in 1 and so returns to the singular шаг; testing for count == 1 alone would give the
    // wrong form.
    EXPECT_EQ(ru.toolSteps(21), QStringLiteral("21 шаг"));
    // Japanese has one text for every count.
    EXPECT_EQ(localized("ja").toolSteps(1), QStringLiteral("1 ステップ"));
    EXPECT_EQ(localized("ja").toolSteps(7), QStringLiteral("7 ステップ"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // The mode menu and the approval button say the same words.
        EXPECT_EQ(t.mcpModeAllow(), t.mcpAllowAlways());
        EXPECT_TRUE(t.mcpManyTools(31).contains(QStringLiteral("31")));
        EXPECT_TRUE(t.toolSteps(0).contains(u'0'));
#ifdef Q_OS_LINUX
        // On Linux, riskSystemWriteP must speak of Linux paths and not of Windows. On other
        // platforms it gives the same text as riskSystemWrite, which the other branch checks.
        EXPECT_FALSE(t.riskSystemWriteP().contains(QStringLiteral("Windows")));
        EXPECT_TRUE(t.riskSystemWriteP().contains(QStringLiteral("/etc")));
#else
        EXPECT_EQ(t.riskSystemWriteP(), t.riskSystemWrite());
#endif
    }
}

TEST(AreaMessages, SidePane) {
    const auto& en = localized("en");
    EXPECT_EQ(en.libraryFiles(QStringLiteral("Docs"), 12), QStringLiteral("Docs · 12 files"));
    // English has a single text for the file count, so 1 reads "files" as well. The Russian row
    // below does inflect: 22 takes файла.
    EXPECT_EQ(en.libraryFiles(QStringLiteral("Docs"), 1), QStringLiteral("Docs · 1 files"));
    EXPECT_EQ(localized("de").skillFiles(1), QStringLiteral("1 Referenzdatei"));
    EXPECT_EQ(localized("de").skillFiles(2), QStringLiteral("2 Referenzdateien"));
    EXPECT_EQ(localized("fr").skillFiles(1), QStringLiteral("1 fichier de référence"));
    // French treats 0 like 1, so fichier stays singular; the plural begins at 2.
    EXPECT_EQ(localized("fr").skillFiles(0), QStringLiteral("0 fichier de référence"));
    EXPECT_EQ(localized("fr").skillFiles(2), QStringLiteral("2 fichiers de référence"));
    const auto& ru = localized("ru");
    EXPECT_EQ(ru.webSources(1), QStringLiteral("1 источник"));
    EXPECT_EQ(ru.webSources(2), QStringLiteral("2 источника"));
    EXPECT_EQ(ru.webSources(5), QStringLiteral("5 источников"));
    EXPECT_EQ(ru.libraryFiles(QStringLiteral("Docs"), 22), QStringLiteral("Docs · 22 файла"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // The library's name opens the text in every language, with the count after it.
        EXPECT_TRUE(t.libraryFiles(QStringLiteral("Docs"), 3).startsWith(QStringLiteral("Docs")));
        EXPECT_TRUE(t.skillFiles(4).contains(u'4'));
        // Here the form for 1 keeps its digit in every language, unlike loopHours(1).
        EXPECT_TRUE(t.webSources(1).contains(u'1'));
    }
}

TEST(AreaMessages, DevicesAndPairing) {
    const auto& en = localized("en");
    // Only the number of paired devices is passed; the 5 is part of the message. If that limit
    // changes, the text has to change in every language.
    EXPECT_EQ(en.devicesCount(0), QStringLiteral("0 of 5 paired"));
    EXPECT_EQ(en.devicesCount(5), QStringLiteral("5 of 5 paired"));
    EXPECT_EQ(en.sharedPromptCount(1), QStringLiteral("1 shared prompt (content is shown on devices only)."));
    EXPECT_EQ(en.sharedPromptCount(0), QStringLiteral("0 shared prompts (content is shown on devices only)."));
    EXPECT_EQ(en.sharedPromptCount(2), QStringLiteral("2 shared prompts (content is shown on devices only)."));
    // French and Portuguese count 0 with the singular.
    EXPECT_TRUE(localized("fr").sharedPromptCount(0).startsWith(QStringLiteral("0 prompt partagé ")));
    EXPECT_TRUE(localized("pt").sharedPromptCount(0).startsWith(QStringLiteral("0 prompt compartilhado ")));
    const auto& ru = localized("ru");
    // Adjective and noun change together. The blank at the end of each prefix closes the word:
    // without it, "21 общий промпт" would also match a longer ending such as промпта.
    EXPECT_TRUE(ru.sharedPromptCount(21).startsWith(QStringLiteral("21 общий промпт ")));
    EXPECT_TRUE(ru.sharedPromptCount(22).startsWith(QStringLiteral("22 общих промпта ")));
    EXPECT_TRUE(ru.sharedPromptCount(25).startsWith(QStringLiteral("25 общих промптов ")));
    // English has one text for every count here.
    EXPECT_EQ(en.remoteStatusPublished(1), QStringLiteral("Published for 1 devices"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // The count is 3 so that it cannot be mistaken for the fixed 5; both digits must appear.
        EXPECT_TRUE(t.devicesCount(3).contains(u'3') && t.devicesCount(3).contains(u'5'));
        EXPECT_TRUE(t.sharedPromptCount(0).contains(u'0'));
        EXPECT_TRUE(t.remoteStatusPublished(4).contains(u'4'));
    }
}

TEST(AreaMessages, RoutesAndApis) {
    EXPECT_EQ(localized("en").hostLatency(1), QStringLiteral("1 ms latency"));
    EXPECT_EQ(localized("pt").proxyNotifyOn(), QStringLiteral("A API de encaminhamento local está ativada"));
    EXPECT_EQ(localized("zh-Hant").proxyNotifyOn(), QStringLiteral("本機轉送 API 已開啟"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        EXPECT_TRUE(t.hostLatency(250).contains(QStringLiteral("250")));
        // The list is written by hand, so a new problem text has to be added to it to be covered.
        // Trimming first makes a text of blanks fail like an empty one.
        for (const QString& problem :
             {t.problemUnreachable(), t.problemRejected(), t.problemWrongCode(), t.problemPairingClosed(),
              t.problemFull(), t.problemImageUnavailable(), t.problemImageBusy(), t.problemImageFailed(),
              t.problemModelSwitchNotAllowed(), t.problemModelSwitchBusy(), t.problemModelSwitchFailed(),
              t.problemFailed(), t.problemNotRunning(), t.problemBadAddress()})
            EXPECT_FALSE(problem.trimmed().isEmpty());
    }
}

TEST(AreaMessages, LockAndKeys) {
    const auto& en = localized("en");
    // The form for 1 keeps its digit here, where loopMinutes(1) gives just "minute".
    EXPECT_EQ(en.idleLockMinutes(1), QStringLiteral("1 minute"));
    for (int minutes : {5, 15, 30}) EXPECT_EQ(en.idleLockMinutes(minutes), QStringLiteral("%1 minutes").arg(minutes));
    // The number is a label and not a count, so the wording stays the same for 1 and 3 and no
    // plural form is chosen.
    EXPECT_EQ(en.keyNameSecurityKey(1), QStringLiteral("Security key 1"));
    EXPECT_EQ(en.keyNameSecurityKey(3), QStringLiteral("Security key 3"));
    // An empty name leaves the quotation marks with nothing between them; the message does not
    // switch to another wording.
    EXPECT_EQ(en.lockUnlockWith(QString()), QStringLiteral("Use \"\""));
    EXPECT_EQ(localized("de").lockUnlockWith(QString()), QStringLiteral("„“ verwenden"));
    // A name with straight quotes of its own is set inside each language's marks, unchanged.
    const QString name = QStringLiteral("a \"b\" c");
    EXPECT_EQ(localized("de").lockUnlockWith(name), QStringLiteral("„a \"b\" c“ verwenden"));
    // French sets U+00A0 inside both guillemets. A plain blank there looks the same but fails the
    // comparison.
    EXPECT_EQ(localized("fr").lockUnlockWith(name), QStringLiteral("Utiliser «\u00A0a \"b\" c\u00A0»"));
    EXPECT_EQ(localized("ja").lockUnlockWith(name), QStringLiteral("「a \"b\" c」を使う"));
    EXPECT_EQ(localized("zh").lockUnlockWith(name), QStringLiteral("使用“a \"b\" c”"));
    // The nominative минута stands on its own as a label; 21 takes the singular because it ends in
    // 1.
    EXPECT_EQ(localized("ru").idleLockMinutes(21), QStringLiteral("21 минута"));
    EXPECT_EQ(localized("ru").idleLockMinutes(5), QStringLiteral("5 минут"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        EXPECT_TRUE(t.lockUnlockWith(name).contains(name));
        EXPECT_TRUE(t.keyNameSecurityKey(2).contains(u'2'));
#ifdef Q_OS_LINUX
        // On Linux the text names the library it depends on, libfido2, and leaves Windows out. On
        // other platforms keySecurityKeyUnavailableP equals keySecurityKeyUnavailable.
        EXPECT_FALSE(t.keySecurityKeyUnavailableP().contains(QStringLiteral("Windows")));
        EXPECT_TRUE(t.keySecurityKeyUnavailableP().contains(QStringLiteral("libfido2")));
#else
        EXPECT_EQ(t.keySecurityKeyUnavailableP(), t.keySecurityKeyUnavailable());
#endif
    }
}

TEST(AreaMessages, PasswordsAndPrivacy) {
    const auto& en = localized("en");
    EXPECT_EQ(en.firewallAppsCount(1), QStringLiteral("1 app"));
    EXPECT_EQ(en.firewallAppsCount(2), QStringLiteral("2 apps"));
    // The noun is chosen inside the full sentence as well, so firewallActive needs plural forms of
    // its own beside those of firewallAppsCount.
    EXPECT_EQ(en.firewallActive(1), QStringLiteral("Blocking network access for 1 app"));
    EXPECT_EQ(en.firewallActive(2), QStringLiteral("Blocking network access for 2 apps"));
    const auto& ru = localized("ru");
    EXPECT_EQ(ru.firewallAppsCount(1), QStringLiteral("1 приложение"));
    EXPECT_EQ(ru.firewallAppsCount(2), QStringLiteral("2 приложения"));
    EXPECT_EQ(ru.firewallAppsCount(5), QStringLiteral("5 приложений"));
    for (const QString& tag : allTags()) {
        const auto& t = lookupAppLocalizations(AppLocale::fromTag(tag));
        SCOPED_TRACE(tag.toStdString());
        // passwordTooShort takes no argument: the 6 is written into each translation and does not
        // follow a changed minimum by itself.
        EXPECT_TRUE(t.passwordTooShort().contains(u'6'));
        EXPECT_TRUE(t.firewallActive(3).contains(u'3'));
    }
}

}  // namespace
}  // namespace vorblen
