// The load settings dialog offscreen over the real host controller: opened from the model row,
// typed and clicked at with Qt Test's input events, and read back from the stored model list.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>

#include <gtest/gtest.h>

#include "app/features/host/load_rows.h"
#include "app/features/host/load_settings_dialog.h"
#include "app/features/host/models_page.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Drives the dialog with key and mouse events and compares three things: what it shows, what
// options() holds before saving, and what the model list holds afterwards. The usual path is seed,
// open, an edit, save, closed and stored, with seed first because the host must find the models on
// disk. Tests reuse one page through m_parent, so the dialog can be reopened on the saved state.
// settleDialog sends deferred deletions between two event passes, since processEvents alone leaves
// replaced panes and closed dialogs alive.
void settleDialog() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Scrolls the dialog's content to the widget: a click lands where the window shows it.
void reveal(QWidget* widget) {
    // Walks up to the nearest scroll area and brings the widget into view with 40 pixels to spare
    // above and below. Without a scroll area around it the widget is left where it is.
    for (QWidget* up = widget; up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            area->ensureWidgetVisible(widget, 0, 40);
            break;
        }
    }
    settleDialog();
}

// Works by keyboard: Return opens the list, each step is one Down from the current choice, and
// Return takes it. With Auto current, for example, one step picks the second entry. The asserts
// leave only this helper, so the calling test runs on after a failure.
void pickOption(OptionRow* row, int steps) {
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->selectFace(), nullptr);
    QTest::keyClick(row->selectFace(), Qt::Key_Return);
    QWidget* list = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
        // The list is searched for from the window because it is not a child of the row.
        list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
        return list != nullptr && list->isVisible();
    }));
    for (int i = 0; i < steps; ++i) QTest::keyClick(list, Qt::Key_Down);
    // The choice rebuilds the pane, and the row with it.
    QPointer<OptionRow> guard(row);
    QTest::keyClick(list, Qt::Key_Return);
    // Any of three states ends the wait: the row was deleted with its pane, it has lost its select
    // face, or the face has closed its list. The guard is tested first so that a deleted row is
    // not touched.
    ASSERT_TRUE(test::spinUntil([&] { return !guard || !guard->selectFace() || !guard->selectFace()->isOpen(); }));
    settleDialog();
}

// The number of choices a select face's list offers: its items are 36 high below a 4 px margin.
int choiceCount(OptionRow* row) {
    QTest::keyClick(row->selectFace(), Qt::Key_Return);
    QWidget* list = nullptr;
    test::spinUntil([&] {
        list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
        return list != nullptr && list->isVisible();
    });
    // Returns -1 when no list came up, which cannot be mistaken for a count.
    if (!list) return -1;
    // The 8 is the margin above and below together: two choices make a list 2 * 36 + 8 = 80 high,
    // and (80 - 8) / 36 gives 2 again.
    const int count = (list->height() - 8) / 36;
    // Escape closes the list without choosing, so counting leaves the options alone.
    QTest::keyClick(list, Qt::Key_Escape);
    test::spinUntil([&] { return !row->selectFace()->isOpen(); });
    settleDialog();
    return count;
}

// Fills the fields that the header turns into pills: experts, layers, context and size label. The
// expert counts also bring up the mixture-of-experts rows on the performance tab.
ModelMeta moeMeta() {
    ModelMeta meta;
    meta.blocks = 24;
    meta.ctx = 131072;
    meta.experts = 8;
    meta.expertsUsed = 2;
    meta.sizeLabel = QStringLiteral("8x1B");
    return meta;
}

