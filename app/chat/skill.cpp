/*
 * Builds a Skill from the host's JSON and derives the names and system text that chats use.
 * fromShared refuses a value without its three required texts but passes over bad optional parts,
 * so one broken file entry does not lose the skill.
 */
#include "app/chat/skill.h"

#include <QRegularExpression>

#include "app/core/json_value.h"

namespace vorblen {

QString Skill::key() const {
    // The prefix keeps a host skill apart from a local one with the same id.
    return fromHost ? QStringLiteral("host:") + id : id;
}

QString Skill::command() const {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // Trimming comes first so that outer blanks do not turn into dashes: " Code Review " gives
    // "code-review".
    return name.trimmed().toLower().replace(whitespace, QStringLiteral("-"));
}

std::optional<Skill> Skill::fromShared(const Json& value) {
    const auto id = jsonText(jsonMember(value, "id"));
    const auto name = jsonText(jsonMember(value, "name"));
    const auto instructions = jsonText(jsonMember(value, "instructions"));
    // Only a missing or non-text member refuses the skill; empty texts pass.
    if (!id || !name || !instructions) return std::nullopt;
    Skill skill;
    skill.id = *id;
    skill.name = *name;
    skill.description = jsonText(jsonMember(value, "description")).value_or(QString());
    skill.instructions = *instructions;
    const Json& files = jsonMember(value, "files");
    if (files.is_array()) {
        for (const auto& file : files) {
            const auto path = jsonText(jsonMember(file, "path"));
            const auto text = jsonText(jsonMember(file, "text"));
            if (!path || !text) continue;
            // A later entry of one path replaces the text and keeps the first place.
            if (!skill.fileTexts.contains(*path)) skill.files.push_back(*path);
            skill.fileTexts.insert(*path, *text);
        }
    }
    const Json& scripts = jsonMember(value, "scripts");
    skill.hasScripts = scripts.is_boolean() && scripts.get<bool>();
    skill.enabled = true;
    skill.fromHost = true;
    return skill;
}

QString skillsBlock(const std::vector<Skill>& skills) {
    QStringList parts{QStringLiteral(
        "The user enabled the following skills for this conversation. Follow their instructions when relevant.")};
    // An empty list would leave the opening sentence alone.
    for (const auto& skill : skills)
        parts.push_back(QStringLiteral("## Skill: ") + skill.name + QStringLiteral("\n\n") + skill.instructions);
    return parts.join(QStringLiteral("\n\n"));
}

}  // namespace vorblen
