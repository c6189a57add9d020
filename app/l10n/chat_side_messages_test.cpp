// The chat side's messages (chat screen, tools and panes, pairing and routes, images, models, host
// status, prompts and memory, common labels): the rows whose wording turns on a language's word
// order, units, marks or plural forms, one table per area, called through the generated members.
#include <QRegularExpression>
#include <QStringList>
#include <QVariantList>
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/l10n/messages_registry.h"
#include "app/pairing/pairing_words.h"

namespace vorblen {
namespace {

// Searches the registered tables for an exact locale name, which is spelled with an underscore
// here, as in zh_Hant. An unknown name throws instead of falling back to another language, so a
// typing mistake in a row ends the test as a failure and does not compare the wrong table.
const AppLocalizations& tableOf(const char* localeName) {
    for (const AppLocalizations* table : messageTables()) {
        if (table->localeName() == QLatin1String(localeName)) return *table;
    }
    throw std::logic_error(localeName);
}

// Finds a message by the text of its name. strcmp is needed because == on two char pointers would
// compare addresses. Names in the rows are plain strings, so a renamed or removed message still
// compiles and shows up only here, as an exception when the test runs.
const MessageKey& keyNamed(const char* name) {
    for (const MessageKey& key : messageKeys()) {
        if (std::strcmp(key.name, name) == 0) return key;
    }
    throw std::logic_error(name);
}

// A row: the locale's table, the key, its arguments in order, and the exact text.
struct Row {
    // Must equal a table's localeName() exactly; tableOf throws otherwise.
    const char* locale;
    const char* key;
    // Numbers are stored as qlonglong and texts as QString. The list stays empty, written {}, for
    // a message without arguments.
    QVariantList arguments;
    const char* text;
};

// Every row goes through keyNamed, tableOf and the key's call, so the rows exercise the registry
// as well as the texts. A wrong text is reported and the next row still runs; an unknown locale or
// key throws and ends the test, leaving the remaining rows unchecked.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // The rows share one expectation, so without this trace a failure would not say which
        // locale and key it belongs to.
        SCOPED_TRACE(std::string(row.locale) + " " + row.key);
        EXPECT_EQ(keyNamed(row.key).call(tableOf(row.locale), row.arguments), QString::fromUtf8(row.text));
    }
}

// Wraps one number as a list of one argument, typed qlonglong. Rows with two numbers build their
// list in place from LL literals, which gives the same type.
QVariantList numberArg(qlonglong value) {
    return {QVariant::fromValue(value)};
}

// Wraps one text as a list of one argument, decoding it from UTF-8 so that names and dates in any
// script can be used.
QVariantList textArg(const char* value) {
    return {QString::fromUtf8(value)};
}