class LoadSettingsTest : public test::HostScreensTest {
protected:
    // Models with files of their own, stored before the host loads them.
    void seed(std::vector<LocalModel> models) {
        for (LocalModel& model : models) {
            model.path = harness.dir.filePath(model.id + QStringLiteral(".gguf"));
            QFile file(model.path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("GGUF");
            // 734003200 is 700 * 1024 * 1024, which the file pill shows as 700 MB. A size set by
            // the test is kept.
            if (model.size == 0) model.size = 734003200;
        }
        HostStore store(harness.dir.path(), harness.cipher);
        runTask(store.saveModels(std::move(models)));
        host();
    }
    // The architecture is the same with or without metadata. A model without metadata still counts
    // as dense, so the expert rows follow the metadata and not this name.
    static LocalModel textModel(const QString& id, std::optional<ModelMeta> meta = std::nullopt,
                                LoadOptions load = {}) {
        LocalModel model;
        model.id = id;
        model.name = id;
        model.architecture = QStringLiteral("qwen3moe");
        model.meta = meta;
        model.load = std::move(load);
        return model;
    }
    // The model as the stored list holds it, read by a store of its own.
    std::optional<LocalModel> stored(const QString& id) {
        // Each call opens the file afresh, so the result shows what was written and not the host's
        // state in memory. It decrypts with the harness's cipher, which therefore has to be
        // working at that moment.
        HostStore store(harness.dir.path(), harness.cipher);
        for (const LocalModel& model : runTask(store.loadModels())) {
            if (model.id == id) return model;
        }
        return std::nullopt;
    }
    // The Models page in a root of that size, and the dialog its row's tune button opens.
    LoadSettingsDialog* open(const QString& id, QSize size = {1100, 800}) {
        // The page is rebuilt only when the size changes. Further calls of the same size reuse it,
        // so a reopened dialog comes from a page that has lived through the earlier saves.
        if (!m_parent || m_parent->size() != size) {
            m_parent = root(size);
            auto* layout = new QVBoxLayout(m_parent);
            layout->addWidget(new ModelsPage(*harness.scope, m_parent));
            m_parent->show();
            settleDialog();
        }
        auto* button = m_parent->findChild<QToolButton*>(QStringLiteral("load-settings-") + id);
        // EXPECT followed by a null return, because ASSERT needs a function without a result.
        // Tests assert the pointer they get back.
        EXPECT_NE(button, nullptr);
        if (!button) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        LoadSettingsDialog* dialog = nullptr;
        EXPECT_TRUE(test::spinUntil([&] {
            dialog = m_parent->findChild<LoadSettingsDialog*>();
            // Visibility is part of the condition because a closed dialog may still be found until
            // it is deleted.
            return dialog && dialog->isVisible();
        }));
        settleDialog();
        return dialog;
    }
    // Hidden counts as closed. Each try settles first, so the write and the deletion can move on
    // while it waits.
    bool closed() {
        return test::spinUntil([&] {
            settleDialog();
            auto* dialog = m_parent->findChild<LoadSettingsDialog*>();
            return !dialog || !dialog->isVisible();
        });
    }
    // Clears the field before typing, so a stored value is replaced and not extended. The text
    // goes in key by key, and the dialog sees each value in between, as it would from a user.
    static void typeInto(QLineEdit* field, const QString& text) {
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        settleDialog();
    }
    // Clicks an entry of the tab column, so it needs a dialog wide enough to show it; the strip's
    // entries carry the suffix -strip. The last check makes sure that the click really changed the
    // tab.
    static void showTab(LoadSettingsDialog* dialog, LoadTab tab) {
        auto* item = dialog->findChild<QWidget*>(QStringLiteral("load-tab-") + loadTabName(tab));
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(item, Qt::LeftButton);
        settleDialog();
        ASSERT_EQ(dialog->tab(), tab);
    }
    // Clicks and returns at once. The caller waits, for closed() after a good write or for the
    // button to be enabled again after a failed one.
    static void save(LoadSettingsDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-save")), Qt::LeftButton);
    }

    // Null until the first open(), which also replaces it when a test asks for another size.
    QWidget* m_parent = nullptr;
};

TEST_F(LoadSettingsTest, OpensFromTheRowAndStoresOnlyOnSave) {
    seed({textModel(QStringLiteral("tiny"), moeMeta())});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->tab(), LoadTab::general);
    EXPECT_TRUE(dialog->verticalTabs());
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("load-reset"))->isEnabled());
    // The header's facts.
    QStringList pills;
    // The search returns the parts inside each pill as well, so the name prefix picks out the
    // pills. The comparison that follows fixes their order too.
    for (auto* pill : dialog->findChild<QWidget*>(QStringLiteral("load-pills"))->findChildren<QWidget*>()) {
        if (pill->objectName().startsWith(QStringLiteral("load-pill-"))) pills << pill->objectName();
    }
    EXPECT_EQ(pills, (QStringList{QStringLiteral("load-pill-moe"), QStringLiteral("load-pill-layers"),
                                  QStringLiteral("load-pill-ctx"), QStringLiteral("load-pill-size-label"),
                                  QStringLiteral("load-pill-file")}));

    auto* ctx = dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"));
    ASSERT_NE(ctx, nullptr);
    // The number comes from the plan for the machine running the test, so the expected text is
    // built from that plan and not written out.
    EXPECT_EQ(ctx->field()->placeholderText(), QStringLiteral("Auto (%1)").arg(PerformancePlan::current().contextSize));
    typeInto(ctx->field(), QStringLiteral("4096"));
    // Enter in a field leaves the dialog open.
    QTest::keyClick(ctx->field(), Qt::Key_Return);
    settleDialog();
    EXPECT_TRUE(dialog->isVisible());
    // The edit is in the dialog's own options and marks its tab, while the stored model is still
    // at its defaults: nothing is written before saving.
    EXPECT_EQ(dialog->options().contextSize, 4096);
    EXPECT_TRUE(dialog->tabMarked(LoadTab::general));
    EXPECT_FALSE(dialog->tabMarked(LoadTab::memory));
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("load-reset"))->isEnabled());
    EXPECT_TRUE(stored(QStringLiteral("tiny"))->load.isDefault());
    // Switching tabs keeps the edit.
    showTab(dialog, LoadTab::sampling);
    showTab(dialog, LoadTab::general);
    // The row is looked up again because the pane may have been rebuilt by the tab switches.
    EXPECT_EQ(dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"))->field()->text(), QStringLiteral("4096"));

    // No engine is running, so the button offers no reload.
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("load-save"))->text(), QStringLiteral("Save"));
    save(dialog);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("tiny"))->load.contextSize, 4096);
    // Saving has to reach the host's state as well as the file, since the page and the next start
    // work from that state.
    EXPECT_EQ(host().state().model(QStringLiteral("tiny"))->load.contextSize, 4096);
}

