// The update dialog: checks, shows the release notes and the package size, downloads with
// progress and restarts into the installer. It renders whole controller states and forwards the
// user's intents; the controller is not ours. Its texts come from the message table in force and
// follow a language change. Shown as the kit's overlay dialog inside the window, never exec().
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/update/update_controller.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace vorblen {

class Spinner;

// Below 1 GiB the size in MiB rounded up, " MB"; from 1 GiB on in GiB with one decimal, " GB".
QString updateSizeText(qint64 bytes);

class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    UpdateDialog(UpdateController* controller, QWidget* parent);

Q_SIGNALS:
    void closeRequested();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render(const UpdateState& state);
    void applyTheme();
    QString problemText(const std::optional<UpdateProblem>& problem) const;

    QPointer<UpdateController> m_controller;
    QLabel* m_icon;
    QLabel* m_title;
    Spinner* m_spinner;
    QLabel* m_status;
    QScrollArea* m_notesArea;
    QLabel* m_notes;
    QLabel* m_size;
    QProgressBar* m_progress;
    QLabel* m_progressText;
    QLabel* m_ready;
    QLabel* m_problem;
    QCheckBox* m_auto;
    QLabel* m_autoHint;
    QPushButton* m_openPage;
    QPushButton* m_dismiss;
    QPushButton* m_download;
    QPushButton* m_cancel;
    QPushButton* m_install;
};

// Starts a check when there is nothing newer to show (idle, up to date, failed), then shows the
// dialog over the context's overlay host (showAppDialog): a click beside it or Escape dismisses
// it. The dialog is there when this returns; the task completes when it closes.
QCoro::Task<> openUpdateDialog(QWidget* context, UpdateController* controller);

}  // namespace vorblen
