// Test driver for the router lab: runs inside the host's network namespace (ip netns exec) and
// drives the application's RouterPortMapper over the real library, one command per input line,
// one JSON line per answer. The mapper lives as long as the process, so a test can map, look at
// the router and unmap in one session.
//
//   map <port>     RouterPortMapper::map
//   unmap <port>   RouterPortMapper::unmap
// Each answer carries the remembered mapping ("mapping": null when there is none).
#include <QCoreApplication>
#include <QEventLoop>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/native_lib.h"
#include "app/core/errors.h"
#include "app/net/port_mapper.h"
#include "app/net/remote_net_failure.h"

namespace {

using nlohmann::ordered_json;
using namespace vorblen;

// Runs the task on the loop to its end; its failure is rethrown.
template <typename T>
T finish(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto drive = [](QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* failure, bool* done,
                    QEventLoop* loop) -> QCoro::Task<> {
        try {
            value->emplace(co_await std::move(task));
        } catch (...) {
            *failure = std::current_exception();
        }
        *done = true;
        loop->quit();
    };
    auto driver = drive(std::move(task), &value, &failure, &done, &loop);
    if (!done) loop.exec();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

struct Done {};

// A task without a value, as one with a value.
QCoro::Task<Done> done(QCoro::Task<> task) {
    co_await std::move(task);
    co_return Done{};
}

ordered_json mappingOf(const RouterPortMapper& mapper) {
    if (!mapper.mapping()) return nullptr;
    return {{"external_address", mapper.mapping()->externalAddress},
            {"method", toString(mapper.mapping()->method).toStdString()},
            {"lifetime_secs", mapper.mapping()->lifetimeSecs}};
}

}  // namespace

int main(int argc, char** argv) {
    // The test process's marker comes along; the lab is this probe's whole world.
    unsetenv("VORBLEN_TEST_HARNESS");
    QCoreApplication app(argc, argv);
    finish(done(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_FFI_LIBRARY), nullptr})));
    RouterPortMapper mapper;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        unsigned port = 0;
        words >> command >> port;
        ordered_json answer;
        try {
            if (command == "map") {
                const std::optional<std::string> external = finish(mapper.map(static_cast<uint16_t>(port)));
                answer = {{"ok", true}, {"external_address", external.value_or("")}};
            } else if (command == "unmap") {
                finish(done(mapper.unmap(static_cast<uint16_t>(port))));
                answer = {{"ok", true}};
            } else {
                answer = {{"ok", false}, {"error", "unknown command"}};
            }
        } catch (const RemoteNetFailure& failure) {
            answer = {{"ok", false}, {"error", failure.text().toStdString()}};
        } catch (const std::exception& error) {
            answer = {{"ok", false}, {"error", errorText(error).toStdString()}};
        }
        answer["mapping"] = mappingOf(mapper);
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
