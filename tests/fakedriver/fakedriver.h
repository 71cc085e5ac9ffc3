#ifndef FAKEDRIVER_H
#define FAKEDRIVER_H

#include <QByteArray>
#include <QVariantList>
#include <QVector>

// Every driver function of the fake records its call and answers what the
// test scripted for it: a status (for ICC_Reader_Open the handle, for
// ICC_Reader_PowerOn and ICC_Reader_Application the length) and the bytes it
// writes into its output buffer.
//
// Arguments are recorded in parameter order, the output buffer left out:
// ints as int, reader handles and byte counts as qlonglong, card seats as
// int, texts as QByteArray (an invalid QVariant for a null pointer), command
// bytes as QByteArray. ICC_Reader_Version records the value its int pointer
// held on entry.
namespace FakeDriver {

struct Call
{
    QByteArray function;
    QVariantList arguments;
};

// Forgets every call and every scripted answer.
void reset();

// The answer of every call to function from now on. Unscripted functions
// answer status 0 and write nothing.
void setAnswer(const QByteArray &function, int status, const QByteArray &output = {});

// An answer for the next call only; queued answers are used in order before
// the one set with setAnswer.
void queueAnswer(const QByteArray &function, int status, const QByteArray &output = {});

QVector<Call> calls();
QVector<Call> callsTo(const QByteArray &function);

} // namespace FakeDriver

#endif // FAKEDRIVER_H
