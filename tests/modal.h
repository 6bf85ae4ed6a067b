#pragma once

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <vector>

namespace vesk::test {

// Watchers set by whenModal() that have not yet met their dialog.
inline std::vector<QPointer<QTimer>>& modalWatchers() {
    static std::vector<QPointer<QTimer>> watchers;
    return watchers;
}

// Waits, for at most timeoutMs, for a modal dialog of type D and hands it over once; assertions belong after
// exec() has returned. A watcher that never met its dialog is stopped by missedModals(), never fires later.
template <typename D> void whenModal(std::function<void(D*)> act, int timeoutMs = 10000) {
    auto* timer = new QTimer(qApp);
    modalWatchers().push_back(timer);
    auto* deadline = new QTimer(timer);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, timer, &QTimer::stop);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            std::erase(modalWatchers(), timer);
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start(50);
    deadline->start(timeoutMs);
}

// How many watchers never met their dialog; they are stopped and forgotten. Call it from cleanup().
inline int missedModals() {
    int missed = 0;
    for (const QPointer<QTimer>& timer : std::exchange(modalWatchers(), {})) {
        if (timer) {
            ++missed;
            delete timer.data();
        }
    }
    return missed;
}

} // namespace vesk::test
