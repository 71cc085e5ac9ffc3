// The window with its driver in the spy's host process, run by
// tst_spy_isolate through sscard-spy --isolate --call-timeout 2 on a
// scripted driver whose iReloadPIN crashes and whose iUnblockPIN never
// returns: each failure shows in the output field, and the window goes on
// to answer the next click from a fresh host.
#include "guitest.h"
#include "mainwindow.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

class IsolateWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

    QString clickForText(const QString &button)
    {
        clickButton(window.get(), button);
        return fieldText(window.get(), "tedit_common_outData");
    }

private slots:
    void init()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    void cleanup() { window.reset(); }

    void crashShownAndNextClickAnswered()
    {
        QCOMPARE(clickForText("btn_common_resetPIN"),
                 "重置PIN失败.status:[-9010],msg:[sscard-spy: the driver crashed with SIGSEGV in "
                 "iReloadPIN; the next call starts a fresh host process]");
        QCOMPARE(clickForText("btn_common_checkPIN"), "校验PIN成功.data:[iVerifyPIN]");
    }

    void hangShownWithinTheLimit()
    {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(clickForText("btn_common_unlockPIN"),
                 "解锁PIN失败.status:[-9011],msg:[sscard-spy: iUnblockPIN did not return within "
                 "the 2 s time limit (--call-timeout); its host process was stopped, and the next "
                 "call starts a fresh one]");
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(clickForText("btn_common_modifyPIN"), "修改PIN成功.data:[iChangePIN]");
    }
};

QTEST_MAIN(IsolateWindowTest)
#include "isolate_window.moc"
