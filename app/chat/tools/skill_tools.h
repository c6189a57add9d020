// The two tools that let the model use skills on demand: "load_skill" gives a skill's full
// instructions and the list of its reference files, "read_skill_file" one reference file's text.
// A skill's scripts are never run; the model is told so.
//
// Guarantees: a skill is found in the list the tools were made with, then asked for afresh from
// the lookup at each run, so a skill switched off or a host changed since is noticed. Only paths
// the skill lists are read. Refusals are ToolFailure texts for the model; a file that cannot be
// read any more (deleted since the library was loaded) is a FileSystemError, an error of the run.
// Main thread; the reads go to a worker and, for PDF files, to the PDF service.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/chat_tool_kit.h"
#include "app/chat/skill.h"
#include "app/core/chat_tool.h"

namespace vorblen {

inline constexpr int kSkillCatalogLines = 40;

// "load_skill" first, "read_skill_file" second, over the skills in the chat controller's order.
std::vector<ChatTool> skillTools(std::vector<Skill> skills, SkillLookup lookup);

// The "load_skill" catalog: the first 40 skills, one line each.
QString skillCatalog(const std::vector<Skill>& skills);

// The skill an argument names: a key first, else the one skill whose lower-cased name, command
// or id equals it; then the lookup's current record of it. Throws ToolFailure.
Skill findSkill(const std::vector<Skill>& skills, const SkillLookup& lookup, const nlohmann::ordered_json& argument);

}  // namespace vorblen
