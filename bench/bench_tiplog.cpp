// How long one report to the reader page's tip log takes, by the length of
// the log it is appended to. An append should cost the same on a long log as
// on a short one.

#include "fakedriver.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MainWindow window;
    auto *tip = window.findChild<QPlainTextEdit *>(QStringLiteral("tedit_native_tip"));
    auto *getStatus = window.findChild<QPushButton *>(QStringLiteral("btn_native_getStatus"));
    if (tip == nullptr || getStatus == nullptr) {
        std::fprintf(stderr, "the reader page is missing its tip log or status button\n");
        return 1;
    }

    constexpr int kRounds = 200;
    std::printf("%12s %14s\n", "log length", "median append");
    for (const int logLength : {0, 1000, 8000, 16000, 32000}) {
        const QString line = QStringLiteral("[12:00:00]:获取状态.msg:[有卡未上电]\n");
        QString log;
        while (log.size() + line.size() <= logLength)
            log += line;

        std::vector<qint64> nanoseconds;
        for (int round = 0; round < kRounds; ++round) {
            tip->setPlainText(log);
            QElapsedTimer timer;
            timer.start();
            getStatus->click();
            nanoseconds.push_back(timer.nsecsElapsed());
        }
        std::nth_element(nanoseconds.begin(), nanoseconds.begin() + kRounds / 2, nanoseconds.end());
        std::printf("%12d %11.1f us\n", log.size(), nanoseconds[kRounds / 2] / 1000.0);
    }
    return 0;
}
