// The results the host model library's operations (methods of HostController, defined in
// host_model_library.cpp) hand to the screens. Plain values; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "app/core/api_endpoint.h"
#include "app/models/local_model.h"
#include "app/models/model_check.h"

namespace vorblen {

// The model now in the library; `already` when an entry with its id was there before (that
// entry is given and nothing changed).
struct Imported {
    LocalModel model;
    bool already = false;
};

// The file was not accepted, for this reason.
struct ImportRejected {
    ModelProblem problem;
};

using ImportResult = std::variant<Imported, ImportRejected>;

struct FolderScanReport {
    int found = 0;  // models the chosen folder yielded
    int added = 0;  // of them new to the library
};

struct ScanReport {
    int added = 0;           // new library entries
    bool anyFolder = false;  // at least one searched folder exists
};

struct ExternalProbe {
    std::optional<QString> baseUrl;  // normalised; none for an address that does not parse
    QStringList models;
    std::optional<ApiProblem> problem;
};

// The secret-store name of an external endpoint's key.
inline constexpr char kExternalKeyPrefix[] = "vorblen_external_key_";
// At most this many scan folders are remembered.
inline constexpr int kMaxScanFolders = 32;

}  // namespace vorblen
