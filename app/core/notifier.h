// A controller's observable state: an immutable State value, replaced whole and announced by
// changed(). Readers take state() when changed() fires; nothing else is observed. Main thread only.
#pragma once

#include <QObject>
#include <utility>

namespace vorblen {

// The signal lives here because a class template cannot declare signals.
class NotifierBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();
};

template <typename State>
class Notifier : public NotifierBase {
public:
    const State& state() const { return m_state; }

protected:
    explicit Notifier(State initial, QObject* parent = nullptr) : NotifierBase(parent), m_state(std::move(initial)) {}

    // Replaces the state and announces it, also when the new value equals the old one.
    void setState(State next) {
        m_state = std::move(next);
        Q_EMIT changed();
    }

private:
    State m_state;
};

}  // namespace vorblen