TEST(ChatSideMessages, ChatScreen) {
    // The percent rows pin down sign and blank: 42% in English, %42 in Turkish, and U+00A0 before
    // the sign in German, Spanish and French. The model rows show how an unknown name is fitted
    // in: Korean writes (으)로 because the particle depends on the name's last sound, and Turkish
    // adds modeline so that the case ending sits on its own word and not on the name.
    expectRows({
        {"en", "contextLeft", numberArg(42), "Context left until auto-compact: 42%"},
        {"de", "contextLeft", numberArg(42), "Kontext bis zur automatischen Komprimierung: 42\u00a0%"},
        {"es", "contextLeft", numberArg(42), "Contexto restante hasta la compactación automática: 42\u00a0%"},
        {"fr", "contextLeft", numberArg(42), "Contexte restant avant la compaction automatique\u00a0: 42\u00a0%"},
        {"tr", "contextLeft", numberArg(42), "Otomatik sıkıştırmaya kalan bağlam: %42"},
        {"pt", "contextLeft", numberArg(42), "Restam 42% até a compactação automática"},
        {"ru", "contextLeft", numberArg(42), "До автосжатия осталось 42% контекста"},
        {"vi", "contextLeft", numberArg(42), "Còn 42% ngữ cảnh trước khi tự động thu gọn"},
        {"en", "switchingModel", textArg("Qwen3 8B"), "Switching to Qwen3 8B…"},
        {"ja", "switchingModel", textArg("Qwen3 8B"), "Qwen3 8B に切り替え中…"},
        {"ko", "switchingModel", textArg("Qwen3 8B"), "Qwen3 8B(으)로 전환하는 중…"},
        {"tr", "switchingModel", textArg("Qwen3 8B"), "Qwen3 8B modeline geçiliyor…"},
        {"en", "switchedModel", textArg("Qwen3 8B"), "Switched to Qwen3 8B"},
        {"de", "switchedModel", textArg("Qwen3 8B"), "Zu Qwen3 8B gewechselt"},
        {"ja", "switchedModel", textArg("Qwen3 8B"), "Qwen3 8B に切り替えました"},
        {"ko", "switchedModel", textArg("Qwen3 8B"), "Qwen3 8B(으)로 전환됨"},
        {"tr", "switchedModel", textArg("Qwen3 8B"), "Qwen3 8B modeline geçildi"},
        {"en", "elapsedSeconds", numberArg(3), "3 s"},
        {"id", "elapsedSeconds", numberArg(3), "3 dtk"},
        {"ru", "elapsedSeconds", numberArg(3), "3 с"},
        {"tr", "elapsedSeconds", numberArg(3), "3 sn"},
        {"vi", "elapsedSeconds", numberArg(3), "3 giây"},
        {"zh", "elapsedSeconds", numberArg(3), "3 秒"},
        {"zh_Hant", "elapsedSeconds", numberArg(3), "3 秒"},
        {"ko", "elapsedSeconds", numberArg(3), "3초"},
        {"en",
         "greetingImage",
         {QStringLiteral("FLUX.1"), QStringLiteral("1024×1024")},
         "Image generation model: FLUX.1, 1024×1024 by default. Describe the scene to generate an image."},
        {"zh", "imageSaveFailed", {}, "保存失败：请在系统设置中允许沃布伦访问相册。"},
        {"zh_Hant", "imageSaveFailed", {}, "儲存失敗：請在系統設定中允許沃布倫存取相簿。"},
        {"en",
         "modelMenuLocked",
         {},
         "The host has other models. To switch here, turn on “Allow paired devices to switch models” in Settings → "
         "LAN service on the host."},
    });
    // The blank before a percent sign does not break: "12" and "%" stay on one line.
    for (const char* locale : {"de", "es", "fr"}) {
        // In these three languages the message ends with the percentage, so checking the end
        // covers number, blank and sign together, with a second value beside the 42 in the rows.
        EXPECT_TRUE(tableOf(locale).contextLeft(12).endsWith(QStringLiteral("12\u00a0%"))) << locale;
    }
    // Korean joins the unit to the number, with no blank of any kind.
    EXPECT_FALSE(tableOf("ko").elapsedSeconds(3).contains(QRegularExpression(QStringLiteral("\\s"))));
}

TEST(ChatSideMessages, ToolsAndPanes) {
    // The Linux text is called by its own key, so its wording is compared on whatever platform the
    // tests are built for. Only the members that choose between texts depend on the build.
    expectRows({
        {"zh",
         "browserEmptyBody",
         {},
         "网页在本机的 Edge 内核（WebView2）中打开，只在你输入网址或点击链接时联网，且只打开 http 与 https "
         "地址。"},
        {"en",
         "terminalToolDescLinux",
         {},
         "Let the model run shell commands on this computer; by default you confirm each command before it runs"},
    });
    for (const AppLocalizations* table : messageTables()) {
        const std::string locale = table->localeName().toStdString();
        SCOPED_TRACE(locale);
        // Japanese, Korean and Chinese say the same without naming the product.
        const bool named = locale != "ja" && locale != "ko" && locale != "zh" && locale != "zh_Hant";
        // Comparing with the flag checks both directions: the name must appear in the locales that
        // use it and must be absent from the four that do not.
        EXPECT_EQ(table->browserEmptyBody().contains(QStringLiteral("Vorblen")), named);
        EXPECT_EQ(table->browserEmptyBodyLinux().contains(QStringLiteral("Vorblen")), named);
        // The two descriptions belong to different shells: the general one names PowerShell in
        // every locale, and the Linux one may not.
        EXPECT_TRUE(table->terminalToolDesc().contains(QStringLiteral("PowerShell")));
        EXPECT_FALSE(table->terminalToolDescLinux().contains(QStringLiteral("PowerShell")));
        EXPECT_TRUE(table->browserEmptyBodyLinux().contains(QStringLiteral("https")));
#ifdef Q_OS_LINUX
        // On Linux the members ending in P must hand out the Linux texts.
        EXPECT_EQ(table->terminalToolDescP(), table->terminalToolDescLinux());
        EXPECT_EQ(table->browserEmptyBodyP(), table->browserEmptyBodyLinux());
        EXPECT_EQ(table->browserNeedsRuntimeP(), table->browserNeedsRuntimeLinux());
#else
        // On other platforms terminalToolDescP gives the general text.
        EXPECT_EQ(table->terminalToolDescP(), table->terminalToolDesc());
#endif
    }
}

