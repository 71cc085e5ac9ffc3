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
// made first. While it lives, a RuntimeFolder keeps a usable folder given
// as it is, and otherwise points XDG_RUNTIME_DIR to a folder of the
// process's own, made with a name no one can guess and removed with it.
// Made before the application object, destroyed after it: a static object,
// so that a program that ends in exit(), as Qt's --help does, removes it too.
class RuntimeFolder
{
public:
    // program names the own folder, so that a folder a crash left is known.
    explicit RuntimeFolder(const char *program);
    ~RuntimeFolder();
    RuntimeFolder(const RuntimeFolder &) = delete;
    RuntimeFolder &operator=(const RuntimeFolder &) = delete;

private:
    std::unique_ptr<QTemporaryDir> own_;
    QByteArray given_; // what XDG_RUNTIME_DIR held, put back at the end
    bool wasSet_ = false;
};

#endif // RUNTIMEFOLDER_H