TEST_F(LoadSettingsTest, ResetThenCancelKeepsAndResetThenSaveDropsTheLoadEntry) {
    // Two options on two tabs, general and sampling, so the reset can be seen to reach beyond the
    // tab on show.
    LoadOptions load;
    load.contextSize = 8192;
    load.temperature = 0.7;
    seed({textModel(QStringLiteral("tiny"), std::nullopt, load)});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    // A model without metadata: "Dense" and the file's size with the architecture only.
    EXPECT_NE(dialog->findChild<QWidget*>(QStringLiteral("load-pill-dense")), nullptr);
    EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("load-pill-layers")), nullptr);
    auto* file = dialog->findChild<QWidget*>(QStringLiteral("load-pill-file"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->accessibleName(), QStringLiteral("700 MB \u00b7 qwen3moe"));
    EXPECT_EQ(dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"))->field()->text(), QStringLiteral("8192"));
    auto* reset = dialog->findChild<QPushButton*>(QStringLiteral("load-reset"));
    ASSERT_TRUE(reset->isEnabled());
    QTest::mouseClick(reset, Qt::LeftButton);
    settleDialog();
    // The button is enabled only while there is something to reset, so it goes off once the
    // options are at their defaults.
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_TRUE(dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"))->field()->text().isEmpty());
    EXPECT_FALSE(dialog->tabMarked(LoadTab::sampling));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-cancel")), Qt::LeftButton);
    ASSERT_TRUE(closed());
    // The reset is an edit like any other until it is saved, so cancelling leaves both stored
    // values untouched.
    EXPECT_EQ(stored(QStringLiteral("tiny"))->load, load);

    dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-reset")), Qt::LeftButton);
    save(dialog);
    ASSERT_TRUE(closed());
    const std::optional<LocalModel> after = stored(QStringLiteral("tiny"));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->load.isDefault());
    // Default options are left out of the model's entry altogether; an empty "load" object would
    // fail here.
    EXPECT_FALSE(after->toJson().contains("load"));
}

TEST_F(LoadSettingsTest, EscapeAndTheCloseButtonDropTheEdits) {
    seed({textModel(QStringLiteral("tiny"))});
    // Both ways of closing must leave the store at its defaults, so the second round starts from
    // the same state as the first.
    for (const bool escape : {true, false}) {
        LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
        ASSERT_NE(dialog, nullptr);
        typeInto(dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"))->field(), QStringLiteral("4096"));
        if (escape) {
            // The key goes to the field being edited, not to the dialog, so this also checks that
            // the field lets Escape through.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(dialog->findChild<QToolButton*>(QStringLiteral("load-close")), Qt::LeftButton);
        }
        ASSERT_TRUE(closed());
        EXPECT_TRUE(stored(QStringLiteral("tiny"))->load.isDefault());
    }
}

// One row of a pane: on its tab, what the user does, and the stored key and value after "Save".
struct PaneCase {
    LoadTab tab;
    // The object name of the row's widget. The loop requires it to be on the tab before acting, so
    // a hidden row is reported as such.
    QString key;
    std::function<void(LoadSettingsDialog*)> act;
    // The key in the stored JSON, which differs from the widget's name: the row load-ctx is stored
    // as ctx.
    const char* stored;
    Json value;
};

TEST_F(LoadSettingsTest, EveryRowStoresItsOptionUnderItsKey) {
    // The second model gives the draft model list something to offer; its id is the value that the
    // draft case expects.
    seed({textModel(QStringLiteral("big"), moeMeta()), textModel(QStringLiteral("draft"))});
    // Makes an action that finds the input by the row's name plus -field, for example
    // load-ctx-field. The helpers below likewise return actions, which run later against the
    // dialog opened for their case.
    auto type = [](const QString& key, const QString& text) {
        return [key, text](LoadSettingsDialog* dialog) {
            auto* field = dialog->findChild<QLineEdit*>(key + QStringLiteral("-field"));
            typeInto(field, text);
        };
    };
    // Types without clearing, so the text has to be empty beforehand; each block of text appears
    // in one case only.
    auto write = [](const QString& key, const QString& text) {
        return [key, text](LoadSettingsDialog* dialog) {
            auto* field = dialog->findChild<QPlainTextEdit*>(key + QStringLiteral("-field"));
            ASSERT_NE(field, nullptr);
            field->setFocus();
            QTest::keyClicks(field, text);
            settleDialog();
        };
    };
    // The part is named after its visible label, not the stored spelling: the part load-kv-Q8_0
    // stores q8_0.
    auto segment = [](const QString& key, const QString& label) {
        return [key, label](LoadSettingsDialog* dialog) {
            auto* part = dialog->findChild<QWidget*>(key + QStringLiteral("-") + label);
            ASSERT_NE(part, nullptr) << key.toStdString();
            reveal(part);
            QTest::mouseClick(part, Qt::LeftButton);
            settleDialog();
        };
    };
    auto pick = [](const QString& key, int steps) {
        return [key, steps](LoadSettingsDialog* dialog) {
            auto* row = dialog->findChild<OptionRow*>(key);
            ASSERT_NE(row, nullptr) << key.toStdString();
            pickOption(row, steps);
        };
    };
    // Toggles whatever is set. Both switches tried here start on, which is why their cases expect
    // false.
    auto flip = [](const QString& key) {
        return [key](LoadSettingsDialog* dialog) {
            auto* row = dialog->findChild<SwitchRow*>(key);
            ASSERT_NE(row, nullptr);
            reveal(row->appSwitch());
            QTest::mouseClick(row->appSwitch(), Qt::LeftButton);
            settleDialog();
        };
    };
    auto click = [](const QString& key) {
        return [key](LoadSettingsDialog* dialog) {
            auto* button = dialog->findChild<QAbstractButton*>(key);
            ASSERT_NE(button, nullptr) << key.toStdString();
            reveal(button);
            QTest::mouseClick(button, Qt::LeftButton);
            // A condition that never holds makes this a plain 50 ms wait, in which the file
            // picker's answer can arrive. Both buttons clicked this way open a picker.
            test::spinUntil([] { return false; }, std::chrono::milliseconds(50));
            settleDialog();
        };
    };
    // One answer for each picker, taken in order: the shard file first and the template second.
    // The cases have to keep that order.
    pickedFiles = {{QStringLiteral("/srv/models/lookup.gguf")}, {QStringLiteral("/srv/templates/chat.jinja")}};
    // All cases save to the same model, so the options pile up and the order matters. Draft mode
    // comes before the draft model, whose row depends on it. The budget of 256 comes before its
    // message, which needs a budget above zero, and reasoning is switched off after both because
    // that hides their rows.
    const std::vector<PaneCase> cases = {
        {LoadTab::general, "load-ctx", type("load-ctx", "4096"), "ctx", 4096},
        {LoadTab::general, "load-ngl", pick("load-ngl-mode", 1), "ngl", -1},
        {LoadTab::general, "load-system-prompt", write("load-system-prompt", "Be brief."), "system", "Be brief."},
        {LoadTab::memory, "load-kv", segment("load-kv", "Q8_0"), "kv", "q8_0"},
        {LoadTab::memory, "load-v-cache", pick("load-v-cache", 2), "kv_v", "q8_0"},
        {LoadTab::memory, "load-checkpoints", type("load-checkpoints", "16"), "ctx_checkpoints", 16},
        {LoadTab::memory, "load-fit", flip("load-fit"), "fit", false},
        {LoadTab::memory, "load-kv-offload", flip("load-kv-offload"), "kv_offload", false},
        {LoadTab::memory, "load-mode", pick("load-mode", 2), "load", "none"},
        {LoadTab::memory, "load-lazy", segment("load-lazy", "On"), "lazy", "on"},
        {LoadTab::memory, "load-shards", click("load-shards-add"), "shards", Json::array({"/srv/models/lookup.gguf"})},
        {LoadTab::performance, "load-threads", type("load-threads", "4"), "threads", 4},
        {LoadTab::performance, "load-batch-threads", type("load-batch-threads", "2"), "threads_batch", 2},
        {LoadTab::performance, "load-batch", type("load-batch", "1024"), "batch", 1024},
        {LoadTab::performance, "load-ubatch", type("load-ubatch", "256"), "ubatch", 256},
        // Auto (estimated), None, All, Custom.
        {LoadTab::performance, "load-cpu-moe", pick("load-cpu-moe-mode", 1), "cpu_moe", 0},
        {LoadTab::performance, "load-experts", pick("load-experts-mode", 1), "experts_used", 2},
        {LoadTab::performance, "load-moe-cache", type("load-moe-cache", "512"), "moe_cache_mib", 512},
        // Without a built-in head: "Off" (the default) and "Draft model".
        {LoadTab::performance, "load-speculative", pick("load-speculative", 1), "spec", "draft"},
        {LoadTab::performance, "load-draft-model", pick("load-draft-model", 1), "draft", "draft"},
        {LoadTab::performance, "load-draft-tokens", type("load-draft-tokens", "5"), "draft_n", 5},
        {LoadTab::sampling, "load-temperature", type("load-temperature", "0.7"), "temp", 0.7},
        {LoadTab::sampling, "load-top-k", type("load-top-k", "40"), "top_k", 40},
        {LoadTab::sampling, "load-top-p", type("load-top-p", "0.9"), "top_p", 0.9},
        {LoadTab::sampling, "load-min-p", type("load-min-p", "0.05"), "min_p", 0.05},
        {LoadTab::sampling, "load-repeat-penalty", type("load-repeat-penalty", "1.1"), "repeat_penalty", 1.1},
        {LoadTab::sampling, "load-presence-penalty", type("load-presence-penalty", "-1.5"), "presence_penalty", -1.5},
        {LoadTab::sampling, "load-seed", type("load-seed", "42"), "seed", 42},
        {LoadTab::reasoning, "load-reasoning-budget", type("load-reasoning-budget", "256"), "reasoning_budget", 256},
        {LoadTab::reasoning, "load-reasoning-message", write("load-reasoning-message", "Answer now. "),
         "reasoning_budget_message", "Answer now. "},
        {LoadTab::reasoning, "load-reasoning", segment("load-reasoning", "Off"), "reasoning", "off"},
        {LoadTab::advanced, "load-chat-template", click("load-chat-template-pick"), "chat_template_file",
         "/srv/templates/chat.jinja"},
        {LoadTab::advanced, "load-extra-args", write("load-extra-args", "--no-context-shift"), "extra_args",
         "--no-context-shift"},
        {LoadTab::advanced, "load-rope-base", type("load-rope-base", "10000"), "rope_base", 10000.0},
        {LoadTab::advanced, "load-rope-scale", type("load-rope-scale", "0.5"), "rope_scale", 0.5},
        // Last: the processor hides the GPU rows of later cases.
        {LoadTab::general, "load-device", pick("load-device", 1), "device", "none"},
    };
    // A new dialog for each case starts from the options that the earlier cases stored, so each
    // save must also carry those along.
    for (const PaneCase& each : cases) {
        SCOPED_TRACE(each.key.toStdString());
        LoadSettingsDialog* dialog = open(QStringLiteral("big"));
        ASSERT_NE(dialog, nullptr);
        showTab(dialog, each.tab);
        ASSERT_NE(dialog->findChild<QWidget*>(each.key), nullptr);
        each.act(dialog);
        // The mark has to appear from the unsaved edit, before the click on save.
        EXPECT_TRUE(dialog->tabMarked(each.tab));
        save(dialog);
        ASSERT_TRUE(closed());
        const Json load = stored(QStringLiteral("big"))->load.toJson();
        // The key is asserted first because indexing a constant object cannot add a missing one.
        // The dumped object shows in the failure what was stored instead.
        ASSERT_TRUE(load.contains(each.stored)) << load.dump();
        EXPECT_EQ(load[each.stored], each.value) << load.dump();
    }
    // Shows that exactly two pickers were opened, in the order of the answers queued above.
    EXPECT_EQ(pickerTitles,
              (QStringList{QStringLiteral("Additional shard files"), QStringLiteral("Chat template file")}));
}

// Which rows a pane shows for the options and the model.
struct ShownCase {
    const char* name;
    QString model;
    // Applied to default options, so each case names just what differs from them.
    std::function<void(LoadOptions&)> options;
    LoadTab tab;
    QStringList shown;
    // These rows must be absent from the pane, not merely invisible: the test looks for the widget
    // itself.
    QStringList hidden;
};

TEST_F(LoadSettingsTest, RowsFollowTheirVisibilityRules) {
    ModelMeta dense;
    dense.blocks = 28;
    ModelMeta mtp = dense;
    // One built-in prediction layer on an otherwise dense model. This alone brings up the draft
    // token row without asking for a draft model.
    mtp.nextn = 1;
    seed({textModel(QStringLiteral("dense"), dense), textModel(QStringLiteral("moe"), moeMeta()),
          textModel(QStringLiteral("bare")), textModel(QStringLiteral("mtp"), mtp)});
    const QString d = QStringLiteral("dense");
    auto none = [](LoadOptions&) {};
    // The pairs of cases separate one cause from another. Reasoning off also sets a budget of 5,
    // which by itself would show both budget rows, so their absence comes from the mode. A budget
    // of 0 keeps its own row but drops the message, while 5 shows both.
    const std::vector<ShownCase> cases = {
        {"gpu rows",
         d,
         none,
         LoadTab::general,
         {"load-device", "load-ngl", "load-ctx"},
         {"load-engine", "load-nvfp4-hint"}},
        {"processor hides gpu layers",
         d,
         [](LoadOptions& o) { o.device = QStringLiteral("none"); },
         LoadTab::general,
         {"load-device"},
         {"load-ngl"}},
        {"processor hides vram switches",
         d,
         [](LoadOptions& o) { o.device = QStringLiteral("none"); },
         LoadTab::memory,
         {"load-kv", "load-checkpoints"},
         {"load-fit", "load-kv-offload"}},
        {"vram switches", d, none, LoadTab::memory, {"load-fit", "load-kv-offload"}, {}},
        {"dense has no moe rows",
         d,
         none,
         LoadTab::performance,
         {"load-speculative"},
         {"load-cpu-moe", "load-experts", "load-moe-cache", "load-draft-tokens", "load-draft-model"}},
        {"moe rows",
         QStringLiteral("moe"),
         none,
         LoadTab::performance,
         {"load-cpu-moe", "load-experts", "load-moe-cache"},
         {}},
        {"no metadata", QStringLiteral("bare"), none, LoadTab::performance, {"load-speculative"}, {"load-cpu-moe"}},
        {"built-in head",
         QStringLiteral("mtp"),
         none,
         LoadTab::performance,
         {"load-draft-tokens"},
         {"load-draft-model"}},
        {"draft",
         d,
         [](LoadOptions& o) { o.speculative = SpeculativeMode::Draft; },
         LoadTab::performance,
         {"load-draft-model", "load-draft-tokens"},
         {}},
        {"reasoning off",
         d,
         [](LoadOptions& o) { o.reasoning = ReasoningMode::Off, o.reasoningBudget = 5; },
         LoadTab::reasoning,
         {"load-reasoning"},
         {"load-reasoning-budget", "load-reasoning-message"}},
        {"budget zero",
         d,
         [](LoadOptions& o) { o.reasoningBudget = 0; },
         LoadTab::reasoning,
         {"load-reasoning-budget"},
         {"load-reasoning-message"}},
        {"budget",
         d,
         [](LoadOptions& o) { o.reasoningBudget = 5; },
         LoadTab::reasoning,
         {"load-reasoning-budget", "load-reasoning-message"},
         {}},
        {"template clear",
         d,
         [](LoadOptions& o) { o.chatTemplateFile = QStringLiteral("/t.jinja"); },
         LoadTab::advanced,
         {"load-chat-template-clear"},
         {}},
        {"no template", d, none, LoadTab::advanced, {"load-chat-template-pick"}, {"load-chat-template-clear"}},
    };
    for (const ShownCase& each : cases) {
        SCOPED_TRACE(each.name);
        LoadSettingsDialog* dialog = open(each.model);
        ASSERT_NE(dialog, nullptr);
        LoadOptions options;
        each.options(options);
        // Replaces the options as a whole, ignoring the ones passed in, and skips the widgets.
        // This reaches states such as a chosen template without a file picker, and nothing is
        // stored.
        dialog->set([&](const LoadOptions&) { return options; });
        showTab(dialog, each.tab);
        // Searches the current pane and not the whole dialog, so the result concerns the selected
        // tab alone.
        auto* pane = dialog->content()->widget();
        for (const QString& key : each.shown) EXPECT_NE(pane->findChild<QWidget*>(key), nullptr) << key.toStdString();
        for (const QString& key : each.hidden) EXPECT_EQ(pane->findChild<QWidget*>(key), nullptr) << key.toStdString();
        // Cancelling keeps the case out of the store, so the next one on the same model starts
        // from the defaults.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("load-cancel")), Qt::LeftButton);
        ASSERT_TRUE(closed());
    }
}

TEST_F(LoadSettingsTest, AQuantizedCacheForcesFlashAttentionWithoutStoringIt) {
    seed({textModel(QStringLiteral("tiny"))});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    showTab(dialog, LoadTab::memory);
    // A lookup and not a stored pointer, because each choice rebuilds the pane and the row with
    // it.
    auto flash = [&] { return dialog->findChild<OptionRow*>(QStringLiteral("load-flash-attention")); };
    QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("load-flash-attention-Off")), Qt::LeftButton);
    settleDialog();
    EXPECT_EQ(dialog->options().flashAttention, FlashAttentionMode::Off);
    QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("load-kv-Q8_0")), Qt::LeftButton);
    settleDialog();
    // With the cache at Q8_0 the row shows On and locks its other parts, while the options keep
    // the user's Off. That is how going back to F16 can bring Off back.
    EXPECT_EQ(flash()->currentLabel(), QStringLiteral("On"));
    EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("load-flash-attention-Off"))->isEnabled());
    EXPECT_TRUE(flash()->spec().description.has_value());
    EXPECT_EQ(dialog->options().flashAttention, FlashAttentionMode::Off);
    QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("load-kv-F16")), Qt::LeftButton);
    settleDialog();
    EXPECT_EQ(flash()->currentLabel(), QStringLiteral("Off"));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("load-flash-attention-Auto"))->isEnabled());
}