TEST(ChatSideMessages, PairingAndRoutes) {
    // Dates and device names arrive as finished text and are put in unchanged. Korean joins the
    // particle 에 directly to the date, and writes 을(를) after a device name because either form may
    // be right. The Chinese rows compare whole sentences, in which the product name is 沃布伦 in
    // Simplified and 沃布倫 in Traditional characters.
    expectRows({
        {"en", "pairedOn", textArg("1 May 2026"), "Paired on 1 May 2026"},
        {"ko", "pairedOn", textArg("2026. 5. 1."), "2026. 5. 1.에 페어링됨"},
        {"en", "removeDeviceTitle", textArg("Pixel 8"), "Remove Pixel 8?"},
        {"de", "removeDeviceTitle", textArg("Pixel 8"), "Pixel 8 entfernen?"},
        {"ja", "removeDeviceTitle", textArg("Pixel 8"), "Pixel 8 を削除しますか？"},
        {"ko", "removeDeviceTitle", textArg("Pixel 8"), "Pixel 8을(를) 제거할까요?"},
        {"tr", "removeDeviceTitle", textArg("Pixel 8"), "Pixel 8 kaldırılsın mı?"},
        {"zh", "deviceConnectHint", {}, "在主机上打开沃布伦 → 设备 → 配对新设备，按屏幕显示填写地址与配对码。"},
        {"zh_Hant", "deviceConnectHint", {}, "在主機上開啟沃布倫 → 裝置 → 配對新裝置，依畫面顯示填寫位址與配對碼。"},
        {"zh",
         "problemUnreachable",
         {},
         "无法连接主机。请确认主机已开机、沃布伦局域网服务已启用，且两台设备位于同一网络。"},
        {"zh_Hant",
         "problemUnreachable",
         {},
         "無法連線主機。請確認主機已開機、沃布倫區域網路服務已啟用，且兩台裝置位於同一網路。"},
        {"zh",
         "privacyNote",
         {},
         "回答由主机在本地计算。计算期间主机可接触请求内容，沃布伦不记录、不显示。对话记录仅保存在本设备。"},
        {"zh_Hant",
         "privacyNote",
         {},
         "回答由主機在本機運算。運算期間主機可接觸要求內容，沃布倫不記錄、不顯示。對話記錄只儲存在這台裝置。"},
    });
}

// Scans the whole list for an exact match, so upper and lower case count. The parameter type fixes
// the size at 256 entries; a list of any other length would not compile here.
bool inList(const std::array<const char*, 256>& list, const QString& word) {
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return QString::fromUtf8(w) == word; });
}

