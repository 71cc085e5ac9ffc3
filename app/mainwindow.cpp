#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QIcon>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui_(new Ui::MainWindow)
{
    ui_->setupUi(this);
    initGlobal();
    initCommonForm();
    initEncryptionForm();
    initSSCardNativeForm();
}

MainWindow::~MainWindow()
{
    delete ui_;
}

void MainWindow::initGlobal()
{
    const QString name = tr("Kavrel社保测试软件");
    const QString version = QStringLiteral(SSCARD_BENCH_VERSION);
    setWindowTitle(name + version);
    setWindowIcon(QIcon(QStringLiteral(":/img/img/kavrel.png")));
    ui_->tabw_main->setCurrentIndex(0);
    connect(ui_->act_option_exit, &QAction::triggered, this, &MainWindow::close);
    // The reader page stays built and wired; operators only see the card pages.
    ui_->tabw_main->removeTab(2);
}

int MainWindow::cardTypeCode() const
{
    return cardTypeNames_.indexOf(ui_->cbox_common_cardType->currentText()) + 1;
}

int MainWindow::certificationTypeCode() const
{
    return certificationTypeNames_.indexOf(ui_->cbox_common_certificationType->currentText()) + 1;
}
