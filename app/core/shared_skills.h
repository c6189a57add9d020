// Where the host finds the skills it shares with its paired devices: the shared form of every
// enabled skill of its skill library, in library order. The program installs the library's source
// (app/chat/tools/skill_library.h); the default, for a scope without it, shares none. Main thread.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/app_scope.h"

namespace vorblen {

// May fail (a skills folder that does not load); the caller answers the failure.
using SharedSkillSource = std::function<QCoro::Task<std::vector<nlohmann::ordered_json>>()>;

inline const Provider<SharedSkillSource> sharedSkillSourceProvider{
    "sharedSkillSource", [](AppScope&) {
        return std::make_shared<SharedSkillSource>([]() -> QCoro::Task<std::vector<nlohmann::ordered_json>> {
            co_return std::vector<nlohmann::ordered_json>{};
        });
    }};

}  // namespace vorblen
