// The program's services, wired into the scope at start. installAppServices puts in, wherever the
// caller has not put its own (a tool's or a test's stand-in stays):
// - the content store over the bridge's sealFile: what the key vault wipes and seeds with;
// - the local API's server (the loopback gateway's) and its backend (the host's);
// - the device proxy's server (the loopback gateway's);
// - the device chat forward: the host's, to the serving engine;
// - the host lifecycle: the host controller, so that quitting stops serving, a remembered close
//   choice is kept in the host settings and installing an update stops both engines first;
// - the chat tool kit: the real tools, for every chat controller of the scope.
// Then it builds the host controller, whose load starts the local API when the stored settings
// have it on, and, once those are loaded with "lan_enabled" on, the LAN controller, which then
// starts its server.
//
// Why in that order: an override must come before the first read of its provider, and building
// the host controller reads far: its configuration cipher builds the key vault (with the content
// store) and its load reads the local API's server and backend. The
// caller's own overrides therefore come first as well. Not done here: the interface preferences
// and the launch at login, which only the entry knows. Main thread; once per scope.
#pragma once

namespace vorblen {

class AppScope;

void installAppServices(AppScope& scope);

}  // namespace vorblen
