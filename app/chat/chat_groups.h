// The groups (projects) of the conversation list, stored in "chat_groups.json", and the fork tree
// among conversations. Groups form a flat list in display order; the only tree is that of
// forks, made by the conversations' parent links. Immutable values; any thread.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/conversation_record.h"

namespace vorblen {

struct ChatGroup {
    static constexpr qsizetype kMaxName = 40;
    static constexpr qsizetype kMaxInstructions = 8000;  // applied where the user sets them

    QString name;  // the identity
    bool collapsed = false;
    std::optional<QString> instructions;
    QStringList folders;

    nlohmann::ordered_json toJson() const;
    bool operator==(const ChatGroup&) const = default;
};

struct ChatGroups {
    std::vector<ChatGroup> groups;  // display order
    bool recentCollapsed = false;   // the section of conversations without a group is folded

    // "version" 1, "groups", "recent_collapsed".
    nlohmann::ordered_json toJson() const;
    // Not an object gives no groups; of several groups with one name only the first is read.
    static ChatGroups fromJson(const nlohmann::ordered_json& value);
    bool operator==(const ChatGroups&) const = default;
};

// Whether a stored group name is acceptable: not blank after trimming, at most 40 characters as
// stored.
bool isGroupName(const QString& name);

// The ids of every conversation forked from `id`, directly or through other forks; not `id`
// itself. A loop of parent links ends the walk.
QSet<QString> descendantsOf(const std::vector<Conversation>& conversations, const QString& id);

}  // namespace vorblen
