#include "runtimefolder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kVariable[] = "XDG_RUNTIME_DIR";

// The permission bits of the folder at path if it belongs to the effective
// user, as Qt tests the runtime folder.
std::optional<mode_t> myFolderMode(const QByteArray &path)
{
    struct stat status = {};
    if (path.isEmpty() || ::stat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
        return std::nullopt;
    return status.st_mode & 07777;
}

// Where the own folder goes: the temporary folder the user chose, if no one
// else may write into it, else /tmp, whose sticky bit keeps others from
// moving the folder away.
QString parentFolder()
{
    const QByteArray chosen = qgetenv("TMPDIR");
    const std::optional<mode_t> mode = myFolderMode(chosen);
    if (mode && (*mode & (S_IWGRP | S_IWOTH)) == 0)
        return QFile::decodeName(chosen);
    return QStringLiteral("/tmp");
}

} // namespace

RuntimeFolder::RuntimeFolder(const char *program)
    : given_(qgetenv(kVariable))
    , wasSet_(qEnvironmentVariableIsSet(kVariable))
{
    if (myFolderMode(given_) == mode_t(0700))
        return;
    // QTemporaryDir makes the folder with mode 0700 and a random name.
    auto own =
        std::make_unique<QTemporaryDir>(parentFolder() + QLatin1Char('/') + QLatin1String(program) +
                                        QStringLiteral("-runtime-XXXXXX"));
    if (!own->isValid())
        return; // Qt warns, as it would have
    qputenv(kVariable, QFile::encodeName(own->path()));
    own_ = std::move(own);
    madeOwn_ = true;
}

RuntimeFolder::~RuntimeFolder()
{
    if (!madeOwn_)
        return;
    if (wasSet_)
        qputenv(kVariable, given_);
    else
        qunsetenv(kVariable);
}

void RuntimeFolder::remove()
{
    own_.reset();
}
