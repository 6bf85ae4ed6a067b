#pragma once

// What both benchmark programs share: clocks and medians, the event-loop gap meter, the program as the user starts
// it (window, prompts answered, first paint with rows watched), and the results table.
#include "lookup/existecli.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QFont>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to);
double msSince(Clock::time_point start);
double median(std::vector<double> values);
double largest(const std::vector<double>& values);

// The name fail() puts before its message.
inline const char* programName = "vesk_bench";
[[noreturn]] void fail(const QString& why);

inline constexpr double gapLimitMs = 100;

// The longest time the event loop did not turn: a 1 ms timer notes how long each of its turns took to come.
class GapMeter : public QObject {
public:
    GapMeter();
    void start();
    double stop();

private:
    void tick();

    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

// Turns the event loop until done; the gap meter's timer wakes it at least every millisecond.
void processUntil(const std::function<bool()>& done);

// Answers every prompt as the user measured would: yes to "Borrar", the next code to "Cambiar", and notes when.
class AnsweringPrompts : public ui::Prompts {
public:
    QString nextCode;
    QStringList alerts;
    Clock::time_point answered;

    bool confirm(QWidget*, const QString&, const QString&) override;
    bool confirmDefaultNo(QWidget* parent, const QString& title, const QString& text) override {
        return confirm(parent, title, text);
    }
    QString askText(QWidget*, const QString&, const QString&) override;
    void alert(QWidget*, const QString& title, const QString& text, const QString& detail = {}) override;
};

// Notes the first paint of a widget once a condition holds.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* widget, std::function<bool()> when);
    std::optional<Clock::time_point> painted;
    void rearm() { painted.reset(); }

protected:
    bool eventFilter(QObject*, QEvent* event) override;

private:
    std::function<bool()> when_;
};

// The program as the user starts it: the window, its data sources and the lookup holder, on a store's name.
struct Program {
    explicit Program(const QString& store)
        : existecli(store) {}
    AnsweringPrompts prompts;
    lookup::ExistecliHolder existecli;
    std::unique_ptr<ui::Vesk> window;
    std::unique_ptr<PaintWatch> rowsPainted;

    data::DuplicatesModel& list() { return window->Data1->Recordset(); }
    int shownRows() { return list().rowCount(); }
    void waitUntilRead();
    void waitForRowsPainted();
};

// How the window's grid shows its rows: its size, font and row height.
struct GridLook {
    QSize size;
    QFont font;
    int rowHeight = 0;
};

struct WindowTimes {
    double firstMs = 0;
    double allMs = 0;
    double gapMs = 0;
    int rows = 0;
};

// From creating the window to the grid's first paint with rows; the rest of the list is still being read.
double openUntilPainted(Program& program, const QString& store);
GridLook gridLook(const Program& program);

// From creating the window to the grid's first paint with rows, and on to every row read.
WindowTimes openWindow(Program& program, const QString& store, GapMeter& meter);

struct Result {
    QString store;
    QString measure;
    QString unit;
    int viewRows = 0;
    double program = 0;
    double floor = 0; // 0: none
    int reps = 0;
    QString note;
    double ratioLimit = 0; // 0: no target on the ratio
    double limit = 0;      // 0: no target on the program's own figure
    double ratio() const { return floor > 0 ? program / floor : 0; }
    QString target() const;
};

struct Sample {
    std::vector<double> program, floor;
};

// A figure with as many decimals as it needs to be read.
QString number(double value);

// One measured row of the table, printed in columns of the given widths, and the same row for the JSON report.
void printResult(const Result& r, int storeWidth, int measureWidth);
QJsonObject resultJson(const Result& r);
// The report: the machine, the stores made and the rows; fails if it cannot be written.
void writeReport(const QString& path, const QJsonObject& machine, const QJsonArray& stores, const QJsonArray& rows);

} // namespace vesk::bench