// The example in the empty code field has the host's form: two digits, two words, two digits, a word.
TEST(ChatSideMessages, ThePairingCodeExampleHasTheHostsForm) {
    // Accepts 10 to 99. The first digit may not be 0, so 07 is refused, and the anchors refuse a
    // third digit.
    static const QRegularExpression twoDigits(QStringLiteral("^[1-9][0-9]$"));
    for (const AppLocalizations* table : messageTables()) {
        const std::string locale = table->localeName().toStdString();
        SCOPED_TRACE(locale);
        // Splitting at the hyphen gives five parts: 0 and 3 are the numbers, 1, 2 and 4 the words.
        // A word with a hyphen of its own would add a part and fail the size check.
        const QStringList parts = table->pairingCodeHint().split(u'-');
        // This has to be an ASSERT: the lines below index up to parts[4], which would be out of
        // range in a shorter list. When it fails, the test stops and the remaining locales are not
        // looked at.
        ASSERT_EQ(parts.size(), 5);
        EXPECT_TRUE(twoDigits.match(parts[0]).hasMatch() && twoDigits.match(parts[3]).hasMatch());
        const QStringList words = {parts[1], parts[2], parts[4]};
        if (locale == "de") {
            // German words, none of them the English list's.
            for (const QString& word : words) {
                EXPECT_FALSE(inList(kEnglishPairingWords, word)) << word.toStdString();
                // The words must be in lower case, although German nouns are normally written with
                // a capital.
                EXPECT_EQ(word, word.toLower());
            }
        } else if (locale == "zh") {
            // The Chinese example mixes two lists: the words after the first number come from the
            // Chinese list, the one after the second number from the English list.
            EXPECT_TRUE(inList(kChinesePairingWords, parts[1]) && inList(kChinesePairingWords, parts[2]));
            EXPECT_TRUE(inList(kEnglishPairingWords, parts[4]));
        } else if (locale == "zh_Hant") {
            // The Simplified example's words in Traditional characters.
            const QStringList simplified = tableOf("zh").pairingCodeHint().split(u'-');
            // Only the two Chinese words are compared. Each must differ from its Simplified
            // counterpart yet have the same length, as a rewriting character by character gives.
            // Neither may be in the Chinese list, which the Simplified example draws on.
            for (int i : {1, 2}) {
                EXPECT_NE(parts[i], simplified[i]);
                EXPECT_EQ(parts[i].size(), simplified[i].size());
                EXPECT_FALSE(inList(kChinesePairingWords, parts[i]));
            }
            // The last word comes from the English list, as in the Simplified example.
            EXPECT_TRUE(inList(kEnglishPairingWords, parts[4]));
        } else {
            // Every other locale shows words from the English list, untranslated, so a translator
            // who replaces them with words of the language breaks this test.
            for (const QString& word : words) EXPECT_TRUE(inList(kEnglishPairingWords, word)) << word.toStdString();
        }
    }
}

TEST(ChatSideMessages, ImageGeneration) {
    // Russian takes запрос for 1 and 21, запроса for 2 and запросов for 5. Its sentence opens with
    // "В обработке:", which stays the same for every count, so only the noun has to change. French
    // keeps the singular for 0 and 1 and turns plural at 2. The Simplified Chinese rows use the
    // full-width colon with no blank after it.
    expectRows({
        {"ru", "imageQueue", numberArg(1), "В обработке: 1 запрос"},
        {"ru", "imageQueue", numberArg(2), "В обработке: 2 запроса"},
        {"ru", "imageQueue", numberArg(5), "В обработке: 5 запросов"},
        {"ru", "imageQueue", numberArg(21), "В обработке: 21 запрос"},
        {"fr", "imageQueue", numberArg(0), "0 requête en cours"},
        {"fr", "imageQueue", numberArg(1), "1 requête en cours"},
        {"fr", "imageQueue", numberArg(2), "2 requêtes en cours"},
        {"ja", "imageQueue", numberArg(1), "1 件のリクエストを処理中"},
        {"en", "imageQueue", numberArg(1), "1 request in progress"},
        {"en", "imageQueue", numberArg(3), "3 requests in progress"},
        {"de", "imageQueue", numberArg(1), "1 Anfrage in Bearbeitung"},
        {"zh_Hant", "imageQueue", numberArg(4), "4 個要求處理中"},
        {"zh", "imageMissingComponents", textArg("VAE"), "缺少组件：VAE"},
        {"zh", "imageEngineAt", textArg("/opt/sd"), "引擎：/opt/sd"},
        {"zh", "imageDeviceAt", textArg("Vulkan0"), "设备：Vulkan0"},
        {"en", "imageErrorNoEngineLinux", {}, "Image generation engine not found. Select sd-server on this computer."},
    });
    for (const AppLocalizations* table : messageTables()) {
        SCOPED_TRACE(table->localeName().toStdString());
        // The sample value contains a blank and a digit. It must close each of the three messages
        // whole, so no translation may add a full stop or a bracket after it.
        const QString value = QStringLiteral("Radeon 780M");
        EXPECT_TRUE(table->imageMissingComponents(value).endsWith(value));
        EXPECT_TRUE(table->imageEngineAt(value).endsWith(value));
        EXPECT_TRUE(table->imageDeviceAt(value).endsWith(value));
        // Three line breaks make four lines. A translation that joins two steps, adds one or ends
        // with a line break fails here, whatever its words are.
        EXPECT_EQ(table->noImageModels().count(u'\n'), 3);
#ifdef Q_OS_LINUX
        // These comparisons are made in Linux builds alone, where the members ending in P must
        // return the Linux texts. The file to select is named sd-server there in every language.
        EXPECT_EQ(table->imageErrorNoEngineP(), table->imageErrorNoEngineLinux());
        EXPECT_EQ(table->imageEngineWrongFileP(), table->imageEngineWrongFileLinux());
        EXPECT_TRUE(table->imageEngineWrongFileP().contains(QStringLiteral("sd-server")));
#endif
    }
}

