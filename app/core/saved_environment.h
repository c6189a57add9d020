// Environment variables as the user has saved them, for a process started with an older
// environment (the host's model-folder search needs "OLLAMA_MODELS"). Reads the user's
// $XDG_CONFIG_HOME/environment.d/*.conf first (files in lexical order, the later assignment wins),
// then /etc/environment, and expands ${NAME} and $NAME in the value from the process environment.
// Blank or missing values read as none; unreadable files count as missing. Main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"

namespace vorblen {

struct SavedEnvironmentSources {
    QString userFolder;  // an environment.d folder
    QString systemFile;  // /etc/environment
};

// $XDG_CONFIG_HOME/environment.d (default ~/.config/environment.d) and /etc/environment.
SavedEnvironmentSources defaultSavedEnvironmentSources();

QCoro::Task<std::optional<QString>> savedEnvironmentVariable(QString name);

std::optional<QString> savedEnvironmentVariableIn(const QString& name, const SavedEnvironmentSources& sources,
                                                  const QProcessEnvironment& environment);

// The value of the last assignment to name in an environment file (NAME=VALUE lines, "#" and ";"
// comment lines, an optional "export ", single and double quotes, backslash escapes), or none.
std::optional<QString> parseEnvironmentFileValue(const QByteArray& content, const QString& name);

// ${NAME} and $NAME replaced by their values; names the environment lacks stay as written.
QString expandEnvironment(const QString& text, const QProcessEnvironment& environment);

using SavedEnvironmentLookup = std::function<QCoro::Task<std::optional<QString>>(QString name)>;

inline const Provider<SavedEnvironmentLookup> savedEnvironmentProvider{
    "savedEnvironment", [](AppScope&) { return std::make_shared<SavedEnvironmentLookup>(&savedEnvironmentVariable); }};

}  // namespace vorblen
