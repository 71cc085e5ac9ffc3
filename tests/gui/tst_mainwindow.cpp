/*
 * Checks the main window as it stands before a card operation: title, tabs, sizes, menu, icon and
 * the way out. Each test gets a new window on a fake driver whose record was cleared just before,
 * so calls made while the window is built are still on record when the test runs. Widgets are
 * looked up by object name, which ties the tests to those names.
 */
#include "fakedriver.h"
#include "guitest.h"
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <memory>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void titleIsNameFollowedByVersion();
    void showsTheTwoCardTabsWithTheDirectPageCurrent();
    void readerPageStaysBuiltOutsideTheTabBar();
    void encryptionTabOpensOnBasicInformation();
    void sizes();
    void menuHoldsOnlyExit();
    void exitEndsTheEventLoopWithStatusZero();
    void iconComesFromTheResource();
    void startUpCallsNoDriverFunction();

private:
    std::unique_ptr<MainWindow> window_;
};

void TestMainWindow::init()
{
    // The reset has to come before the window is built. After it, it would wipe the calls of the
    // start-up, and startUpCallsNoDriverFunction() would pass whatever the window did.
    FakeDriver::reset();
    window_ = std::make_unique<MainWindow>();
}

void TestMainWindow::cleanup()
{
    window_.reset();
}

void TestMainWindow::titleIsNameFollowedByVersion()
{
    QCOMPARE(window_->windowTitle(), QStringLiteral("Kavrel社保测试软件1.0.0.4"));
}

void TestMainWindow::showsTheTwoCardTabsWithTheDirectPageCurrent()
{
    auto *tabs = child<QTabWidget>(window_.get(), "tabw_main");
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("通用"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("加密机"));
    QCOMPARE(tabs->widget(0)->objectName(), QStringLiteral("tabw_common_root"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("tabw_encryption_root"));
    QCOMPARE(tabs->currentIndex(), 0);
}

void TestMainWindow::readerPageStaysBuiltOutsideTheTabBar()
{
    auto *tabs = child<QTabWidget>(window_.get(), "tabw_main");
    auto *readerPage = child<QWidget>(window_.get(), "tabw_native_root");
    // -1 means that the page is no page of the tab widget, although the lookup by name still finds
    // it below the window.
    QCOMPARE(tabs->indexOf(readerPage), -1);
    QVERIFY(readerPage->isEnabled());
    QVERIFY(child<QWidget>(readerPage, "btn_native_connect"));
}

void TestMainWindow::encryptionTabOpensOnBasicInformation()
{
    auto *subTabs = child<QTabWidget>(window_.get(), "tabw_encryption_option_root");
    QCOMPARE(subTabs->count(), 6);
    QCOMPARE(subTabs->currentIndex(), 0);
    QCOMPARE(subTabs->tabText(0), QStringLiteral("基本信息"));
}

void TestMainWindow::sizes()
{
    QCOMPARE(window_->size(), QSize(800, 600));
    QCOMPARE(window_->minimumSize(), QSize(600, 200));
    window_->show();
    // The request is below the minimum both ways, so Qt raises it to 600 by 200.
    window_->resize(100, 100);
    QCOMPARE(window_->size(), QSize(600, 200));
}

void TestMainWindow::menuHoldsOnlyExit()
{
    const QList<QAction *> menus = window_->menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    QCOMPARE(menus[0]->text(), QStringLiteral("选项"));
    QVERIFY(menus[0]->menu());
    const QList<QAction *> entries = menus[0]->menu()->actions();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0], child<QAction>(window_.get(), "act_option_exit"));
    QCOMPARE(entries[0]->text(), QStringLiteral("退出"));

    QVERIFY(child<QToolBar>(window_.get(), "mainToolBar")->actions().isEmpty());
    QVERIFY(window_->statusBar()->currentMessage().isEmpty());
}

void TestMainWindow::exitEndsTheEventLoopWithStatusZero()
{
    window_->show();
    // A zero timer fires only once exec() runs the loop. Triggered directly, the action would ask
    // a loop to quit that has not started, and exec() would then wait without end.
    QTimer::singleShot(0, child<QAction>(window_.get(), "act_option_exit"), &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window_->isVisible());
}

void TestMainWindow::iconComesFromTheResource()
{
    const QImage icon(QStringLiteral(":/img/img/kavrel.png"));
    // A resource missing from the program gives a null image of size 0 by 0, so this check also
    // proves that the file was built in.
    QCOMPARE(icon.size(), QSize(48, 48));
    QVERIFY(icon.hasAlphaChannel());
    QVERIFY(!window_->windowIcon().isNull());
    QCOMPARE(window_->windowIcon().availableSizes(), QList<QSize>{QSize(48, 48)});
}

void TestMainWindow::startUpCallsNoDriverFunction()
{
    // Nothing has been clicked since init(), so a recorded call could only come from building the
    // window.
    QVERIFY(FakeDriver::calls().isEmpty());
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