TEST(ChatSideMessages, ModelsAndLoadSettings) {
    // English has one badge text, so 1 reads "1 layers". Russian inflects: 21 is singular, and 32
    // takes слоя because it ends in 2. In layersOf, Russian puts the noun in front, "Слоёв: 20 из
    // 32", so that it need not agree with either number. Chinese and Japanese put an inserted
    // value in full-width brackets, Korean in plain ones, with no blank before them.
    expectRows({
        {"en", "layersBadge", numberArg(1), "1 layers"},
        {"de", "layersBadge", numberArg(32), "32 Schichten"},
        {"es", "layersBadge", numberArg(32), "32 capas"},
        {"ko", "layersBadge", numberArg(32), "32개 레이어"},
        {"zh", "layersBadge", numberArg(32), "32 层"},
        {"ru", "layersBadge", numberArg(1), "1 слой"},
        {"ru", "layersBadge", numberArg(2), "2 слоя"},
        {"ru", "layersBadge", numberArg(5), "5 слоёв"},
        {"ru", "layersBadge", numberArg(21), "21 слой"},
        {"ru", "layersBadge", numberArg(32), "32 слоя"},
        {"en", "layersOf", {QVariant::fromValue(20LL), QVariant::fromValue(32LL)}, "20 / 32 layers"},
        {"ru", "layersOf", {QVariant::fromValue(20LL), QVariant::fromValue(32LL)}, "Слоёв: 20 из 32"},
        {"ko", "layersOf", {QVariant::fromValue(20LL), QVariant::fromValue(32LL)}, "20 / 32개 레이어"},
        {"de", "layersOf", {QVariant::fromValue(20LL), QVariant::fromValue(32LL)}, "20 / 32 Schichten"},
        {"zh", "optionAutoValue", textArg("12"), "自动（12）"},
        {"ko", "optionAutoValue", textArg("12"), "자동(12)"},
        {"zh", "optionModelDefaultValue", textArg("8"), "模型默认（8）"},
        {"ja", "optionModelDefaultValue", textArg("8"), "モデルの既定値（8）"},
        {"ko", "optionModelDefaultValue", textArg("8"), "모델 기본값(8)"},
        {"ko", "importAlready", textArg("Qwen3"), "Qwen3은(는) 이미 목록에 있음"},
    });
    for (const AppLocalizations* table : messageTables()) {
        SCOPED_TRACE(table->localeName().toStdString());
        // Prints the two numbers in the order they are passed, with no word that would need
        // translating, so the text is the same in every locale. Mind the order: moeBadge is called
        // with the larger number first, as moeBadge(128, 8).
        EXPECT_EQ(table->expertsOf(8, 128), QStringLiteral("8 / 128"));
        // Product names are not translated, so both labels read the same in every locale.
        EXPECT_EQ(table->sourceOllama(), QStringLiteral("Ollama"));
        EXPECT_EQ(table->sourceLmStudio(), QStringLiteral("LM Studio"));
        // Only the presence of both numbers is required, because word order differs between
        // languages; the rows above fix the order for four of them.
        EXPECT_TRUE(table->layersOf(20, 32).contains(QStringLiteral("20")));
        EXPECT_TRUE(table->layersOf(20, 32).contains(QStringLiteral("32")));
    }
}

