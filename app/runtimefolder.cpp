#include "runtimefolder.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kVariable[] = "XDG_RUNTIME_DIR";

bool isFolderOwnedByMe(const QByteArray &path, mode_t mode)
{
    struct stat status
    {
    };
    return !path.isEmpty() && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 07777) == mode;
}

// Where the own folder goes: the temporary folder the user chose, if it is
// theirs, else /tmp, whose sticky bit keeps others from moving the folder.
QString parentFolder()
{
    const QByteArray chosen = qgetenv("TMPDIR");
    struct stat status
    {
    };
    if (!chosen.isEmpty() && ::stat(chosen.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid())
        return QFile::decodeName(chosen);
    return QStringLiteral("/tmp");
}

} // namespace

RuntimeFolder::RuntimeFolder(const char *program)
    : given_(qgetenv(kVariable))
    , wasSet_(qEnvironmentVariableIsSet(kVariable))
{
    if (isFolderOwnedByMe(given_, 0700))
        return;
    // QTemporaryDir makes the folder with mode 0700 and a random name.
    auto own =
        std::make_unique<QTemporaryDir>(parentFolder() + QLatin1Char('/') + QLatin1String(program) +
                                        QStringLiteral("-runtime-XXXXXX"));
    if (!own->isValid())
        return; // Qt warns, as it would have
    qputenv(kVariable, QFile::encodeName(own->path()));
    own_ = std::move(own);
}

RuntimeFolder::~RuntimeFolder()
{
    if (!own_)
        return;
    if (wasSet_)
        qputenv(kVariable, given_);
    else
        qunsetenv(kVariable);
}
