// A skill: instructions for the model from the local skills folder, or shared by the paired
// host. Conversations name skills by key. Immutable value; any thread.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

struct Skill {
    QString id;  // local: the folder's name; host: the id the host sent
    QString name;
    QString description;
    QString instructions;
    QStringList files;  // relative paths, "/" separators
    bool enabled = true;
    bool fromHost = false;
    std::optional<QString> installedPath;  // none for a host skill
    QHash<QString, QString> fileTexts;     // host skill: each file's text as sent
    bool hasScripts = false;

    // "host:" and the id for a host skill, else the id.
    QString key() const;
    // The slash-command word: the name lower-cased, white-space runs as one "-".
    QString command() const;

    // One element of the host's "skills.list" reply; none unless an object whose "id", "name"
    // and "instructions" are texts.
    static std::optional<Skill> fromShared(const nlohmann::ordered_json& value);
    // The shared form of a local skill: its instructions and the text of its reference files, at
    // most 262,144 characters together and 65,536 of one file. Reads the files (blocking); lives
    // with the library (app/chat/tools/skill_library.cpp), which owns the skills on disk.
    nlohmann::ordered_json toShared() const;
    bool operator==(const Skill&) const = default;
};

// The system-text block of a conversation's skills, for a non-empty list.
QString skillsBlock(const std::vector<Skill>& skills);

}  // namespace vorblen
