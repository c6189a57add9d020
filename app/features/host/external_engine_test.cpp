// The external engine dialog offscreen over the real host controller: opened from the Models page,
// typed at and clicked, against the real engine serving with its key, a loopback HTTP peer and an
// injected name lookup; what "Add" stores is read back from the host's own files.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/api_endpoint.h"
#include "app/engine/llama_server_process.h"
#include "app/features/host/external_engine_dialog.h"
#include "app/features/host/model_row.h"
#include "app/features/host/models_page.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/setting_rows.h"
#include "tests/support/async_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_screens.h"
#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Plays a user at the dialog: the fixture opens it from a real Models page, types, clicks and
// reads widgets back by object name, while the form's own state tells when a network test has
// ended. The cases cover adding a model and chatting through it, the problems a test can report,
// one test at a time, and what accessibility tools can read. The work runs on the event loop, so
// the helpers spin it, and this one also carries out pending deletions.
void settleExternal() {
    QApplication::processEvents();
    // Plain event processing may leave deleteLater() requests waiting, and a later search would
    // still find those widgets. The second pass handles what the deletions posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// open() comes first: it builds the page that the other helpers search, and until then part()
// finds nothing.
class ExternalEngineTest : public test::HostScreensTest {
protected:
    // The Models page, and the dialog its "Add external engine…" opens.
    ExternalEngineForm* open() {
        if (!m_parent) {
            host();
            m_parent = root({1100, 800});
            auto* layout = new QVBoxLayout(m_parent);
            layout->addWidget(new ModelsPage(*harness.scope, m_parent));
            m_parent->show();
            settleExternal();
        }
        auto* button = m_parent->findChild<QPushButton*>(QStringLiteral("add-external"));
        EXPECT_NE(button, nullptr);
        if (!button) return nullptr;
        EXPECT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        ExternalEngineForm* form = nullptr;
        // The click only starts the opening, so the form is looked up anew until it exists and is
        // visible.
        EXPECT_TRUE(test::spinUntil([&] {
            form = m_parent->findChild<ExternalEngineForm*>();
            return form && form->isVisible();
        }));
        settleExternal();
        return form;
    }
    // Searches the whole tree below the page's parent, dialog included; null when there is no such
    // widget.
    template <typename T>
    T* part(const QString& key) {
        return m_parent ? m_parent->findChild<T*>(key) : nullptr;
    }
    // Replaces the text by key presses, so the form sees edits as a user would make them, even
    // when the new text equals the old. A failed assertion here ends only this helper, not the
    // calling test.
    void type(const QString& key, const QString& text) {
        auto* field = part<QLineEdit>(key);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        settleExternal();
    }
    // Runs a test with the fields as typed and waits for its answer.
    void runTest(ExternalEngineForm* form) {
        QTest::mouseClick(part<QPushButton>(QStringLiteral("external-test")), Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return !form->testing(); }, 60s));
        settleExternal();
    }
    bool addEnabled() {
        auto* add = part<QPushButton>(QStringLiteral("external-add"));
        return add && add->isEnabled();
    }
    // Empty for a missing, hidden or blank label alike, so a check for emptiness means that the
    // user sees no such text.
    QString shown(const QString& key) {
        auto* label = part<QLabel>(key);
        return label && label->isVisible() ? label->text() : QString();
    }
    // A hidden form counts as closed, since its deletion may come later; each turn settles first
    // so that pending deletions are carried out.
    bool closed() {
        return test::spinUntil([&] {
            settleExternal();
            auto* form = m_parent->findChild<ExternalEngineForm*>();
            return !form || !form->isVisible();
        });
    }

    QWidget* m_parent = nullptr;
};