TEST_F(LoadSettingsTest, AStoredDeviceTheEngineDoesNotListTurnsBackToAutomatic) {
    LoadOptions load;
    load.device = QStringLiteral("Vulkan7");
    seed({textModel(QStringLiteral("tiny"), std::nullopt, load)});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    // No engine here lists a device: the row offers automatic and the processor only.
    ASSERT_TRUE(test::spinUntil([&] { return !dialog->options().device.has_value(); }));
    settleDialog();
    EXPECT_FALSE(dialog->tabMarked(LoadTab::general));
    auto* device = dialog->findChild<OptionRow*>(QStringLiteral("load-device"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->currentLabel(), QStringLiteral("Auto"));
    // Two entries, automatic and the processor: the unknown device is not kept as a third.
    EXPECT_EQ(choiceCount(device), 2);
    // Nothing is stored until "Save".
    EXPECT_EQ(stored(QStringLiteral("tiny"))->load.device, QStringLiteral("Vulkan7"));
}

TEST_F(LoadSettingsTest, ExtraArgumentsListTheRefusedOptionsOnceAndStoreTheText) {
    seed({textModel(QStringLiteral("tiny"))});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    showTab(dialog, LoadTab::advanced);
    auto* row = dialog->findChild<TextBlockRow*>(QStringLiteral("load-extra-args"));
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->noteLabel()->isVisible());
    // --port appears twice and -c once, with an accepted option in between. The note must give
    // --port -c: each refused option once, in order of first appearance and without its value.
    const QString text = QStringLiteral("--port 9 --no-context-shift --port 10 -c 5");
    row->field()->setFocus();
    QTest::keyClicks(row->field(), text);
    settleDialog();
    // The field kept the focus while the note came.
    EXPECT_EQ(QApplication::focusWidget(), row->field());
    EXPECT_TRUE(row->noteLabel()->isVisible());
    EXPECT_TRUE(row->noteLabel()->text().endsWith(QStringLiteral("ignored: --port -c")))
        << row->noteLabel()->text().toStdString();
    save(dialog);
    ASSERT_TRUE(closed());
    // The note is a warning only; the whole text is stored, refused options included.
    EXPECT_EQ(stored(QStringLiteral("tiny"))->load.extraArgs, text);
}

