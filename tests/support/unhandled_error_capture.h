// Collects what reaches the unhandled-error sink while it lives, instead of logging it.
#pragma once

#include <vector>

#include "app/core/async/detach.h"

namespace vorblen::test {

class UnhandledErrorCapture {
public:
    UnhandledErrorCapture()
        : m_previous(installUnhandledErrorSink([this](const UnhandledError& error) { m_errors.push_back(error); })) {}
    ~UnhandledErrorCapture() { installUnhandledErrorSink(std::move(m_previous)); }
    UnhandledErrorCapture(const UnhandledErrorCapture&) = delete;
    UnhandledErrorCapture& operator=(const UnhandledErrorCapture&) = delete;

    const std::vector<UnhandledError>& errors() const { return m_errors; }

private:
    std::vector<UnhandledError> m_errors;
    UnhandledErrorSink m_previous;
};

}  // namespace vorblen::test
