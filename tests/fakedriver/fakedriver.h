#ifndef FAKEDRIVER_H
#define FAKEDRIVER_H

#include <QByteArray>
#include <QVariantList>
#include <QVector>

#include <functional>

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

// Forgets every call, every scripted answer and what runs during a call.
void reset();

// The answer of every call to function from now on. Unscripted functions
// answer status 0 and write nothing.
void setAnswer(const QByteArray &function, int status, const QByteArray &output = {});

// An answer for the next call only; queued answers are used in order before
// the one set with setAnswer.
void queueAnswer(const QByteArray &function, int status, const QByteArray &output = {});

// Runs inside every call from now on, after the call is recorded and before
// it answers, as the GUI thread waits for a slow driver: a test can see the
// window's state during the call there, or queue events meanwhile.
void setDuringCall(std::function<void(const QByteArray &function)> duringCall);

QVector<Call> calls();
QVector<Call> callsTo(const QByteArray &function);

} // namespace FakeDriver

#endif // FAKEDRIVER_H
