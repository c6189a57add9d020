// Where chat content lives: one folder per chat controller in the application data folder
// ("device", "host-chat", "api-chat", "phone-chat"), real content directly in it and the decoy content in its
// sub-folder ".s". A provider whose folder the platform cannot name throws StateError when read.
//
// Also the terminal's folder of run scripts. It is per user ("vorblen-run" in XDG_RUNTIME_DIR,
// else "vorblen-run-" + uid in the temporary folder): a fixed name in a shared temporary folder
// could be another user's, or a link into our files. It is only ever removed without following
// symbolic links.
#pragma once

#include <QString>

#include "app/core/app_scope.h"

namespace vorblen {

// A chat folder's folder of conversations, one sealed file each.
inline const QString kConversationsFolder = QStringLiteral("conversations");

// The named folder inside the application data folder; StateError when there is none.
QString appDataFolder(const QString& name);

inline const Provider<QString> deviceDirectoryProvider{
    "deviceDirectory", [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("device"))); }};
inline const Provider<QString> localChatDirectoryProvider{
    "localChatDirectory",
    [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("host-chat"))); }};
inline const Provider<QString> apiChatDirectoryProvider{
    "apiChatDirectory", [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("api-chat"))); }};
inline const Provider<QString> phoneChatDirectoryProvider{
    "phoneChatDirectory",
    [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("phone-chat"))); }};

// The path of the run scripts' folder; nothing is created.
QString runScriptsFolderPath();
// Creates the folder (mode 0700) when missing and checks that it is a real folder of ours that
// nobody else may enter; answers its path. StateError otherwise.
QString prepareRunScriptsFolder();
// Removes the run scripts' folder with its contents when it is a folder of ours; ignores every
// failure.
void cleanRunScripts();

// Removes a file, or a folder with everything in it, never following a symbolic link (a link is
// removed as itself). Goes on past each failure; answers whether everything went (a path that
// does not exist counts as gone).
bool removeTree(const QString& path);

}  // namespace vorblen
