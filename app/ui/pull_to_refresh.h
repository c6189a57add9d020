// Pull-to-refresh for a scrolling list: dragging down from the list's top edge draws a circular
// indicator that follows the pointer; released past twice its resting distance it settles 40 px
// below the edge, spins and runs the action, and goes when the action ends. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

class QScrollArea;
class QVariantAnimation;

namespace vorblen {

using RefreshAction = std::function<QCoro::Task<>()>;

class PullToRefresh : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDisplacement = 40;
    static constexpr int kSize = 36;

    // Sits over the list's viewport and watches its pointer.
    PullToRefresh(QScrollArea* list, RefreshAction action);

    bool isRefreshing() const { return m_refreshing; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(int pulled);
    void release();
    QCoro::Task<> refresh();

    QPointer<QScrollArea> m_list;
    RefreshAction m_action;
    bool m_pulling = false;
    bool m_refreshing = false;
    int m_startY = 0;
    int m_pulled = 0;
    qreal m_turn = 0;  // the spinning arc's start, in turns
    QVariantAnimation* m_spin = nullptr;
};

}  // namespace vorblen
