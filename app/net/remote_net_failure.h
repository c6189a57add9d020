// One classification of every failure of the DHT and port-mapping calls, which the remote access
// module keeps in its state and the remote-access screen turns into texts. The classification
// reads only the native error text ("dht:timeout", "portmap:not_public:carrier_nat"): the first
// match of the DHT or port-mapping area in it decides, whatever comes before it.
// Immutable value; any thread.
#pragma once

#include <QString>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace vorblen {

enum class RemoteProblem { timeout, unreachable, stale, noGateway, notPublic, refused, failed };

// The value's name alone ("noGateway").
QString remoteProblemName(RemoteProblem problem);

class RemoteNetFailure : public std::exception {
public:
    RemoteNetFailure(RemoteProblem problem, QString code);

    RemoteProblem problem() const { return m_problem; }
    // The part of the native text that matched ("portmap:not_public:carrier_nat"), or empty.
    const QString& code() const { return m_code; }
    // For notPublic only: the address scope after the kind, as the library names it.
    std::optional<QString> scope() const;

    // "RemoteNetFailure(" problem ", " code ")".
    QString text() const;
    const char* what() const noexcept override { return m_utf8.c_str(); }

    bool operator==(const RemoteNetFailure& other) const {
        return m_problem == other.m_problem && m_code == other.m_code;
    }

    // A RemoteNetFailure unchanged; anything else classified by its native text, or its text form.
    static RemoteNetFailure of(const std::exception_ptr& error);
    static RemoteNetFailure of(const std::exception& error);
    // The classification of a text alone.
    static RemoteNetFailure ofText(const QString& text);

private:
    RemoteProblem m_problem;
    QString m_code;
    std::string m_utf8;
};

size_t qHash(const RemoteNetFailure& failure, size_t seed = 0) noexcept;

}  // namespace vorblen

template <>
struct std::hash<vorblen::RemoteNetFailure> {
    size_t operator()(const vorblen::RemoteNetFailure& failure) const noexcept { return vorblen::qHash(failure); }
};
