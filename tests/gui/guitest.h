#ifndef GUITEST_H
#define GUITEST_H

#include <QByteArray>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QVariantList>
#include <QWidget>
#include <QtGlobal>
#include <QtTest>

// The window's widgets by object name. A missing name is a broken form, not
// a failed case, so it stops the run and names the widget.
template <typename T> T *child(const QObject *window, const char *name)
{
    T *widget = window->findChild<T *>(QString::fromLatin1(name));
    if (widget == nullptr)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
    return widget;
}

// Clicks the window's push button of that name, as the operator does.
inline void clickButton(const QObject *window, const QString &name)
{
    QTest::mouseClick(child<QPushButton>(window, qPrintable(name)), Qt::LeftButton);
}

// A text field's content as plain text, whichever kind of field it is.
inline QString fieldText(const QObject *window, const QString &name)
{
    if (auto *plain = window->findChild<QPlainTextEdit *>(name))
        return plain->toPlainText();
    if (auto *rich = window->findChild<QTextEdit *>(name))
        return rich->toPlainText();
    return child<QLineEdit>(window, qPrintable(name))->text();
}

inline void setFieldText(const QObject *window, const QString &name, const QString &text)
{
    if (auto *plain = window->findChild<QPlainTextEdit *>(name))
        return plain->setPlainText(text);
    if (auto *rich = window->findChild<QTextEdit *>(name))
        return rich->setPlainText(text);
    child<QLineEdit>(window, qPrintable(name))->setText(text);
}

// Every named text field under root, by object name: plain-text and rich-text
// editors read as plain text, line edits.
inline QMap<QString, QString> fieldTexts(const QObject *root)
{
    QMap<QString, QString> texts;
    for (const QTextEdit *field : root->findChildren<QTextEdit *>())
        texts.insert(field->objectName(), field->toPlainText());
    for (const QPlainTextEdit *field : root->findChildren<QPlainTextEdit *>())
        texts.insert(field->objectName(), field->toPlainText());
    for (const QLineEdit *field : root->findChildren<QLineEdit *>()) {
        if (!field->objectName().isEmpty())
            texts.insert(field->objectName(), field->text());
    }
    return texts;
}

// Lets QCOMPARE print recorded driver arguments.
inline char *toString(const QVariantList &arguments)
{
    QStringList parts;
    for (const QVariant &argument : arguments) {
        if (!argument.isValid())
            parts << QStringLiteral("<null>");
        else if (argument.type() == QVariant::ByteArray)
            parts << QLatin1Char('"') + QString::fromUtf8(argument.toByteArray()) +
                         QLatin1Char('"');
        else
            parts << argument.toString();
    }
    return qstrdup(
        QStringLiteral("(%1)").arg(parts.join(QStringLiteral(", "))).toUtf8().constData());
}

#endif // GUITEST_H
