/*
 * Converts the groups of the conversation list to and from JSON and walks the fork links between
 * conversations. Writing leaves out optional keys that have nothing to say. Reading takes any JSON
 * value and drops or defaults what it cannot use instead of failing, with isGroupName deciding
 * which names get in. Both directions keep the groups in stored order.
 */
#include "app/chat/chat_groups.h"

#include "app/core/json_value.h"

namespace vorblen {

Json ChatGroup::toJson() const {
    Json json{{"name", utf8(name)}, {"collapsed", collapsed}};
    if (instructions) json["instructions"] = utf8(*instructions);
    if (!folders.isEmpty()) {
        auto list = Json::array();
        for (const auto& folder : folders) list.push_back(utf8(folder));
        json["folders"] = std::move(list);
    }
    return json;
}

Json ChatGroups::toJson() const {
    auto list = Json::array();
    for (const auto& group : groups) list.push_back(group.toJson());
    return {{"version", 1}, {"groups", std::move(list)}, {"recent_collapsed", recentCollapsed}};
}

ChatGroups ChatGroups::fromJson(const Json& value) {
    ChatGroups result;
    if (!value.is_object()) return result;
    const Json& recent = jsonMember(value, "recent_collapsed");
    // Read before the groups, so the flag survives a missing or malformed "groups" list.
    result.recentCollapsed = recent.is_boolean() && recent.get<bool>();
    const Json& list = jsonMember(value, "groups");
    if (!list.is_array()) return result;
    QSet<QString> seen;
    for (const auto& element : list) {
        const auto name = jsonText(jsonMember(element, "name"));
        // Names are compared as stored, without trimming, so "Work" and "Work " are two groups.
        if (!element.is_object() || !name || !isGroupName(*name) || seen.contains(*name)) continue;
        seen.insert(*name);
        ChatGroup group;
        group.name = *name;
        const Json& collapsed = jsonMember(element, "collapsed");
        group.collapsed = collapsed.is_boolean() && collapsed.get<bool>();
        // Blank instructions count as unset; others keep their outer spaces, so " Be formal " is
        // written back unchanged.
        if (const auto instructions = jsonText(jsonMember(element, "instructions"));
            instructions && !instructions->trimmed().isEmpty()) {
            group.instructions = instructions;
        }
        const Json& folders = jsonMember(element, "folders");
        if (folders.is_array()) {
            for (const auto& folder : folders) {
                if (const auto path = jsonText(folder); path && !path->isEmpty()) group.folders.push_back(*path);
            }
        }
        result.groups.push_back(std::move(group));
    }
    return result;
}

bool isGroupName(const QString& name) {
    // size() counts UTF-16 units, so a character outside the basic plane uses two of the 40.
    return !name.trimmed().isEmpty() && name.size() <= ChatGroup::kMaxName;
}

// Finds one generation per pass over the whole list, so the list's order does not matter. With
// child under root and grandchild under child, pass one finds child, pass two grandchild, and pass
// three finds nothing and ends the loop.
QSet<QString> descendantsOf(const std::vector<Conversation>& conversations, const QString& id) {
    QSet<QString> found;
    QSet<QString> frontier{id};
    while (!frontier.isEmpty()) {
        QSet<QString> next;
        for (const auto& conversation : conversations) {
            if (!conversation.parent || !frontier.contains(*conversation.parent)) continue;
            // Keeps an id from entering the frontier twice, without which a loop of links would
            // never end.
            if (conversation.id == id || found.contains(conversation.id)) continue;
            found.insert(conversation.id);
            next.insert(conversation.id);
        }
        frontier = std::move(next);
    }
    return found;
}

}  // namespace vorblen
