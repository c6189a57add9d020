// The update dialog: checks, shows the release notes and the package size, downloads with
// progress and restarts into the installer. It renders whole controller states and forwards the
// user's intents; the controller is not ours. Shown as an overlay inside the window, never exec().
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/update/update_controller.h"
#include "app/update/update_texts.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace vorblen {

class UpdateSpinner;

// Below 1 GiB the size in MiB rounded up, " MB"; from 1 GiB on in GiB with one decimal, " GB".
QString updateSizeText(qint64 bytes);

class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;
    UpdateDialog(UpdateController* controller, UpdateTexts texts, QWidget* parent);

Q_SIGNALS:
    void closeRequested();

private:
    void render(const UpdateState& state);
    QString problemText(const std::optional<UpdateProblem>& problem) const;

    QPointer<UpdateController> m_controller;
    UpdateTexts m_texts;
    UpdateSpinner* m_spinner;
    QLabel* m_status;
    QScrollArea* m_notesArea;
    QLabel* m_notes;
    QLabel* m_size;
    QProgressBar* m_progress;
    QLabel* m_progressText;
    QLabel* m_ready;
    QLabel* m_problem;
    QCheckBox* m_auto;
    QPushButton* m_openPage;
    QPushButton* m_dismiss;
    QPushButton* m_download;
    QPushButton* m_cancel;
    QPushButton* m_install;
};

// Starts a check when there is nothing newer to show (idle, up to date, failed), then shows the
// dialog above the context's window behind a barrier that dismisses it when clicked.
UpdateDialog* openUpdateDialog(QWidget* context, UpdateController* controller, UpdateTexts texts);

}  // namespace vorblen
