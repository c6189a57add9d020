// Tasks nobody awaits, and the one place where their errors go. An error that no caller can see
// (a detached task's, a task's that outlived its timeout, the second failure of a whenAll) is
// reported here with a short context naming the work; the default sink logs it with qWarning.
// Tests install a capturing sink. Reports and sink changes may come from any thread; the sink is
// called on the reporting thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <utility>

namespace vorblen {

struct UnhandledError {
    QString context;
    QString text;  // the error's text form (errorText)
};

using UnhandledErrorSink = std::function<void(const UnhandledError&)>;

// Hands the error to the current sink.
void reportUnhandledError(const QString& context, std::exception_ptr error);

// Replaces the process-wide sink and answers the one it replaced; an empty sink restores the log.
UnhandledErrorSink installUnhandledErrorSink(UnhandledErrorSink sink);

namespace detail {

template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, QString context) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(context, std::current_exception());
    }
}

}  // namespace detail

// Lets the task run to its end without an awaiter; its value is dropped and its error reported
// under the context. The task keeps running when its starter is gone, so it must guard its own
// object (LivenessGuard, QPointer).
template <typename T>
void detach(QCoro::Task<T> task, QString context) {
    // QCoro keeps a started coroutine's frame until it finishes, even without its Task object.
    detail::runDetached(std::move(task), std::move(context));
}

}  // namespace vorblen
