// Two host settings records that differ in many fields, shared by the settings writer child and
// the tests that kill it.
#pragma once

#include "app/host/host_settings.h"

namespace vorblen::test {

inline HostSettings firstWriterRecord() {
    HostSettings s;
    s.localApiKey = QStringLiteral("vb-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    s.selectedModelId = QStringLiteral("m-0000000000000001");
    s.scanFolders = QStringList{QStringLiteral("/models/a"), QStringLiteral("/models/b")};
    s.maxConcurrent = 2;
    return s;
}

inline HostSettings secondWriterRecord() {
    HostSettings s;
    s.localApiKey = QStringLiteral("vb-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
    s.localApiEnabled = true;
    s.lanEnabled = true;
    s.closeBehavior = CloseBehavior::background;
    s.maxReplyTokens = 0;
    s.libraryFolder = QStringLiteral("/library");
    for (int i = 0; i < 40; ++i) {
        s.deviceSpeeds[QStringLiteral("m-%1|GPU").arg(i)] = DeviceSpeed{10.0 + i, 5.0, i % 2 == 0};
    }
    return s;
}

}  // namespace vorblen::test
