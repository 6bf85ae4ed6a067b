/*
 * Drives the real window through its event loop and turns what it times into table rows and a JSON
 * report. openWindow starts the gap meter, creates the window, waits for the first paint with rows
 * and then for the whole list. PaintWatch supplies the moment of that paint, while
 * AnsweringPrompts collects alerts instead of showing them, so that the waiting code can treat
 * them as failures. A failure ends the process, so no caller has to handle half a measurement.
 */
#include "bench/harness.h"

#include "ui/grid.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vesk::bench {

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double msSince(Clock::time_point start) {
    return msBetween(start, Clock::now());
}

// Takes a copy, since it sorts. {4, 1, 3} gives 3; {1, 3, 4, 10} gives 3.5, the mean of the middle
// two. -1 stands for no values.
double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double largest(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// std::exit does not unwind the stack: local objects of the callers are not destroyed.
void fail(const QString& why) {
    std::fprintf(stderr, "%s: %s\n", programName, qPrintable(why));
    std::exit(2);
}

GapMeter::GapMeter() {
    // Qt's default coarse timer may be off by some percent; the precise type aims at the
    // millisecond, which an interval of 1 ms needs.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    timer_.start();
    last_ = Clock::now();
}

// Forgets earlier gaps, so that one meter can serve several measures.
void GapMeter::start() {
    last_ = Clock::now();
    longest_ = 0;
}

double GapMeter::stop() {
    // Counts the stretch since the last tick, which may be the longest: after ticks at 1 and 2 ms,
    // a stop at 32 ms gives 30.
    tick();
    return longest_;
}

void GapMeter::tick() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, msBetween(last_, now));
    last_ = now;
}

void processUntil(const std::function<bool()>& done) {
    // The condition is tried before each wait, so one that already holds returns without handling
    // events.
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool AnsweringPrompts::confirm(QWidget*, const QString&, const QString&) {
    // Taken as the answer is given, which lets a measure leave out what came before the prompt.
    answered = Clock::now();
    return true;
}

QString AnsweringPrompts::askText(QWidget*, const QString&, const QString&) {
    answered = Clock::now();
    return nextCode;
}

// Only recorded; waitUntilRead and openUntilPainted report the texts when they fail.
void AnsweringPrompts::alert(QWidget*, const QString& title, const QString& text, const QString& detail) {
    alerts.append(title + QStringLiteral(": ") + text + (detail.isEmpty() ? QString() : QLatin1Char(' ') + detail));
}

PaintWatch::PaintWatch(QWidget* widget, std::function<bool()> when)
    : when_(std::move(when)) {
    widget->installEventFilter(this);
}

bool PaintWatch::eventFilter(QObject*, QEvent* event) {
    // Keeps the first paint that meets the condition until rearm clears it. The filter runs before
    // the widget handles the event, so the time is that of the paint's beginning.
    if (event->type() == QEvent::Paint && !painted && when_())
        painted = Clock::now();
    // False passes the event on; true would keep the grid from painting at all.
    return false;
}

void Program::waitUntilRead() {
    processUntil([this] { return !list().isReading(); });
    // Reading can also stop without completing, and an alert counts as a failure even when the
    // list is complete.
    if (!list().isComplete() || !prompts.alerts.isEmpty())
        fail(QStringLiteral("the list was not read: ") + prompts.alerts.join(QLatin1Char('\n')));
}

void Program::waitForRowsPainted() {
    processUntil([this] { return rowsPainted->painted.has_value(); });
}

// The list must have at least one row, as the wait ends only with a paint that finds rows.
double openUntilPainted(Program& program, const QString& store) {
    const auto start = Clock::now();
    program.window = std::make_unique<ui::Vesk>(store, program.prompts, program.existecli);
    // Installed before load and show, so the first paint cannot be missed; a paint of the still
    // empty grid is not counted.
    program.rowsPainted = std::make_unique<PaintWatch>(program.window->DBGrid1->viewport(),
                                                       [&program] { return program.shownRows() > 0; });
    if (!program.window->load())
        fail(QStringLiteral("the window did not open: ") + program.prompts.alerts.join(QLatin1Char('\n')));
    program.window->show();
    program.waitForRowsPainted();
    return msBetween(start, *program.rowsPainted->painted);
}

GridLook gridLook(const Program& program) {
    const ui::Grid& grid = *program.window->DBGrid1;
    return {grid.size(), grid.font(), grid.verticalHeader()->defaultSectionSize()};
}

WindowTimes openWindow(Program& program, const QString& store, GapMeter& meter) {
    WindowTimes times;
    // The meter starts before the window is created, so time spent blocked in its construction and
    // load counts as a gap.
    meter.start();
    const auto start = Clock::now();
    times.firstMs = openUntilPainted(program, store);
    program.waitUntilRead();
    // Includes the time to the first paint, so allMs is never below firstMs.
    times.allMs = msSince(start);
    times.gapMs = meter.stop();
    times.rows = program.shownRows();
    return times;
}

// A limit on the ratio takes precedence over one on the program's own figure. With ratioLimit 2, a
// program at 30 over a floor of 20 has ratio 1.5 and gives "holds (<= 2)".
QString Result::target() const {
    if (ratioLimit > 0)
        return ratio() <= ratioLimit ? QStringLiteral("holds (<= %1)").arg(ratioLimit)
                                     : QStringLiteral("misses (> %1)").arg(ratioLimit);
    if (limit > 0)
        return program <= limit ? QStringLiteral("holds (<= %1 %2)").arg(limit).arg(unit)
                                : QStringLiteral("misses (> %1 %2)").arg(limit).arg(unit);
    return QStringLiteral("-");
}

// 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
QString number(double value) {
    if (value >= 100)
        return QString::number(value, 'f', 0);
    if (value >= 10)
        return QString::number(value, 'f', 1);
    return QString::number(value, 'f', 2);
}

// Without a floor, its column and the ratio show "-" and the floor's unit stays blank, which keeps
// the columns aligned.
void printResult(const Result& r, int storeWidth, int measureWidth) {
    std::printf("%-*s %-9d %-*s %8s %-2s %8s %-2s %7s  %s\n", storeWidth, qPrintable(r.store), r.viewRows, measureWidth,
                qPrintable(r.measure), qPrintable(number(r.program)), qPrintable(r.unit),
                r.floor > 0 ? qPrintable(number(r.floor)) : "-", r.floor > 0 ? qPrintable(r.unit) : "",
                r.floor > 0 ? qPrintable(QString::number(r.ratio(), 'f', 2)) : "-", qPrintable(r.target()));
}

// Here a missing floor is written as 0 for both floor and ratio.
QJsonObject resultJson(const Result& r) {
    return QJsonObject{{"store", r.store},     {"vesk_rows", r.viewRows}, {"measure", r.measure}, {"unit", r.unit},
                       {"program", r.program}, {"floor", r.floor},        {"ratio", r.ratio()},   {"reps", r.reps},
                       {"target", r.target()}, {"what", r.note}};
}

void writeReport(const QString& path, const QJsonObject& machine, const QJsonArray& stores, const QJsonArray& rows) {
    const QJsonObject report{{"machine", machine}, {"stores", stores}, {"results", rows}};
    QFile json(path);
    if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(report).toJson()) < 0)
        fail(QStringLiteral("cannot write ") + path);
    std::printf("JSON: %s\n", qPrintable(path));
}

} // namespace vesk::bench