// Follows one model from a refused key to a chat answer. Two keys are in play: the engine's
// session token, which the dialog is given, and apiKey, which the client of the local API sends.
TEST_F(ExternalEngineTest, AddsTheRealEngineWithItsKeyInTheSecretStoreOnly) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    const QString apiKey = QStringLiteral("vb-external-engine-test-key");
    useLocalApi(apiKey);
    LlamaServerProcess process;
    const QString alias = QStringLiteral("m-0123456789abcdef");
    // The engine lists its model under the alias, so the checks below expect it in the model box
    // and the stored entry.
    const EngineSession session = runTask(process.start(2048, QString::fromStdString(engine.server), alias,
                                                        QString::fromStdString(engine.model), test::oneThread()),
                                          120s);
    // Host and port alone, without scheme or path; the form has to work out the rest.
    const QString address = QUrl(session.baseUrl()).authority();
    ExternalEngineForm* form = open();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), part<QLineEdit>(QStringLiteral("external-address")));
    EXPECT_FALSE(addEnabled());

    // A wrong key first: the engine's own refusal.
    type(QStringLiteral("external-address"), address);
    type(QStringLiteral("external-key"), QStringLiteral("not-the-key"));
    runTest(form);
    EXPECT_EQ(form->problem(), ApiProblem::unauthorized);
    EXPECT_EQ(shown(QStringLiteral("external-problem")),
              QStringLiteral("The API refused the request. Check the API key."));
    EXPECT_FALSE(addEnabled());

    // Enter in the key field runs the test.
    type(QStringLiteral("external-key"), session.token);
    EXPECT_FALSE(form->problem()) << "an edit clears the held problem";
    QTest::keyClick(part<QLineEdit>(QStringLiteral("external-key")), Qt::Key_Return);
    // Having stopped testing is not enough, as that also holds if Return started nothing; the base
    // URL is there only after a success.
    ASSERT_TRUE(test::spinUntil([&] { return !form->testing() && form->baseUrl(); }, 60s));
    settleExternal();
    EXPECT_EQ(shown(QStringLiteral("external-ok")), QStringLiteral("Connected. Models available: 1"));
    auto* model = part<OptionRow>(QStringLiteral("external-model"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->currentLabel(), alias);
    EXPECT_TRUE(addEnabled());

    // One character more removes the result; the same text again needs a new test.
    type(QStringLiteral("external-address"), address + QStringLiteral("1"));
    EXPECT_FALSE(addEnabled());
    EXPECT_EQ(part<OptionRow>(QStringLiteral("external-model")), nullptr);
    EXPECT_TRUE(shown(QStringLiteral("external-ok")).isEmpty());
    type(QStringLiteral("external-address"), address);
    EXPECT_FALSE(addEnabled());
    runTest(form);
    ASSERT_TRUE(addEnabled());

    QTest::mouseClick(part<QPushButton>(QStringLiteral("external-add")), Qt::LeftButton);
    ASSERT_TRUE(closed());

    const HostState state = host().state();
    std::optional<LocalModel> added;
    for (const LocalModel& entry : state.models) {
        if (entry.source == ModelSource::external) added = entry;
    }
    ASSERT_TRUE(added);
    EXPECT_EQ(added->name, alias);
    EXPECT_EQ(modelHintText(L10nContext::l10n(m_parent), *added, std::nullopt),
              QStringLiteral("External engine · ") + address);
    EXPECT_EQ(state.settings->selectedModelId, added->id);
    EXPECT_EQ(runTask(host().externalKey(added->id)), session.token);
    // models.json as a fresh host reads it, and its bytes, hold no copy of the key.
    HostStore store(harness.dir.path(), harness.cipher);
    bool listed = false;
    for (const LocalModel& entry : runTask(store.loadModels())) {
        if (entry.id == added->id) listed = true;
    }
    EXPECT_TRUE(listed);
    // Reads each file listed directly in the host's folder, not just models.json, so a plain copy
    // of the key in another one fails under that file's name.
    for (const QString& name : QDir(harness.dir.path()).entryList(QDir::Files)) {
        QFile file(harness.dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(session.token.toUtf8())) << name.toStdString();
    }

    // "Start service" serves it; the npm openai client gets its answer through the local API.
    QTest::mouseClick(part<QPushButton>(QStringLiteral("start-serving")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().status == EngineStatus::running; }, 60s));
    EXPECT_EQ(host().state().runningModelId, added->id);
    runTask(host().setLocalApiEnabled(true));
    ASSERT_TRUE(host().state().localApiRunning);
    // The client is given only the local API's address and key. The engine refuses a wrong key, as
    // seen above, so an answer shows that the host passed the request on with the stored one.
    const nlohmann::json input{
        {"baseUrl", "http://127.0.0.1:" + std::to_string(harness.apiPort) + "/v1"},
        {"apiKey", apiKey.toStdString()},
        {"ops", nlohmann::json::array(
                    {nlohmann::json{{"op", "chat"},
                                    {"body",
                                     {{"model", alias.toStdString()},
                                      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Say hi."}}})},
                                      {"max_tokens", 8}}}}})}};
    const auto result = test::runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                  QByteArray::fromStdString(input.dump()), 300s);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    // With exceptions off, unreadable output gives a discarded value; it is no array, so the next
    // check fails and prints the raw text.
    const nlohmann::json answers = nlohmann::json::parse(result.out.toStdString(), nullptr, false);
    ASSERT_TRUE(answers.is_array() && answers.size() == 1) << result.out.toStdString();
    EXPECT_FALSE(answers[0].contains("error")) << answers.dump();
    EXPECT_EQ(answers[0].value("object", ""), "chat.completion") << answers.dump();
    ASSERT_EQ(answers[0].value("choices", nlohmann::json::array()).size(), 1u) << answers.dump();
    EXPECT_TRUE(answers[0]["choices"][0]["message"].contains("content")) << answers.dump();
    runTask(host().stopServing());
    runTask(process.stop());
}

