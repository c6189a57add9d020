// The watch over a real key vault (real native library, in-memory secret store, files in a
// temporary folder) and a probe controller that records its disposal.
#include "app/chat/chat_view_watch.h"

#include <QString>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/core/content_folders.h"
#include "app/store/key_vault.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Running tallies: g_built numbers the probes in the order they are made, and g_alive counts those
// not yet destroyed. The fixture sets both to zero for each test.
int g_built = 0;
int g_alive = 0;

// The number tells one probe from the next even where a new one gets the address of an old one.
struct ProbeChat {
    ProbeChat() : number(++g_built) { ++g_alive; }
    ~ProbeChat() { --g_alive; }
    void dispose() { ++disposals; }
    int number;
    int disposals = 0;
};

const Provider<ProbeChat> probeChatProvider{"probeChat", [](AppScope&) { return std::make_shared<ProbeChat>(); }};
// Watched but not read by the test, so it would show a watch that builds controllers by itself.
const Provider<ProbeChat> unreadChatProvider{"unreadChat", [](AppScope&) { return std::make_shared<ProbeChat>(); }};

const QString kReal = QStringLiteral("correct horse");
const QString kDecoy = QStringLiteral("battery staple");

// Locks first, so that the unlock starts from a locked vault. The vault must outlive the task,
// which holds a bare pointer.
QCoro::Task<> lockThenUnlock(KeyVault* vault, QString password) {
    vault->lock();
    auto unlocking = vault->unlockWithPassword(std::move(password));
    co_await std::move(unlocking);
}

// Wraps the plain lock() call in a task, the type that Step::act has to return.
QCoro::Task<> lockOnly(KeyVault* vault) {
    vault->lock();
    co_return;
}

class ChatViewWatchTest : public ::testing::Test {
protected:
    ChatViewWatchTest() {
        // The library instance is shared by the whole process, so only the first fixture
        // initialises it.
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        g_built = 0;
        g_alive = 0;
        m_scope.overrideWithValue(secretStoreProvider, std::static_pointer_cast<SecretStore>(m_secrets));
        m_scope.overrideWithValue(securityDirectoryProvider, folder("support"));
        m_scope.overrideWithValue(deviceDirectoryProvider, folder("device"));
        m_scope.overrideWithValue(localChatDirectoryProvider, folder("host-chat"));
        m_scope.overrideWithValue(phoneChatDirectoryProvider, folder("phone-chat"));
        m_scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
    }
    ~ChatViewWatchTest() override { m_scope.dispose(); }

    std::shared_ptr<QString> folder(const char* name) const {
        return std::make_shared<QString>(QString::fromStdString(m_dir.file(name).string()));
    }

    // Members are destroyed in reverse order, so the scope goes before the secret store and the
    // folder that its services use.
    test::TempDir m_dir;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
    AppScope m_scope;
};

TEST_F(ChatViewWatchTest, RebuildsTheBuiltControllersExactlyWhenTheContentKeyInUseChanges) {
    watchChatView(m_scope, {probeChatProvider, unreadChatProvider});
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(kReal));
    runTask(vault.setSpecialPassword(kDecoy, true, QStringLiteral("en")));
    runTask(vault.setLockEnabled(true));
    // The epoch moves when the key in use differs from the one last handed out, so one has to be
    // handed out before the steps begin.
    runTask(vault.contentKey());  // what a loading controller does

    struct Step {
        const char* name;
        std::function<QCoro::Task<>(KeyVault*)> act;
        bool rebuilt;
    };
    // The order matters: each step starts from the vault as the step before left it. "back to the
    // real view", for one, counts as a change only because the decoy view was open.
    const Step steps[] = {
        {"a setting changes", [](KeyVault* v) { return v->setIdleMinutes(5); }, false},
        {"locked", [](KeyVault* v) { return lockOnly(v); }, false},
        {"unlocked with the real password", [](KeyVault* v) { return v->unlockWithPassword(kReal); }, false},
        {"opened with the decoy password", [](KeyVault* v) { return lockThenUnlock(v, kDecoy); }, true},
        {"a setting changes in the decoy view", [](KeyVault* v) { return v->setIdleMinutes(30); }, false},
        {"back to the real view", [](KeyVault* v) { return lockThenUnlock(v, kReal); }, true},
        {"the lock switched off", [](KeyVault* v) { return v->setLockEnabled(false); }, false},
        {"reset", [](KeyVault* v) { return v->reset(nullptr); }, true},
    };
    // Built after the set-up, so epoch changes made there had no probe to drop. This probe is
    // number 1; the decoy, real and reset steps then bring numbers 2, 3 and 4.
    std::shared_ptr<ProbeChat> current = m_scope.shared(probeChatProvider);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int before = current->number;
        runTask(step.act(&vault));
        if (step.rebuilt) {
            // current still owns the dropped probe, so its disposals can be read here. Assigning
            // the new probe below frees the old one, which brings g_alive back to 1.
            EXPECT_EQ(current->disposals, 1);
            EXPECT_FALSE(m_scope.isBuilt(probeChatProvider));
            current = m_scope.shared(probeChatProvider);
            EXPECT_EQ(current->number, before + 1);
        } else {
            EXPECT_EQ(current->disposals, 0);
            EXPECT_EQ(m_scope.shared(probeChatProvider), current);
        }
        EXPECT_EQ(g_alive, 1);                              // the old controller went with its provider
        EXPECT_FALSE(m_scope.isBuilt(unreadChatProvider));  // never built by the watch
        // The controller in use loads under the key now handed out, when there is one.
        if (vault.state().sessionUnlocked) runTask(vault.contentKey());
    }
}

}  // namespace
}  // namespace vorblen
