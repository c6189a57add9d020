/*
 * Gives a model two tools for using skills: one returns a skill's instructions with the list of
 * its files, the other the text of one of those files. skillTools stores the skills and the lookup
 * in one constant context that both tools share, and writes the catalog into the first tool's
 * description at that moment. Each run passes its argument to findSkill, which matches against the
 * stored skills but returns what the lookup gives now, so a skill switched off since is refused.
 * File reading then goes from the listed path through a size-limited read on a worker to text
 * extraction.
 */
#include "app/chat/tools/skill_tools.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <memory>
#include <utility>

#include "app/chat/tools/file_text.h"
#include "app/core/async/worker_task.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

// A model's argument as text: a string as it is, anything else as JSON; absent reads as null.
QString argumentText(const Json& value) {
    if (value.is_string()) return jsonStringText(value);
    // A number 5 becomes "5", and a null value becomes the word "null", which findSkill then looks
    // for like any other name.
    return QString::fromStdString(value.dump());
}

QString pathArgument(const Json& arguments) {
    // Null is caught before argumentText, which would turn a missing path into the file name
    // "null".
    const Json& path = jsonMember(arguments, "path");
    return path.is_null() ? QString() : argumentText(path);
}

QString detailText(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    return value.is_null() ? QString() : argumentText(value);
}

QString loadedSkillText(const Skill& skill) {
    QStringList parts{skill.instructions};
    // These are the exact strings that read_skill_file accepts as its path.
    if (!skill.files.isEmpty()) {
        parts.push_back(QStringLiteral("Reference files (read with read_skill_file): ") +
                        skill.files.join(QStringLiteral(", ")));
    }
    if (skill.hasScripts) {
        parts.push_back(QStringLiteral(
            "Note: scripts in this skill cannot be run in Vorblen; follow the instructions without them."));
    }
    return parts.join(QStringLiteral("\n\n"));
}

// The whole file, or none when it is too large; FileSystemError when it cannot be read.
std::optional<QByteArray> referenceBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemError(QStringLiteral("Cannot open file: ") + file.errorString(), path);
    }
    if (file.size() > kFileTextMaxBytes) return std::nullopt;
    // Asks for one byte more than allowed, so a file that grew after the size check gives itself
    // away: with a limit of 100, a file now of 150 yields 101 bytes and is refused below.
    QByteArray bytes = file.read(kFileTextMaxBytes + 1);
    // A failed read also returns an empty array, so without this check it would pass for an empty
    // file.
    if (file.error() != QFileDevice::NoError) {
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    }
    if (bytes.size() > kFileTextMaxBytes) return std::nullopt;  // it grew since
    return bytes;
}

struct SkillToolsContext {
    std::vector<Skill> skills;
    SkillLookup lookup;
};

// A coroutine can outlive the call that started it, so both parameters are taken by value: its
// frame owns the arguments and a share of the context.
QCoro::Task<QString> runLoadSkill(std::shared_ptr<const SkillToolsContext> context, Json arguments) {
    const Skill skill = findSkill(context->skills, context->lookup, jsonMember(arguments, "name"));
    co_return loadedSkillText(skill);
}

QCoro::Task<QString> runReadSkillFile(std::shared_ptr<const SkillToolsContext> context, Json arguments) {
    const Skill skill = findSkill(context->skills, context->lookup, jsonMember(arguments, "skill"));
    // A path written as "docs\guide.md" then matches the listed "docs/guide.md".
    const QString path = pathArgument(arguments).replace(u'\\', u'/');
    // Only paths on the skill's own list go further, compared exactly; a path such as "../other"
    // ends here, before it is joined to the folder.
    if (!skill.files.contains(path)) {
        throw ToolFailure(QStringLiteral("No file \"") + path + QStringLiteral("\" in skill ") + skill.name);
    }
    // Such a skill has no folder here to read from, so the text it carries is the answer, empty
    // when the file has none.
    if (skill.fromHost || !skill.installedPath) co_return skill.fileTexts.value(path);
    auto reading = onWorker([file = *skill.installedPath + u'/' + path] { return referenceBytes(file); });
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes) throw ToolFailure(QStringLiteral("File is too large to read: ") + path);
    auto extracting = readFileText(path, *bytes);
    const std::optional<QString> text = co_await std::move(extracting);
    if (!text) throw ToolFailure(QStringLiteral("Cannot read ") + path);
    co_return *text;
}

