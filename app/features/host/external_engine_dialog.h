// The external engine dialog: an OpenAI-compatible server on this computer or the local network
// added to the model list. The owner tests the address (and key), picks one of the listed models,
// says whether it takes images and adds it; "Add" is open only while the last test succeeded and
// nothing was edited since, and it stores the key of that test. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

#include "app/core/api_endpoint.h"
#include "app/core/app_scope.h"
#include "app/host/model_library.h"
#include "app/models/local_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vorblen {

class AppDialog;
class DialogRoute;
class HostController;
class Spinner;

// Opens the dialog over the context; the added model, or none when it was cancelled or dismissed.
QCoro::Task<std::optional<LocalModel>> showExternalEngineDialog(QWidget* context, AppScope& scope);

// The dialog's fields, test row and model box, and what the last test found.
class ExternalEngineForm : public QWidget {
    Q_OBJECT
public:
    ExternalEngineForm(HostController& host, DialogRoute& route, std::shared_ptr<std::optional<LocalModel>> result,
                       QWidget* parent);
    // The dialog whose action at the index is "Add".
    void attach(AppDialog* dialog, int addIndex);

    // Runs a test unless one runs or the address is blank.
    void test();
    // Adds the chosen model with the key of the last test.
    void add();

    bool testing() const { return m_testing; }
    bool canAdd() const { return m_baseUrl.has_value() && m_model.has_value(); }
    const std::optional<QString>& baseUrl() const { return m_baseUrl; }
    const std::optional<ApiProblem>& problem() const { return m_problem; }

private:
    friend struct ExternalEngineFlows;
    void edited();
    void finishTest(const ExternalProbe& probe, const QString& key);
    void render();

    QPointer<HostController> m_host;
    QPointer<DialogRoute> m_route;
    std::shared_ptr<std::optional<LocalModel>> m_result;
    QPointer<AppDialog> m_dialog;
    int m_addIndex = -1;

    QLineEdit* m_address;
    QLineEdit* m_key;
    QPushButton* m_test;
    Spinner* m_spinner;
    QLabel* m_problemText;
    QLabel* m_okText;
    QVBoxLayout* m_boxSlot;
    QPointer<QWidget> m_box;

    bool m_testing = false;
    bool m_adding = false;
    std::optional<ApiProblem> m_problem;
    std::optional<QString> m_baseUrl;
    QString m_testedKey;
    QStringList m_models;
    std::optional<QString> m_model;
    bool m_vision = false;
};

}  // namespace vorblen