TEST(ChatSideMessages, HostStatusAndUpdates) {
    // In the Russian rows 21 takes the singular, устройство, but 11 takes the many form, ответов:
    // numbers ending in 11 to 14 leave the last-digit rule. 22 follows it again and gives ответа.
    // The unit rows fix each language's abbreviation and whether a blank stands before it, as in 7
    // Min. against 7분. For perfDevices, English writes 2/5 without blanks, Japanese and Chinese 2
    // / 5 with them.
    expectRows({
        {"en", "serviceOnline", numberArg(1), "1 device online"},
        {"en", "serviceOnline", numberArg(2), "2 devices online"},
        {"ru", "serviceOnline", numberArg(1), "1 устройство в сети"},
        {"ru", "serviceOnline", numberArg(2), "2 устройства в сети"},
        {"ru", "serviceOnline", numberArg(5), "5 устройств в сети"},
        {"ru", "serviceOnline", numberArg(21), "21 устройство в сети"},
        {"fr", "serviceOnline", numberArg(0), "0 appareil en ligne"},
        {"fr", "serviceOnline", numberArg(1), "1 appareil en ligne"},
        {"ja", "serviceOnline", numberArg(1), "1 台のデバイスがオンライン"},
        {"zh_Hant", "serviceOnline", numberArg(2), "2 台裝置在線上"},
        {"de", "serviceReplies", numberArg(1), "1 Antwort"},
        {"ru", "serviceReplies", numberArg(22), "22 ответа"},
        {"ru", "serviceReplies", numberArg(11), "11 ответов"},
        {"ja", "serviceReplies", numberArg(3), "回答 3 回"},
        {"ko", "serviceReplies", numberArg(3), "응답 3회"},
        {"zh_Hant", "serviceReplies", numberArg(3), "已回答 3 次"},
        {"de", "durationMinutes", numberArg(7), "7 Min."},
        {"id", "durationMinutes", numberArg(7), "7 mnt"},
        {"tr", "durationMinutes", numberArg(7), "7 dk"},
        {"ru", "durationMinutes", numberArg(7), "7 мин"},
        {"vi", "durationMinutes", numberArg(7), "7 phút"},
        {"zh", "durationMinutes", numberArg(7), "7 分钟"},
        {"zh_Hant", "durationMinutes", numberArg(7), "7 分鐘"},
        {"ko", "durationMinutes", numberArg(7), "7분"},
        {"ru", "navOnline", numberArg(3), "В сети: 3"},
        {"ko", "navOnline", numberArg(3), "3대 온라인"},
        {"en", "navOnline", numberArg(3), "3 online"},
        {"ja", "perfDevices", {QVariant::fromValue(2LL), QVariant::fromValue(5LL)}, "デバイス 2 / 5"},
        {"zh", "perfDevices", {QVariant::fromValue(2LL), QVariant::fromValue(5LL)}, "设备 2 / 5"},
        {"en", "perfDevices", {QVariant::fromValue(2LL), QVariant::fromValue(5LL)}, "Devices 2/5"},
        {"ru", "updateNewVersion", textArg("1.4.0"), "Доступна версия 1.4.0"},
        {"tr", "updateNewVersion", textArg("1.4.0"), "Yeni sürüm: 1.4.0"},
        {"vi", "updateNewVersion", textArg("1.4.0"), "Đã có phiên bản 1.4.0"},
        {"zh_Hant", "updateNewVersion", textArg("1.4.0"), "有新版本 1.4.0"},
        {"ko", "updateUpToDate", textArg("1.4.0"), "최신 버전(1.4.0)을 사용하고 있습니다."},
        {"zh",
         "updateReady",
         {},
         "安装包已下载并通过校验。“重启并更新”将停止推理与图像生成服务，更新完成后重新打开沃布伦。"},
        {"zh_Hant",
         "updateReady",
         {},
         "安裝檔已下載並通過驗證。「重新啟動並更新」會停止推論與圖像生成服務，更新完成後重新開啟沃布倫。"},
    });
    // Traditional Chinese has no text of its own for the replies and answers the Simplified one.
    for (qint64 count : {1, 2, 7}) {
        EXPECT_EQ(tableOf("zh_Hant").serviceReplies(count), tableOf("zh").serviceReplies(count));
        // The second comparison keeps the first one honest: serviceOnline does have a Traditional
        // text, so the shared wording belongs to that one message and the zh_Hant table as a whole
        // is not a copy of zh.
        EXPECT_NE(tableOf("zh_Hant").serviceOnline(count), tableOf("zh").serviceOnline(count));
    }
}

