// Web pages for tests of the page engine: a whole HTML document, a loopback HTTP server of such
// pages (tests/peers/http_peer.mjs), and the before-application step that puts Qt WebEngine on an
// X server of the test's own.
#pragma once

#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "tests/support/http_peer.h"
#include "tests/support/screens.h"

namespace vorblen::test {

// No <title> when the title is empty; the script runs after the body.
inline std::string htmlPage(const std::string& title, const std::string& body, const std::string& script = {}) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" +
           (title.empty() ? std::string() : "<title>" + title + "</title>") +
           "</head><body style=\"font-family:sans-serif;margin:24px\">" + body +
           (script.empty() ? std::string() : "<script>" + script + "</script>") + "</body></html>";
}

class PageServer : public HttpPeer {
public:
    void html(const std::string& path, const std::string& body, const char* type = "text/html; charset=utf-8") {
        route({{"path", path}, {"headers", {{"content-type", type}}}, {"body", body}});
    }
    // As a person types it into an address field: "localhost:<port><path>".
    std::string typed(const std::string& path) const { return "localhost:" + std::to_string(port()) + path; }
};

// For runBeforeApplication.
inline void useXvfbForPages() {
    // Mesa's software GL driver stays loaded: unloaded at the end, what it held would show as
    // leaks of no module.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    useXvfb();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's own sandbox refuses to start as root (a container's first user).
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

}  // namespace vorblen::test
