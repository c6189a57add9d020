/*
 * Fills the tool kit with lambdas that forward to one coroutine per action. Each coroutine looks
 * up the skills folder on the calling thread first and then awaits the work, so worker code gets a
 * plain path and never touches the scope. Arguments travel by value and are moved along, which
 * keeps them alive while the action is suspended. Errors thrown by the work come out of the
 * co_await to whoever awaits the action.
 */
#include "app/chat/tools/skill_kit.h"

#include <utility>

#include "app/chat/tools/skill_import.h"
#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/skill_tools.h"
#include "app/core/async/worker_task.h"

namespace vorblen {

namespace {

QCoro::Task<std::vector<Skill>> kitSkillLibrary(AppScope* scope) {
    auto loading = onWorker([folder = scope->read(skillsDirectoryProvider)] { return loadSkillLibrary(folder); });
    co_return co_await std::move(loading);
}

QCoro::Task<QString> kitSkillsFolder(AppScope* scope) {
    co_return scope->read(skillsDirectoryProvider);
}

QCoro::Task<> kitSetSkillEnabled(AppScope* scope, QString id, bool on) {
    // No onWorker here: setSkillEnabled queues the write on its own pool, which keeps switch
    // writes in order.
    auto setting = setSkillEnabled(scope->read(skillsDirectoryProvider), std::move(id), on);
    co_await std::move(setting);
}

QCoro::Task<Skill> kitImportZip(AppScope* scope, QByteArray zip) {
    auto importing = onWorker(
        [folder = scope->read(skillsDirectoryProvider), zip = std::move(zip)] { return importSkillZip(folder, zip); });
    co_return co_await std::move(importing);
}

QCoro::Task<Skill> kitImportFolder(AppScope* scope, QString source) {
    auto importing = onWorker([folder = scope->read(skillsDirectoryProvider), source = std::move(source)] {
        return importSkillFolder(folder, source);
    });
    co_return co_await std::move(importing);
}

}  // namespace

void addSkillKit(ChatToolKit& kit, AppScope& scope) {
    // The lambdas pass this pointer on as a parameter, so the coroutine frame holds its own copy
    // and doesn't depend on the lambda's captures.
    AppScope* at = &scope;
    kit.loadSkillLibrary = [at] { return kitSkillLibrary(at); };
    kit.skillsFolder = [at] { return kitSkillsFolder(at); };
    kit.setSkillEnabled = [at](QString id, bool on) { return kitSetSkillEnabled(at, std::move(id), on); };
    kit.importSkillZip = [at](QByteArray zip) { return kitImportZip(at, std::move(zip)); };
    kit.importSkillFolder = [at](QString source) { return kitImportFolder(at, std::move(source)); };
    kit.skillTools = skillTools;
}

}  // namespace vorblen
