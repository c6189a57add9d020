// Stands in for logind's manager on a test bus: answers Inhibit with the write end of a pipe and
// keeps the read end, so a test can see whether the caller still holds its descriptor (the pipe
// reports a hang-up once every copy of the write end is closed), as logind itself does.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <vector>

namespace vorblen::test {

class FakeLogin1Manager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Registers "/org/freedesktop/login1" and takes the name "org.freedesktop.login1".
    explicit FakeLogin1Manager(QDBusConnection bus);
    ~FakeLogin1Manager() override;

    bool registered() const { return m_registered; }
    // Inhibitors handed out whose descriptor someone still holds.
    int heldInhibitors() const;
    int inhibitCalls() const { return int(m_calls.size()); }
    const QStringList& lastCall() const { return m_calls.back(); }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    std::vector<int> m_readEnds;
    std::vector<QStringList> m_calls;
};

}  // namespace vorblen::test
