/*
 * Runs the skill library's functions on the folder that a command names and writes what they
 * return into the caller's reply. Control passes from isSkillCommand, which must have accepted the
 * name, to answerSkillCommand, whose last branch takes whatever the earlier ones did not match. No
 * skills are kept between commands, so each one sees the library as it is then. A bad argument
 * leaves the task as an ArgumentError, while a refusal by an import or a tool is an ordinary
 * answer under "failure".
 */
#include "tests/e2e/tools_driver/skill_commands.h"

#include <QFile>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/tools/skill_import.h"
#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/skill_tools.h"
#include "app/core/async/worker_task.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

Json skillForm(const Skill& skill) {
    Json files = Json::array();
    for (const QString& file : skill.files) files.push_back(file.toStdString());
    return {{"id", skill.id.toStdString()},
            {"name", skill.name.toStdString()},
            {"description", skill.description.toStdString()},
            {"instructions", skill.instructions.toStdString()},
            {"files", std::move(files)},
            {"enabled", skill.enabled},
            {"hasScripts", skill.hasScripts},
            {"installedPath", skill.installedPath ? Json(skill.installedPath->toStdString()) : Json(nullptr)}};
}

// Throws instead of returning an empty text, so a command without "dir" ends as: missing "dir".
QString textOf(const Json& command, const char* key) {
    const std::optional<QString> text = jsonText(jsonMember(command, key));
    if (!text) throw ArgumentError(QStringLiteral("missing \"") + QString::fromLatin1(key) + u'"');
    return *text;
}

std::vector<Skill> enabledSkills(const QString& folder) {
    std::vector<Skill> enabled;
    // The loop owns the loaded list, so enabled skills can be moved out of it; their library order
    // is kept.
    for (Skill& skill : loadSkillLibrary(folder)) {
        if (skill.enabled) enabled.push_back(std::move(skill));
    }
    return enabled;
}

QByteArray archiveAt(const QString& path) {
    QFile file(path);
    // This error is no SkillImportFailure, so an unreadable archive fails the whole command
    // instead of filling "failure".
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    return file.readAll();
}

}  // namespace

bool isSkillCommand(const std::string& name) {
    return name == "skills" || name == "skillSwitch" || name == "skillImport" || name == "skillTool";
}

// The name and command are taken by value because the coroutine's frame must still hold them after
// a suspension.
QCoro::Task<> answerSkillCommand(std::string name, Json command, Json& reply) {
    const QString folder = textOf(command, "dir");
    if (name == "skills") {
        Json list = Json::array();
        for (const Skill& skill : loadSkillLibrary(folder)) list.push_back(skillForm(skill));
        reply["skills"] = std::move(list);
    } else if (name == "skillSwitch") {
        const Json& on = jsonMember(command, "on");
        // Only a JSON boolean passes; 1 or "true" is refused before anything is stored.
        if (!on.is_boolean()) throw ArgumentError(QStringLiteral("missing \"on\""));
        auto setting = setSkillEnabled(folder, textOf(command, "skill"), on.get<bool>());
        co_await std::move(setting);
    } else if (name == "skillImport") {
        // A text "zip" wins when both sources are given; otherwise "folder" is required.
        const bool fromZip = jsonMember(command, "zip").is_string();
        const QString source = textOf(command, fromZip ? "zip" : "folder");
        // The lambda copies its inputs, since it runs on a worker, where the archive is read too.
        auto importing = onWorker([folder, source, fromZip] {
            return fromZip ? importSkillZip(folder, archiveAt(source)) : importSkillFolder(folder, source);
        });
        try {
            const Skill skill = co_await std::move(importing);
            reply["skill"] = skillForm(skill);
        } catch (const SkillImportFailure& failure) {
            reply["failure"] = failure.reason().toStdString();
        }
    } else {
        const QString tool = textOf(command, "tool");
        // Loads the library again at each lookup, so a skill switched off after the tools were
        // made is no longer found.
        SkillLookup lookup = [folder](const QString& key) -> std::optional<Skill> {
            for (Skill& skill : enabledSkills(folder)) {
                if (skill.key() == key) return std::move(skill);
            }
            return std::nullopt;
        };
        std::vector<ChatTool> tools = skillTools(enabledSkills(folder), std::move(lookup));
        const ChatTool* chosen = nullptr;
        for (const ChatTool& candidate : tools) {
            if (candidate.name == tool) chosen = &candidate;
        }
        if (!chosen) throw ArgumentError(QStringLiteral("unknown tool"));
        const Json& args = jsonMember(command, "args");
        // Arguments that are not an object, or are absent, become an empty object.
        auto running = chosen->run(args.is_object() ? args : Json::object());
        try {
            const QString text = co_await std::move(running);
            reply["text"] = text.toStdString();
        } catch (const ToolFailure& failure) {
            reply["failure"] = failure.text().toStdString();
        }
    }
}

}  // namespace vorblen