TEST(ChatSideMessages, PromptsAndMemory) {
    // One message in thirteen locales, because each has its own marks around a name. French needs
    // two different blanks: U+00A0 inside the guillemets and the narrow U+202F before the question
    // mark. Spanish opens with ¿, and Korean adds 을(를) after the closing mark because the particle
    // depends on the name.
    expectRows({
        {"en", "deletePromptTitle", textArg("Tutor"), "Delete “Tutor”?"},
        {"de", "deletePromptTitle", textArg("Tutor"), "„Tutor“ löschen?"},
        {"es", "deletePromptTitle", textArg("Tutor"), "¿Eliminar «Tutor»?"},
        {"fr", "deletePromptTitle", textArg("Tutor"), "Supprimer «\u00a0Tutor\u00a0»\u202f?"},
        {"ja", "deletePromptTitle", textArg("Tutor"), "「Tutor」を削除しますか？"},
        {"ko", "deletePromptTitle", textArg("Tutor"), "‘Tutor’을(를) 삭제할까요?"},
        {"ru", "deletePromptTitle", textArg("Tutor"), "Удалить «Tutor»?"},
        {"tr", "deletePromptTitle", textArg("Tutor"), "“Tutor” silinsin mi?"},
        {"zh", "deletePromptTitle", textArg("Tutor"), "删除“Tutor”？"},
        {"zh_Hant", "deletePromptTitle", textArg("Tutor"), "要刪除「Tutor」嗎？"},
        {"id", "deletePromptTitle", textArg("Tutor"), "Hapus “Tutor”?"},
        {"pt", "deletePromptTitle", textArg("Tutor"), "Excluir “Tutor”?"},
        {"vi", "deletePromptTitle", textArg("Tutor"), "Xóa “Tutor”?"},
        {"zh",
         "localModelEmpty",
         {},
         "尚未导入模型。请先用浏览器下载 GGUF 模型文件，再在此导入。沃布伦不会自行下载模型。"},
        {"zh_Hant",
         "localModelEmpty",
         {},
         "尚未匯入模型。請先用瀏覽器下載 GGUF 模型檔案，再在這裡匯入。沃布倫不會自行下載模型。"},
    });
    for (const AppLocalizations* table : messageTables()) {
        SCOPED_TRACE(table->localeName().toStdString());
        // The name and the date are joined by a middle dot in the same order in every locale.
        EXPECT_EQ(table->promptUpdated(QStringLiteral("Ana"), QStringLiteral("2026-05-01")),
                  QStringLiteral("Ana · 2026-05-01"));
        // An inserted name is never read again as a placeholder.
        for (const QString& name : {QStringLiteral("{0}"), QStringLiteral("{name}"), QStringLiteral("\uE000")}) {
            EXPECT_TRUE(table->deletePromptTitle(name).contains(name));
            // With the name "{0}" the result must be "{0} · x". If the finished text were searched
            // again for placeholders after the name was put in, the braces from the name would be
            // replaced too. U+E000 is a private-use character, which a name may contain like any
            // other.
            EXPECT_EQ(table->promptUpdated(name, QStringLiteral("x")), name + QStringLiteral(" · x"));
        }
    }
}

