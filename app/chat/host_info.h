// The host's description of itself, as a device reads it from the "host.info" reply. Readers
// take any decoded JSON value and never fail: what does not fit falls back to its default.
// Immutable values; any thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

// A model the device may switch the host to.
struct HostModelOption {
    QString id;
    QString name;
    bool vision = false;

    // Elements that are objects with text "id" and "name"; not a list gives none.
    static std::vector<HostModelOption> listFrom(const nlohmann::ordered_json& value);
    bool operator==(const HostModelOption&) const = default;
};

// The host's running image model.
struct HostImageInfo {
    std::optional<QString> id;
    QString model;  // display name
    int width = 0;
    int height = 0;
    int steps = 0;

    // None unless an object with a text "model" and integer width, height and steps.
    static std::optional<HostImageInfo> fromJson(const nlohmann::ordered_json& value);
    bool operator==(const HostImageInfo&) const = default;
};

struct HostInfo {
    bool running = false;
    bool remote = false;
    bool library = false;
    std::optional<int> context;       // tokens one request may use; 1 or more
    std::optional<int> maxReply;      // 1 or more
    std::optional<QString> hostName;  // trimmed, not blank
    std::optional<QString> model;
    std::optional<QString> modelId;
    bool canSwitch = false;
    int modelCount = 0;
    std::vector<HostModelOption> textModels;
    std::vector<HostModelOption> imageModels;
    bool vision = false;
    int sharedPrompts = 0;
    std::optional<HostImageInfo> image;

    // Anything that is not an object gives the default record.
    static HostInfo fromJson(const nlohmann::ordered_json& value);
    bool operator==(const HostInfo&) const = default;
};

}  // namespace vorblen
