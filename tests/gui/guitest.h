#ifndef GUITEST_H
#define GUITEST_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWidget>
#include <QtGlobal>

// The window's widgets by object name. A missing name is a broken form, not
// a failed case, so it stops the run and names the widget.
template <typename T> T *child(const QObject *window, const char *name)
{
    T *widget = window->findChild<T *>(QString::fromLatin1(name));
    if (widget == nullptr)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
    return widget;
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