Json nameProperty() {
    return {{"type", "string"}, {"description", "Skill ID from the catalog, or a unique name."}};
}

}  // namespace

QString skillCatalog(const std::vector<Skill>& skills) {
    QStringList lines;
    for (const Skill& skill : skills) {
        // The limit shortens the description only; findSkill still finds the skills beyond it.
        if (lines.size() == kSkillCatalogLines) break;
        const QString key = skill.key();
        // The name is added only where it differs from the key: "- host:s (Shared): Shares."
        lines.push_back(key == skill.name ? QStringLiteral("- ") + key + QStringLiteral(": ") + skill.description
                                          : QStringLiteral("- ") + key + QStringLiteral(" (") + skill.name +
                                                QStringLiteral("): ") + skill.description);
    }
    return lines.join(u'\n');
}

Skill findSkill(const std::vector<Skill>& skills, const SkillLookup& lookup, const Json& argument) {
    const QString given = argumentText(argument);
    const QString wanted = given.trimmed();
    const Skill* match = nullptr;
    // An exact key wins before any name is compared, so a key always settles a choice between
    // skills of the same name.
    for (const Skill& skill : skills) {
        if (skill.key() == wanted) {
            match = &skill;
            break;
        }
    }
    if (!match) {
        const QString lower = wanted.toLower();
        std::vector<const Skill*> candidates;
        for (const Skill& skill : skills) {
            if (skill.name.toLower() == lower || skill.command() == lower || skill.id == lower) {
                candidates.push_back(&skill);
            }
        }
        if (candidates.empty()) throw ToolFailure(QStringLiteral("No skill named \"") + given + u'"');
        // Names and commands need not be unique. The error lists the keys, and repeating the call
        // with one of them succeeds in the first loop.
        if (candidates.size() > 1) {
            QStringList keys;
            for (const Skill* candidate : candidates) keys.push_back(candidate->key());
            throw ToolFailure(QStringLiteral("Choose a skill by its ID: ") + keys.join(QStringLiteral(", ")));
        }
        match = candidates.front();
    }
    // Without a lookup function no skill counts as enabled, and every call ends in the error
    // below.
    std::optional<Skill> current = lookup ? lookup(match->key()) : std::nullopt;
    if (!current) throw ToolFailure(QStringLiteral("Skill is no longer enabled: ") + given);
    return std::move(*current);
}

std::vector<ChatTool> skillTools(std::vector<Skill> skills, SkillLookup lookup) {
    // `skills` is empty or unspecified after this move, so the catalog below must be built from
    // context->skills.
    auto context = std::make_shared<const SkillToolsContext>(SkillToolsContext{std::move(skills), std::move(lookup)});

    ChatTool load;
    load.name = QStringLiteral("load_skill");
    load.description =
        QStringLiteral(
            "Load the full instructions of a skill when the task matches its description. Available skills:\n") +
        skillCatalog(context->skills);
    load.parameters = {
        {"type", "object"}, {"properties", {{"name", nameProperty()}}}, {"required", Json::array({"name"})}};
    load.run = [context](Json arguments) { return runLoadSkill(context, std::move(arguments)); };
    load.detail = [](const Json& arguments) -> std::optional<QString> { return detailText(arguments, "name"); };

    ChatTool read;
    read.name = QStringLiteral("read_skill_file");
    read.description = QStringLiteral("Read a reference file bundled with a skill.");
    read.parameters = {{"type", "object"},
                       {"properties",
                        {{"skill", nameProperty()},
                         {"path", {{"type", "string"}, {"description", "File path listed by load_skill."}}}}},
                       {"required", Json::array({"skill", "path"})}};
    read.run = [context](Json arguments) { return runReadSkillFile(context, std::move(arguments)); };
    read.detail = [](const Json& arguments) -> std::optional<QString> {
        // A missing part stays empty: with the path alone this shows "/a.md".
        return detailText(arguments, "skill") + u'/' + detailText(arguments, "path");
    };

    std::vector<ChatTool> tools;
    tools.push_back(std::move(load));
    tools.push_back(std::move(read));
    return tools;
}

}  // namespace vorblen
