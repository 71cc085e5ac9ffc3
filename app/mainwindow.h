#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <cstdint>

QT_BEGIN_NAMESPACE
class QPushButton;
class QTextEdit;
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

// The bench's one window. Each page's set-up step fills the page's defaults
// and connects every button to a handler that makes one driver call.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    enum TipFlags { TipClear = 0, TipAppend = 1 };
    enum TipDateTimeFlags { TipTime = 0 };

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private:
    void initGlobal();

    // Direct card functions, tab "通用".
    void initCommonForm();
    int cardTypeCode() const;
    int certificationTypeCode() const;

    // Step-by-step functions with the encryption machine, tab "加密机".
    void initEncryptionForm();
    void initEncryptionBasicInfoForm();
    void initEncryptionReadCardForm();
    void initEncryptionWriteCardForm();
    void initEncryptionConsumeForm();
    void initEncryptionResetPINForm();
    void initEncryptionUnlockPINForm();
    // Steps that several sub-pages have, each writing the one field given.
    void connectCheckInformationRead(QPushButton *button, QTextEdit *checkInformation);
    void connectCheckInformationStep1(QPushButton *button, QTextEdit *checkInformation,
                                      int (*step1)(int, const char *, char *), QTextEdit *output,
                                      const QString &operation);
    void connectFileStep1(QPushButton *button, QTextEdit *checkInformation, QTextEdit *fileAddress,
                          int (*step1)(int, const char *, const char *, char *), QTextEdit *output,
                          const QString &operation);

    // Reader functions, tab "本地接口".
    void initSSCardNativeForm();
    uint8_t cardSeatCode() const;
    void showNativeMsgToTip(QString msg, TipFlags flag, TipDateTimeFlags dateTimeFlag);

    QStringList cardTypeNames_;
    QStringList certificationTypeNames_;
    QStringList cardSeatNames_;
    QList<int> cardSeatCodes_;
    int readerHandle_ = 0;
    Ui::MainWindow *ui_ = nullptr;

    Q_DISABLE_COPY(MainWindow)
};

#endif // MAINWINDOW_H
