// A row that shows a value and copies it: the label in a 72 px column, the shown text (a masked
// secret, say) or the value in the monospace face, selectable, an optional extra button, and a
// copy button. The copy goes through PrivateClipboard, which keeps it out of clipboard history;
// it is always the value, never the shown text. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QPushButton;

namespace vorblen {

struct CopyRowSpec {
    QString label{};
    QString value{};
    std::optional<QString> shown{};
    QWidget* extra = nullptr;  // taken by the row
    QString key{};
};

class CopyRow : public QWidget {
    Q_OBJECT
public:
    CopyRow(CopyRowSpec spec, QWidget* parent);
    QPushButton* copyButton() const { return m_copy; }
    QString shownText() const;

private:
    CopyRowSpec m_spec;
    QLabel* m_text;
    QPushButton* m_copy;
};

}  // namespace vorblen