TEST_F(LoadSettingsTest, FieldsAreNamedByTheirRowAndDescribedByTheirError) {
    seed({textModel(QStringLiteral("tiny"))});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    showTab(dialog, LoadTab::performance);
    auto* batch = dialog->findChild<NumberRow*>(QStringLiteral("load-batch"));
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->field()->accessibleName(), QStringLiteral("Logical batch size"));
    // Two Backspaces turn 1024 into 102 and then 10. The first is within the range from 32 to
    // 65536 and is taken; the second is below it, so the field shows the range as its error and
    // the options stay at 102.
    typeInto(batch->field(), QStringLiteral("1024"));
    QTest::keyClick(batch->field(), Qt::Key_Backspace);
    QTest::keyClick(batch->field(), Qt::Key_Backspace);
    settleDialog();
    EXPECT_EQ(batch->field()->accessibleDescription(), QStringLiteral("32\u201365536"));
    // The refused "10" kept the last accepted value.
    EXPECT_EQ(dialog->options().batchSize, 102);
    // Tab goes from the field to the next row's.
    QTest::keyClick(batch->field(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("load-ubatch-field"));
}

TEST_F(LoadSettingsTest, NarrowDialogsShowTheStrip) {
    seed({textModel(QStringLiteral("tiny"))});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"), {600, 700});
    ASSERT_NE(dialog, nullptr);
    // The dialog is narrower than its 600 pixel root. Both sets of tabs exist at any width and one
    // of them is hidden, so the checks ask for visibility and not for presence.
    EXPECT_LT(dialog->width(), 640);
    EXPECT_FALSE(dialog->verticalTabs());
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("load-tab-memory-strip"))->isVisible());
    EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("load-tab-memory"))->isVisible());
    QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("load-tab-memory-strip")), Qt::LeftButton);
    settleDialog();
    EXPECT_EQ(dialog->tab(), LoadTab::memory);
}