TEST(ChatSideMessages, CommonLabelsReadAsTheirTwins) {
    // Each pair names two separate messages that must read the same in every locale, so a new
    // translation for one has to be given to the other as well. All are called with an empty
    // argument list, so a message that takes arguments cannot be added here.
    const std::pair<const char*, const char*> twins[] = {
        {"cancelButton", "cancelPairing"},
        {"editButton", "editMessage"},
        {"systemPromptLabel", "promptSystem"},
        {"statusConnecting", "mcpConnecting"},
        {"chatLabel", "modelMenuChat"},
        {"hostLabel", "hostDefaultName"},
        {"routeAddressLabel", "hostAddressLabel"},
        {"addressLabel", "mcpUrl"},
        {"routeModelsLabel", "localModelListTitle"},
        {"routeEncryptionLabel", "statEncrypted"},
        {"turnOnButton", "lockEnableConfirm"},
        {"removeButton", "componentClear"},
    };
    // Twins that are both wrong would still agree with each other, so the English texts are also
    // written out. Every label on the left of the twins list appears here, together with three
    // that have no twin: deleteButton, copyButton and modelLabel.
    const std::pair<const char*, const char*> english[] = {
        {"cancelButton", "Cancel"},
        {"turnOnButton", "Turn on"},
        {"editButton", "Edit"},
        {"deleteButton", "Delete"},
        {"removeButton", "Remove"},
        {"copyButton", "Copy"},
        {"statusConnecting", "Connecting…"},
        {"chatLabel", "Chat"},
        {"hostLabel", "Host"},
        {"routeAddressLabel", "Host address"},
        {"addressLabel", "Address"},
        {"modelLabel", "Model"},
        {"routeModelsLabel", "Models"},
        {"routeEncryptionLabel", "Encryption"},
        {"systemPromptLabel", "System prompt"},
    };
    for (const auto& [key, text] : english) {
        EXPECT_EQ(keyNamed(key).call(tableOf("en"), {}), QString::fromUtf8(text)) << key;
    }
    for (const AppLocalizations* table : messageTables()) {
        SCOPED_TRACE(table->localeName().toStdString());
        for (const auto& [key, twin] : twins) {
            // The text is compared and not the key, so the message after a failure gives the
            // label's key and the trace gives the locale.
            EXPECT_EQ(keyNamed(key).call(*table, {}), keyNamed(twin).call(*table, {})) << key;
        }
        // The counts cover the places where plural rules part. For Russian, 1, 21 and 101 are
        // singular, 2, 3, 22 and 32 take the few form, and 0, 5 and 11 the many form. 0 also
        // separates French from English.
        for (qlonglong count : {0, 1, 2, 3, 5, 11, 21, 22, 32, 101}) {
            EXPECT_EQ(table->layerCount(count), table->layersBadge(count)) << count;
        }
    }
}

// A control's name quoted in another text reads exactly as that control's own key in every locale.
TEST(ChatSideMessages, QuotedControlNamesReadAsTheControls) {
    // On the left is the text that quotes, on the right the control it quotes; one text may quote
    // several controls and then has several pairs. The names are typed into the translations and
    // not inserted at run time, so renaming a control means editing each text that mentions it, in
    // every language.
    const std::pair<const char*, const char*> quotes[] = {
        {"modelMenuLocked", "allowDeviceModelSwitch"},
        {"modelMenuLocked", "lanSection"},
        {"attachWhyHeic", "addImage"},
        {"deviceConnectHint", "navDevices"},
        {"deviceConnectHint", "pairNewDevice"},
        {"problemModelSwitchNotAllowed", "lanSection"},
        {"imageErrorStart", "imageOffload"},
        {"imageErrorMissing", "imageSetupTitle"},
        {"noImageModels", "importImageModel"},
        {"noImageModels", "startServing"},
        {"noImageModels", "drawMode"},
        {"imageModelHint", "imageSection"},
        {"errorImageModel", "imageSection"},
        {"updateReady", "updateRestart"},
    };
    for (const AppLocalizations* table : messageTables()) {
        SCOPED_TRACE(table->localeName().toStdString());
        for (const auto& [host, control] : quotes) {
            const QString name = keyNamed(control).call(*table, {});
            // The control's text must occur exactly as the control shows it, with the same case
            // and ending. A translation that inflects the name to fit its sentence fails, since a
            // reader would then look for a label that is not on the screen.
            EXPECT_TRUE(keyNamed(host).call(*table, {}).contains(name)) << host << " quotes " << control;
        }
    }
}

}  // namespace
}  // namespace vorblen
