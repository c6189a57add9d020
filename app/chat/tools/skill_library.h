// The skill library on disk: one folder per skill in the skills folder, each with its SKILL.md
// (front matter naming and describing the skill, the body its instructions) and reference files,
// and "skills.json" with each skill's switch. Reads parse every SKILL.md again; nothing is cached.
//
// Guarantees: a folder that does not load (unreadable, SKILL.md not UTF-8, no name) is left out of
// the library, never fails it; following links, every real folder is listed once, so a link cycle
// ends. Switch writes are serialised in this process by one chain and between processes by a lock
// on ".settings.lock", and replace "skills.json" by rename: a reader sees the old file or the new.
// The reads are blocking, for a worker thread or a caller that accepts the wait; any thread.
#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringView>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/skill.h"
#include "app/core/app_scope.h"
#include "app/core/content_folders.h"
#include "app/core/shared_skills.h"

namespace vorblen {

inline const QString kSkillFileName = QStringLiteral("SKILL.md");
inline const QString kSkillSettingsFile = QStringLiteral("skills.json");
inline const QString kSkillSettingsLock = QStringLiteral(".settings.lock");

// The skills folder: "skills" in the application data folder; created on the first write.
inline const Provider<QString> skillsDirectoryProvider{
    "skillsDirectory", [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("skills"))); }};

// A SKILL.md's front matter by key, and its body. Keys are case-sensitive; a later key wins.
using SkillFrontMatter = QMap<QString, QString>;

// None when the text has no closed front matter. Line ends may be CRLF; one leading U+FEFF goes.
std::optional<std::pair<SkillFrontMatter, QString>> parseSkillMd(QStringView text);

// The skill in `folder`, or none without a SKILL.md at its top or without a name. Throws
// FormatError when SKILL.md is not UTF-8, FileSystemError when a folder cannot be read. `id` is
// the base name of `installedPath` when given, else of the folder.
std::optional<Skill> loadSkill(const QString& folder, bool enabled = true,
                               std::optional<QString> installedPath = std::nullopt);

// The installed skills, sorted by lower-cased name (equal names by id); a missing folder: none.
std::vector<Skill> loadSkillLibrary(const QString& skillsFolder);

// The switches of "skills.json" by id; never throws (a missing or damaged file gives none).
QMap<QString, bool> readEnabled(const QString& skillsFolder);

// Stores one switch; completes when "skills.json" is written, or throws that write's
// FileSystemError. Writes run one after another in call order, each on a worker thread, whatever
// the earlier ones' outcome.
QCoro::Task<> setSkillEnabled(QString skillsFolder, QString id, bool on);
// The same, blocking (for the write chain's own thread and for tests).
void writeSkillEnabled(const QString& skillsFolder, const QString& id, bool on);

// The shared form of every enabled skill of the library in library order, built on a worker
// thread: a reference file of any size must not stall the caller's loop.
QCoro::Task<std::vector<nlohmann::ordered_json>> sharedSkillsOf(QString skillsFolder);
// The host's source for "skills.list": the skills folder of the scope's skillsDirectoryProvider.
SharedSkillSource librarySharedSkillSource(AppScope& scope);

}  // namespace vorblen
