#include "mainwindow.h"

#include "ui_mainwindow.h"

void MainWindow::initEncryptionForm()
{
    ui->tabw_encryption_option_root->setCurrentIndex(0);
    initEncryptionBasicInfoForm();
    initEncryptionReadCardForm();
    initEncryptionWriteCardForm();
    initEncryptionConsumeForm();
    initEncryptionResetPINForm();
    initEncryptionUnlockPINForm();
}

void MainWindow::initEncryptionBasicInfoForm() {}

void MainWindow::initEncryptionReadCardForm() {}

void MainWindow::initEncryptionWriteCardForm() {}

void MainWindow::initEncryptionConsumeForm() {}

void MainWindow::initEncryptionResetPINForm() {}

void MainWindow::initEncryptionUnlockPINForm() {}
