#include "mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::initSSCardNativeForm() {}

void MainWindow::showNativeMsgToTip(QString msg, TipFlags flag, TipDateTimeFlags dateTimeFlag)
{
    Q_UNUSED(msg)
    Q_UNUSED(flag)
    Q_UNUSED(dateTimeFlag)
}