struct ProblemCase {
    const char* name;
    std::function<QString(test::HttpPeer&)> address;
    ApiProblem problem;
};

// One dialog goes through the cases in turn, so each later one also shows that the state left by
// the one before does not linger.
TEST_F(ExternalEngineTest, ShowsEachProblemAndKeepsAddClosed) {
    test::HttpPeer peer;
    // The routes match two address forms: a bare host and port is asked at /v1/models, while an
    // address ending in /empty keeps its path and is asked at /empty/models. The first body is no
    // JSON, the second a valid but empty list.
    peer.route({{"path", "/v1/models"}, {"body", "<html>not an API</html>"}});
    peer.route({{"path", "/empty/models"}, {"body", R"({"object":"list","data":[]})"}});
    QTcpServer shut;
    // Listening without a port number takes a free one; closing again leaves a number on which
    // nothing listens, so connecting is refused.
    ASSERT_TRUE(shut.listen(QHostAddress::LocalHost));
    const quint16 closedPort = shut.serverPort();
    shut.close();
    // Names resolve only through the test's lookup; a TEST-NET answer is refused before any connection.
    auto asked = std::make_shared<QStringList>();
    // Set before open() builds the page. The list of names is shared with the lookup, so it stays
    // valid for as long as either holds it.
    harness.scope->overrideWithValue(
        apiLookupProvider, std::make_shared<ApiLookup>([asked](QString name) -> QCoro::Task<QList<QHostAddress>> {
            asked->append(name);
            co_return QList<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.7"))};
        }));
    const std::vector<ProblemCase> cases{
        {"scheme alone", [](test::HttpPeer&) { return QStringLiteral("http://"); }, ApiProblem::badAddress},
        {"301 characters", [](test::HttpPeer&) { return QString(301, QLatin1Char('a')); }, ApiProblem::badAddress},
        {"closed port", [&](test::HttpPeer&) { return QStringLiteral("127.0.0.1:%1").arg(closedPort); },
         ApiProblem::unreachable},
        {"not an API", [](test::HttpPeer& p) { return QStringLiteral("127.0.0.1:%1").arg(p.port()); },
         ApiProblem::failed},
        {"no models", [](test::HttpPeer& p) { return QStringLiteral("127.0.0.1:%1/empty").arg(p.port()); },
         ApiProblem::noModels},
        {"TEST-NET name", [](test::HttpPeer&) { return QStringLiteral("engine.example:8080"); }, ApiProblem::notLocal},
    };
    ExternalEngineForm* form = open();
    ASSERT_NE(form, nullptr);
    for (const ProblemCase& each : cases) {
        SCOPED_TRACE(each.name);
        type(QStringLiteral("external-address"), each.address(peer));
        runTest(form);
        EXPECT_EQ(form->problem(), each.problem);
        EXPECT_FALSE(shown(QStringLiteral("external-problem")).isEmpty());
        EXPECT_TRUE(shown(QStringLiteral("external-ok")).isEmpty());
        EXPECT_FALSE(addEnabled());
    }
    // One lookup in total: the numeric addresses need none, the two bad ones end before it, and
    // the port is cut off engine.example:8080 before the name is asked.
    EXPECT_EQ(*asked, QStringList{QStringLiteral("engine.example")});
    for (const auto& request : peer.requests()) {
        EXPECT_NE(request.at("host").get<std::string>().find("127.0.0.1"), std::string::npos);
    }
    QTest::mouseClick(part<QPushButton>(QStringLiteral("external-cancel")), Qt::LeftButton);
    ASSERT_TRUE(closed());
    for (const LocalModel& entry : host().state().models) EXPECT_NE(entry.source, ModelSource::external);
}