TEST_F(LoadSettingsTest, AFailingWriteKeepsTheOldFileAndTheDialogOpen) {
    seed({textModel(QStringLiteral("tiny"))});
    LoadSettingsDialog* dialog = open(QStringLiteral("tiny"));
    ASSERT_NE(dialog, nullptr);
    typeInto(dialog->findChild<NumberRow*>(QStringLiteral("load-ctx"))->field(), QStringLiteral("4096"));
    // Without its key the cipher cannot encrypt the list, so the write fails after the click on
    // save.
    harness.cipher->setKeyFailing(true);
    save(dialog);
    ASSERT_TRUE(test::spinUntil([&] {
        settleDialog();
        // The button being enabled again marks the end of the failed attempt, since a dialog that
        // stays open gives no other sign to wait for.
        return dialog->findChild<QPushButton*>(QStringLiteral("load-save"))->isEnabled();
    }));
    EXPECT_TRUE(dialog->isVisible());
    // The key has to work again before stored() reads the file, because that store uses the same
    // cipher.
    harness.cipher->setKeyFailing(false);
    EXPECT_TRUE(stored(QStringLiteral("tiny"))->load.isDefault());
    // Saving again once the cipher works stores it.
    save(dialog);
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored(QStringLiteral("tiny"))->load.contextSize, 4096);
}

}  // namespace
}  // namespace vorblen
