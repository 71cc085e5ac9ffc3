#ifndef RUNTIMEFOLDER_H
#define RUNTIMEFOLDER_H

#include <QByteArray>

#include <memory>

QT_BEGIN_NAMESPACE
class QTemporaryDir;
QT_END_NAMESPACE

// The user's runtime folder (XDG_RUNTIME_DIR), which Qt looks into when it
// starts its platform: a folder that belongs to the user alone, mode 0700. A
// start without a login session (as root from a service, under sudo) has
// none, or one that belongs to the user who ran sudo, and Qt then warns on
// every start and falls back to a fixed path in /tmp that anyone could have
// made first. A RuntimeFolder keeps a usable folder given as it is, and
// otherwise points XDG_RUNTIME_DIR to a folder of the process's own, made
// with a name no one can guess, for Qt's start: made before the application
// object, removed once that is made.
class RuntimeFolder
{
public:
    // program names the own folder, so that one a crash left is known.
    explicit RuntimeFolder(const char *program);
    ~RuntimeFolder();
    RuntimeFolder(const RuntimeFolder &) = delete;
    RuntimeFolder &operator=(const RuntimeFolder &) = delete;

    // Removes the own folder, if any: nothing of the bench's looks into it
    // after Qt's start, and a run that is killed, as tests and operators do,
    // would leave it behind. The variable keeps its path, which no one else
    // can take: should Qt look again, it finds the folder missing and makes
    // it anew, as its own.
    void remove();

private:
    std::unique_ptr<QTemporaryDir> own_;
    QByteArray given_; // what XDG_RUNTIME_DIR held, put back at the end
    bool wasSet_ = false;
    bool madeOwn_ = false;
};

#endif // RUNTIMEFOLDER_H