TEST_F(ExternalEngineTest, BlankAddressDoesNothingAndOneTestRunsAtATime) {
    test::HttpPeer peer;
    // The held request gets no answer, which keeps the form testing for as long as the checks
    // need.
    peer.route({{"path", "/v1/models"}, {"hold", true}});
    ExternalEngineForm* form = open();
    ASSERT_NE(form, nullptr);
    type(QStringLiteral("external-address"), QStringLiteral("   "));
    QTest::keyClick(part<QLineEdit>(QStringLiteral("external-address")), Qt::Key_Return);
    EXPECT_FALSE(form->testing());
    type(QStringLiteral("external-address"), QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    QTest::keyClick(part<QLineEdit>(QStringLiteral("external-address")), Qt::Key_Return);
    EXPECT_TRUE(form->testing());
    auto* button = part<QPushButton>(QStringLiteral("external-test"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("Connecting…"));
    // A second Return during the test must not start another. The wait lets the first request
    // arrive, and settling gives a second one time to show up before the exact count.
    QTest::keyClick(part<QLineEdit>(QStringLiteral("external-address")), Qt::Key_Return);
    ASSERT_TRUE(test::spinUntil([&] { return peer.hits("/v1/models") >= 1; }));
    settleExternal();
    EXPECT_EQ(peer.hits("/v1/models"), 1);

    // The dialog closes while the test waits; the late answer finds nothing to change.
    QTest::keyClick(part<QLineEdit>(QStringLiteral("external-address")), Qt::Key_Escape);
    ASSERT_TRUE(closed());
    peer.route({{"path", "/v1/models"}, {"body", R"({"data":[{"id":"late"}]})"}});
    settleExternal();
    // closed() would accept a hidden form; this asks for it to be destroyed. The pointer from
    // open() must not be used from here on.
    EXPECT_EQ(m_parent->findChild<ExternalEngineForm*>(), nullptr);
}

TEST_F(ExternalEngineTest, FieldsAreNamedAndTheKeyNeverReachesAccessibility) {
    ExternalEngineForm* form = open();
    ASSERT_NE(form, nullptr);
    auto* address = part<QLineEdit>(QStringLiteral("external-address"));
    auto* key = part<QLineEdit>(QStringLiteral("external-key"));
    EXPECT_EQ(address->accessibleName(), QStringLiteral("API address"));
    EXPECT_EQ(key->accessibleName(), QStringLiteral("API key (optional)"));
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    type(QStringLiteral("external-key"), QStringLiteral("sk-secret-4711"));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(key);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("API key (optional)"));
    EXPECT_FALSE(face->text(QAccessible::Value).contains(QStringLiteral("secret")));
    // Text can be read through this interface as well as through the value, so both are checked;
    // without the interface this second way does not exist.
    if (QAccessibleTextInterface* text = face->textInterface()) {
        EXPECT_FALSE(text->text(0, text->characterCount()).contains(QStringLiteral("secret")));
    }
}

}  // namespace
}  // namespace vorblen
