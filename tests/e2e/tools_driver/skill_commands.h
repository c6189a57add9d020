// tools_driver's skill commands, each on the skills folder "dir" of the command:
//   "skills" adds "skills": per installed skill {"id", "name", "description", "instructions",
//     "files", "enabled", "hasScripts", "installedPath"}, in library order;
//   "skillSwitch" {"skill": an id, "on"} stores the switch;
//   "skillImport" {"zip": an archive's path, or "folder"} adds "skill" in the form of "skills",
//     or "failure" with the refusal's text;
//   "skillTool" {"tool": "load_skill" or "read_skill_file", "args"} runs the tool over the
//     library's enabled skills and adds "text", or "failure" with the tool's refusal.
// Other failures are the command's error.
#pragma once

#include <QCoroTask>
#include <string>

#include <nlohmann/json.hpp>

namespace vorblen {

bool isSkillCommand(const std::string& name);
// `reply` must outlive the task.
QCoro::Task<> answerSkillCommand(std::string name, nlohmann::ordered_json command, nlohmann::ordered_json& reply);

}  // namespace vorblen
