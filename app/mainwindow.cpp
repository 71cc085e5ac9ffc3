#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QIcon>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    initGlobal();
    initCommonForm();
    initEncryptionForm();
    initSSCardNativeForm();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::initGlobal()
{
    const QString name = tr("Kavrel社保测试软件");
    const QString version = QStringLiteral(SSCARD_BENCH_VERSION);
    setWindowTitle(name + version);
    setWindowIcon(QIcon(QStringLiteral(":/img/img/kavrel.png")));
    ui->tabw_main->setCurrentIndex(0);
    connect(ui->act_option_exit, &QAction::triggered, this, &MainWindow::close);
    // The reader page stays built and wired; operators only see the card pages.
    ui->tabw_main->removeTab(2);
}

int MainWindow::cardTypeCode() const
{
    return cardTypeNames_.indexOf(ui->cbox_common_cardType->currentText()) + 1;
}

int MainWindow::certificationTypeCode() const
{
    return certificationTypeNames_.indexOf(ui->cbox_common_certificationType->currentText()) + 1;
}
