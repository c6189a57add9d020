// The kit read as a screen reader reads it: the gallery program on this test's Xvfb, its widgets
// fetched over AT-SPI on a private session bus by tests/support/atspi_probe.py.
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/before_application.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Initialised at namespace scope so that the display is arranged before main builds the
// application; READ_OR_SKIP checks the result.
const bool kProbeOnXvfb = test::runBeforeApplication(&test::useXvfb);

// One accessible object, read from one JSON line of the probe's output. The nodes form a flat list
// in which under expects a node's descendants to follow it directly with greater depths.
struct ReadNode {
    int depth = 0;
    QString role;
    QString name;
    QString description;
    QStringList states;
};

// The gallery's family as read, or nothing with the test skipped when this machine has no bus.
std::optional<std::vector<ReadNode>> readFamily(const QString& family, const QString& untilRole) {
    const QString probe = QStringLiteral(VORBLEN_SOURCE_DIR "/tests/support/atspi_probe.py");
    const QString gallery = QCoreApplication::applicationDirPath() + QStringLiteral("/vorblen_ui_gallery");
    const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    // A missing tool counts as a failure and not as a skip: the recorded failure stands, although
    // the empty result then makes the macro leave the test through GTEST_SKIP.
    if (session.isEmpty() || !QFileInfo::exists(QStringLiteral("/usr/bin/python3"))) {
        ADD_FAILURE() << "dbus-run-session and /usr/bin/python3 are set up by scripts/setup";
        return std::nullopt;
    }
    QProcess process;
    // The first "--" ends the options of dbus-run-session, and the second parts the probe's own
    // options from the gallery command it is given.
    process.start(session,
                  {QStringLiteral("--"), QStringLiteral("/usr/bin/python3"), probe, QStringLiteral("--until-role"),
                   untilRole, QStringLiteral("--"), gallery, QStringLiteral("--family"), family});
    // This is also false when the program could not be started. After kill, the second wait
    // collects the process, so that QProcess is not destroyed while it still runs.
    if (!process.waitForFinished(90'000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the probe did not finish";
        return std::nullopt;
    }
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // Exit code 77 is the customary "skipped" code. This is the one empty result that records no
    // failure, so the test ends as a plain skip.
    if (process.exitCode() == 77) return std::nullopt;
    // EXPECT_EQ does not return, so with another exit code the output is still parsed and the
    // probe's error text appears in the failure.
    EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
    std::vector<ReadNode> nodes;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // Splitting leaves an empty piece after the last newline. A line that is not a JSON object
        // would still become a node, with depth 0 and empty texts.
        if (line.trimmed().isEmpty()) continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        ReadNode node{object.value(QStringLiteral("depth")).toInt(),
                      object.value(QStringLiteral("role")).toString(),
                      object.value(QStringLiteral("name")).toString(),
                      object.value(QStringLiteral("description")).toString(),
                      {}};
        for (const auto& state : object.value(QStringLiteral("states")).toArray()) node.states << state.toString();
        nodes.push_back(node);
    }
    return nodes;
}

// The nodes under the first node of that role and name, in reading order.
std::vector<ReadNode> under(const std::vector<ReadNode>& nodes, const QString& role, const QString& name) {
    std::vector<ReadNode> inside;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].role != role || nodes[i].name != name) continue;
        // The subtree ends at the first node that is no deeper than its root. With depths 2, 3, 4,
        // 3, 2 and the first node matched, the nodes at 3, 4 and 3 are taken and the second 2
        // stops the loop.
        for (size_t j = i + 1; j < nodes.size() && nodes[j].depth > nodes[i].depth; ++j) inside.push_back(nodes[j]);
        // Only the first match counts, even when it has nothing under it; without a match the
        // result is empty.
        break;
    }
    return inside;
}

// Keeps the reading order, so comparing the result with a list checks the order of the items as
// well as their names.
QStringList namesOf(const std::vector<ReadNode>& nodes, const QString& role) {
    QStringList names;
    for (const ReadNode& node : nodes) {
        if (node.role == role) names << node.name;
    }
    return names;
}

// A macro and not a function, because ASSERT_TRUE and GTEST_SKIP must return from the test body
// itself. It declares two names in the caller's scope: the optional that owns the nodes, and a
// reference into it that is valid only as long as that scope.
#define READ_OR_SKIP(nodes, family, role)                                               \
    ASSERT_TRUE(kProbeOnXvfb);                                                          \
    const auto read_##nodes = readFamily(QStringLiteral(family), QStringLiteral(role)); \
    if (!read_##nodes) GTEST_SKIP() << "no accessibility bus here";                     \
    const std::vector<ReadNode>& nodes = *read_##nodes

TEST(AtSpiProbe, ADialogIsReadByItsTitleBodyAndButtons) {
    READ_OR_SKIP(nodes, "dialogs", "dialog");
    const auto dialog = std::find_if(nodes.begin(), nodes.end(), [](const ReadNode& n) { return n.role == "dialog"; });
    // Stops the test before the iterator is dereferenced below when no dialog was read.
    ASSERT_NE(dialog, nodes.end());
    EXPECT_EQ(dialog->name, QStringLiteral("Sign out of this device?"));
    EXPECT_EQ(dialog->description, QStringLiteral("You can pair it again at any time with a new code."));
    EXPECT_EQ(namesOf(under(nodes, QStringLiteral("dialog"), dialog->name), QStringLiteral("push button")),
              (QStringList{QStringLiteral("Cancel"), QStringLiteral("Sign out")}));
}

TEST(AtSpiProbe, ASwitchRowIsACheckBoxWithItsStateAndAPopoverListsItsItems) {
    {
        // Each use starts the gallery anew for one family. The braces release these nodes before
        // the menu is read.
        READ_OR_SKIP(rows, "setting-rows", "check box");
        const auto on = std::find_if(rows.begin(), rows.end(), [](const ReadNode& n) {
            // Asking for "focusable" passes over a node with the same role and name that cannot
            // take the focus.
            return n.role == "check box" && n.name == "Start at login" && n.states.contains("focusable");
        });
        ASSERT_NE(on, rows.end());
        EXPECT_TRUE(on->states.contains(QStringLiteral("checked")));
        EXPECT_EQ(on->description, QStringLiteral("Opens in the background when you sign in to the computer"));
        const auto off = std::find_if(rows.begin(), rows.end(), [](const ReadNode& n) {
            return n.role == "check box" && n.name == "Keep the model loaded" && n.states.contains("focusable");
        });
        ASSERT_NE(off, rows.end());
        EXPECT_FALSE(off->states.contains(QStringLiteral("checked")));
    }
    READ_OR_SKIP(menu, "menus", "popup menu");
    const std::vector<ReadNode> items = under(menu, QStringLiteral("popup menu"), QStringLiteral("Device"));
    EXPECT_EQ(namesOf(items, QStringLiteral("menu item")),
              (QStringList{QStringLiteral("Rename"), QStringLiteral("Copy address"),
                           QStringLiteral("Keep on this device"), QStringLiteral("Delete")}));
    // This covers whatever lies under the menu, not just its menu items. Comparing two truth
    // values checks both directions: the named row must have the state, and no other node may have
    // it.
    for (const ReadNode& item : items) {
        SCOPED_TRACE(item.name.toStdString());
        EXPECT_EQ(item.states.contains(QStringLiteral("checked")), item.name == QLatin1String("Keep on this device"));
        // The row the gallery lights is the one reported as focused.
        EXPECT_EQ(item.states.contains(QStringLiteral("focused")), item.name == QLatin1String("Copy address"));
    }
}

}  // namespace
}  // namespace vorblen
